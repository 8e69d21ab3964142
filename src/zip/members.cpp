#include "zip/members.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <system_error>

#include "settings/config.h"

namespace quellvar::archive {

namespace {

bool is_drive(std::string_view part) {
    return part.size() >= 2 && part[1] == ':' &&
           std::isalpha(static_cast<unsigned char>(part[0]));
}

// Windows opens a device for these names whatever extension follows, and
// ignores spaces before the extension.
bool is_device_name(std::string_view part) {
    std::string base(part.substr(0, part.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (base == "con" || base == "prn" || base == "aux" || base == "nul" || base == "conin$" ||
        base == "conout$")
        return true;
    if (base.rfind("com", 0) != 0 && base.rfind("lpt", 0) != 0) return false;
    const std::string_view number = std::string_view(base).substr(3);
    // COM1-COM9, LPT1-LPT9, and the superscript digits Windows also takes.
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\u00b9" ||
           number == "\u00b2" || number == "\u00b3";
}

// An 8.3 short name as Windows makes them for long names ("LONGFI~1.TXT",
// "GIT~12"): at most eight characters, ending in "~" and a number, then at
// most a dot and three more. Written as a member, it could land on the long
// name it abbreviates.
bool is_short_name(std::string_view part) {
    const size_t dot = part.find('.');
    const std::string_view base = part.substr(0, dot);
    if (dot != std::string_view::npos) {
        const std::string_view ext = part.substr(dot + 1);
        if (ext.size() > 3 || ext.find('.') != std::string_view::npos) return false;
    }
    const size_t tilde = base.rfind('~');
    if (base.size() > 8 || tilde == std::string_view::npos || tilde + 1 == base.size() ||
        base[tilde + 1] == '0')
        return false;
    for (size_t i = tilde + 1; i < base.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(base[i]))) return false;
    return true;
}

}  // namespace

std::string printable(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

std::string safe_member_path(std::string_view stored) {
    const auto refuse = [&](const std::string& why) {
        return std::runtime_error("member \"" + printable(stored) + "\" cannot be installed: " + why);
    };
    std::string out;
    size_t start = 0;
    while (start <= stored.size()) {
        size_t end = stored.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = stored.size();
        std::string_view part = stored.substr(start, end - start);
        start = end + 1;
        // A drive starts a new root wherever it stands, on Windows even in
        // the middle of a path; it is cut like a leading separator.
        if (is_drive(part)) part.remove_prefix(2);
        if (part.empty() || part == "." || part == "..") continue;
        for (char c : part) {
            if (c == ':') throw refuse("\":\" names a drive or a data stream on Windows");
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                throw refuse("it holds a control character");
            if (std::string_view("<>\"|?*").find(c) != std::string_view::npos)
                throw refuse(std::string("\"") + c + "\" is a wildcard or a redirection on Windows");
        }
        if (part.back() == '.' || part.back() == ' ')
            throw refuse("Windows drops a dot or space at the end of a name");
        if (is_device_name(part)) throw refuse("\"" + std::string(part) + "\" is a device on Windows");
        if (is_short_name(part))
            throw refuse("\"" + std::string(part) + "\" is an 8.3 short name, which Windows may read as another file");
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

bool is_launchers_own(std::string_view top_key) {
    return top_key == case_key(VERSION_NAME) || top_key == case_key(std::string(VERSION_NAME) + ".tmp");
}

Member classify(std::string_view name, bool folder, std::optional<unsigned> unix) {
    if (name.size() > MAX_NAME_BYTES)
        throw std::runtime_error("member \"" + printable(name.substr(0, 64)) +
                                 "...\" has a name longer than " + std::to_string(MAX_NAME_BYTES) +
                                 " bytes");
    Member m;
    m.path = safe_member_path(name);
    if (m.path.empty()) return m;
    m.key = case_key(m.path);
    if (is_launchers_own(std::string_view(m.key).substr(0, m.key.find('/'))))
        throw std::runtime_error("member \"" + printable(name) +
                                 "\" cannot be installed: the launcher keeps its own " +
                                 std::string(VERSION_NAME) + " there");
    const unsigned stored = unix.value_or(0);
    const char last = name.back();
    if (folder || last == '/' || last == '\\' || (stored & kUnixTypeMask) == kUnixFolder) {
        m.kind = Kind::Folder;
        return m;
    }
    m.kind = Kind::File;
    if ((stored & kUnixTypeMask) == kUnixLink) {
        // Its text is written as a plain file, and it stays an ordinary one.
        m.mode = 0644;
    } else if (unix && (stored & 0777) != 0) {
        // Read, write and execute only; group and others never write, and
        // the owner can always read and rewrite it.
        m.mode = (stored & 0755) | 0600;
    }
    return m;
}

std::string clash_message(std::string_view file_name, std::string_view folder_name) {
    return "member \"" + printable(file_name) + "\" is a file and member \"" +
           printable(folder_name) +
           "\" a folder at the same path, letter case aside: Windows would make them one";
}

std::optional<std::size_t> Tree::add(std::size_t index, const Member& member) {
    const size_t slash = member.key.rfind('/');
    if (slash != std::string::npos) add_folder(member.key.substr(0, slash), index);
    if (member.kind == Kind::Folder) {
        add_folder(member.key, index);
        return std::nullopt;
    }
    const auto [it, added] = entries_.try_emplace(member.key, Entry{false, index});
    if (added) return std::nullopt;
    if (it->second.folder) throw Clash{index, it->second.index};
    const std::size_t earlier = it->second.index;
    it->second.index = index;
    return earlier;
}

void Tree::add_folder(const std::string& key, std::size_t index) {
    // Each folder on the way, from the deepest up to one already known (its
    // own folders are known then too).
    std::string_view path = key;
    for (;;) {
        const auto [it, added] = entries_.try_emplace(std::string(path), Entry{true, index});
        if (!it->second.folder) throw Clash{it->second.index, index};
        if (!added) return;
        const size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) return;
        path = path.substr(0, slash);
    }
}

std::string Destination::below(std::string rel) const {
    std::replace(rel.begin(), rel.end(), '/', platform::path_separator());
    return platform::join_path(root_, rel);
}

void Destination::make_folder(const Member& member) const { platform::make_folders(path_of(member)); }

void Destination::make_parents(const Member& member) const {
    const size_t slash = member.path.rfind('/');
    if (slash == std::string::npos) return;  // root itself is there
    platform::make_folders(below(member.path.substr(0, slash)));
}

}  // namespace quellvar::archive
