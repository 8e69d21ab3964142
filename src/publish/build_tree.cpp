#include "publish/build_tree.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "platform/platform.h"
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

}  // namespace

std::vector<TreeFile> read_build(const std::string& folder, const std::string& system,
                                 const std::string& program,
                                 const std::function<bool(const std::string&)>& skip) {
    auto entries = platform::list_tree(folder);
    // A folder sorts before what it holds, and "a/b" before "a.txt": one
    // order on every system, whatever order its folders list in.
    std::sort(entries.begin(), entries.end(),
              [](const platform::TreeEntry& a, const platform::TreeEntry& b) { return parts_of(a.rel) < parts_of(b.rel); });
    std::vector<TreeFile> files;
    archive::Tree tree;
    std::map<std::string, std::string> by_key;  // case key -> the name first given it
    for (const auto& entry : entries) {
        if (skip(entry.rel)) continue;
        const std::string source = platform::join_path(folder, entry.rel);
        const platform::Kind kind = platform::kind_of(source);
        if (kind == platform::Kind::Link)
            throw std::runtime_error(source + " is a symbolic link; the launcher installs plain files only");
        if (!archive::valid_utf8(entry.rel))
            throw std::runtime_error(source + ": its name is not UTF-8, which every launcher reads alike");
        TreeFile f;
        f.folder = entry.folder;
        f.name = entry.rel + (entry.folder ? "/" : "");
        f.source = entry.folder ? "" : source;
        unsigned mode = 0;
        if (!entry.folder) {
            const auto stamp = platform::stamp_of(source);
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
