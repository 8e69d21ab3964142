#include "members.h"

#include <cctype>
#include <stdexcept>
#include <string>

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
        }
        if (part.back() == '.' || part.back() == ' ')
            throw refuse("Windows drops a dot or space at the end of a name");
        if (is_device_name(part)) throw refuse("\"" + std::string(part) + "\" is a device on Windows");
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

std::string case_key(std::string_view path) {
    std::string key(path);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

}  // namespace quellvar::archive
