/*
 * Turns an archive's listing into the files and folders to install, writing nothing itself. Each
 * member is classified, entered in a tree that finds paths in conflict and, if it is a file, held
 * to the encryption, method and size rules. The first broken rule throws, so a Build comes back
 * only when the whole listing has passed. Each Wanted points into the listing, which must outlive
 * the Build.
 */
#include "zip/build_files.h"

#include <optional>
#include <stdexcept>

namespace quellvar::road {

namespace {

// The methods other tools write, by the names they are known by.
std::string method_name(unsigned method) {
    switch (method) {
        case 9: return "Deflate64";
        case 12: return "bzip2";
        case 14: return "LZMA";
        case 93: return "Zstandard";
        case 95: return "xz";
        case 98: return "PPMd";
        default: return "method " + std::to_string(method);
    }
}

}  // namespace

using archive::Listed;
using archive::Listing;
using archive::Member;

Build wanted(const Listing& listing, const std::string& what) {
    const auto refuse = [&](const std::string& why) {
        return std::runtime_error("cannot install " + what + ": " + why);
    };
    archive::Tree tree;
    // One slot per member, so the index the tree hands back finds the file a later one replaces.
    // If members 0 and 2 share a path, slot 0 is emptied and the build gets 1 and 2, still in
    // archive order.
    std::vector<std::optional<Wanted>> files(listing.members.size());
    std::vector<Member> folders;
    for (std::size_t i = 0; i < listing.members.size(); ++i) {
        const Listed& m = listing.members[i];
        Member member;
        try {
            member = archive::classify(m.name, m.folder, m.unix);
        } catch (const std::runtime_error& e) {
            throw refuse(e.what());
        }
        if (member.kind == archive::Kind::Nothing) continue;
        try {
            if (const auto earlier = tree.add(i, member)) files[*earlier].reset();
        } catch (const archive::Tree::Clash& clash) {
            throw refuse(archive::clash_message(listing.members[clash.file].name,
                                                listing.members[clash.folder].name));
        }
        if (member.kind == archive::Kind::Folder) {
            folders.push_back(std::move(member));
            continue;
        }
        const std::string name = "member \"" + archive::printable(m.name) + "\"";
        if (m.encrypted) throw refuse(name + " is encrypted");
        if (m.method != 0 && m.method != 8)
            throw refuse(name + " is compressed with " + method_name(m.method) +
                         "; only stored and deflated members are installed");
        // Stored bytes are the file itself, so both sizes must agree: 100 stored bytes declared as
        // 120 are refused here.
        if (m.method == 0 && m.comp_size != m.size)
            throw refuse(name + " is stored in " + std::to_string(m.comp_size) +
                         " bytes but says it holds " + std::to_string(m.size));
        files[i] = Wanted{&m, std::move(member)};
    }
    Build build;
    build.folders = std::move(folders);
    for (auto& f : files)
        if (f) build.files.push_back(std::move(*f));
    return build;
}

}  // namespace quellvar::road
