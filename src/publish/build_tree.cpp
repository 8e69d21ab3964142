#include "publish/build_tree.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "platform/platform.h"
#include "settings/bounds.h"
#include "zip/members.h"
#include "zip/name_text.h"

namespace quellvar::publish {

namespace {

std::vector<std::string> parts_of(const std::string& rel) {
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
        const auto slash = rel.find('/', from);
        parts.push_back(rel.substr(from, slash - from));
        if (slash == std::string::npos) return parts;
        from = slash + 1;
    }
}

// One entry of the build as its archive will hold it: its name, and the
// file on disk its bytes come from (a link's target).
struct Entry {
    std::string rel;
    std::string source;
    bool folder;
};

// True when ancestor is path or a folder path lies in.
bool within(const std::string& path, const std::string& ancestor) {
    const char sep = platform::path_separator();
    return path == ancestor || (path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
                                (path[ancestor.size()] == sep || ancestor.back() == sep));
}

// Everything below real (a folder), named below prefix; a link is followed
// where it stays inside root (the build, every link on the way followed),
// a link to a folder as that folder.
// followed: the real folders the links followed so far lay in, so that a
// link back to one of them is a loop.
void walk(const std::string& real, const std::string& prefix, const std::string& root, const std::string& folder,
          std::vector<std::string>& followed, std::vector<Entry>& out,
          const std::function<void(const std::string&)>& note) {
    for (const auto& entry : platform::list_tree(real)) {
        // Counted as they come: links that fan out (each folder linking to
        // the next twice) make more entries than any launcher takes long
        // before they end.
        if (out.size() > MAX_ENTRIES)
            throw std::runtime_error(folder + " holds more than " + std::to_string(MAX_ENTRIES) +
                                     " files and folders, its links followed; a launcher takes at most " +
                                     std::to_string(MAX_ENTRIES) + " members");
        const std::string rel = prefix + entry.rel;
        std::string native = entry.rel;
        std::replace(native.begin(), native.end(), '/', platform::path_separator());
        const std::string path = platform::join_path(real, native);
        if (platform::kind_of(path) != platform::Kind::Link) {
            out.push_back({rel, entry.folder ? "" : path, entry.folder});
            continue;
        }
        const std::string shown = platform::join_path(folder, rel);
        const auto target = platform::resolved_path(path);
        if (!target)
            throw std::runtime_error(shown + " is a link that leads nowhere (it dangles, or loops)");
        if (!within(*target, root))
            throw std::runtime_error(shown + " is a link to " + *target +
                                     ", outside the build; the launcher installs plain files only");
        const std::string lies_in = platform::resolved_path(platform::parent_path(path)).value_or(platform::parent_path(path));
        const bool loop = within(lies_in, *target) ||
                          std::any_of(followed.begin(), followed.end(), [&](const std::string& f) { return within(f, *target); });
        if (loop) throw std::runtime_error(shown + " is a link to a folder it lies in: a loop");
        if (platform::kind_of(*target) == platform::Kind::Folder) {
            note(shown + " is a link to a folder of the build: published as a folder, its files copies of their targets");
            out.push_back({rel, "", true});
            followed.push_back(lies_in);
            walk(*target, rel + "/", root, folder, followed, out, note);
            followed.pop_back();
        } else {
            note(shown + " is a link inside the build: published as a copy of its target's bytes");
            out.push_back({rel, *target, false});
        }
    }
}

}  // namespace

std::vector<TreeFile> read_build(const std::string& folder, const std::string& system,
                                 const std::string& program,
                                 const std::function<bool(const std::string&)>& skip,
                                 const std::function<void(const std::string&)>& note) {
    const auto root = platform::resolved_path(folder);
    if (!root) throw std::runtime_error("cannot look at " + folder);
    std::vector<Entry> entries;
    std::vector<std::string> followed;
    // Listed as given, so that a file's path is the one the caller named;
    // links are held to the build as the system resolves it.
    walk(folder, "", *root, folder, followed, entries, note);
    // A folder sorts before what it holds, and "a/b" before "a.txt": one
    // order on every system, whatever order its folders list in.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return parts_of(a.rel) < parts_of(b.rel); });
    std::vector<TreeFile> files;
    archive::Tree tree;
    std::map<std::string, std::string> by_key;  // case key -> the name first given it
    for (const auto& entry : entries) {
        if (skip(entry.rel)) continue;
        const std::string source = platform::join_path(folder, entry.rel);
        if (!archive::valid_utf8(entry.rel))
            throw std::runtime_error(source + ": its name is not UTF-8, which every launcher reads alike");
        TreeFile f;
        f.folder = entry.folder;
        f.name = entry.rel + (entry.folder ? "/" : "");
        f.source = entry.folder ? "" : entry.source;
        unsigned mode = 0;
        if (!entry.folder) {
            const auto stamp = platform::stamp_of(entry.source);
            if (!stamp) throw std::runtime_error("cannot read " + source);
            mode = stamp->mode & 0777;
        }
        // Folders are 0755 whatever the disk says: the launcher makes its
        // own, and the archive stays the same from every checkout.
        if (platform::os_name() != "windows") {
            f.unix = entry.folder ? 0755u : mode;
        } else if (system == "linux") {
            f.unix = entry.folder || entry.rel == program ? 0755u : 0644u;
        }
        // The launcher's own rules: a name it would refuse, or one of the
        // names it keeps for itself, is refused now.
        const archive::Member member = archive::classify(f.name, f.folder, f.unix);
        if (member.kind == archive::Kind::Nothing)
            throw std::runtime_error(source + ": its name makes no file in the game folder");
        const auto [at, fresh] = by_key.emplace(member.key, f.name);
        if (!fresh)
            throw std::runtime_error(folder + " holds \"" + at->second + "\" and \"" + f.name +
                                     "\", which differ only in letter case: on Windows they are one file");
        try {
            tree.add(files.size(), member);
        } catch (const archive::Tree::Clash& clash) {
            throw std::runtime_error(folder + ": " + archive::clash_message(files[clash.file].name,
                                                                            files[clash.folder].name));
        }
        files.push_back(std::move(f));
    }
    return files;
}

}  // namespace quellvar::publish
