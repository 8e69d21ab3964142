#include "install.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "config.h"
#include "platform.h"

namespace quellvar::install {

namespace {

constexpr std::string_view kJournalMark = "quellvar-install 1\n";

// Moves the staged build into the game folder, then records its version
// (when there is one), then forgets the journal and the staging folder.
// Safe to run again after a kill at any point: what was moved is no longer
// in the staging folder.
void commit(const std::string& version) {
    namespace fs = std::filesystem;
    const std::string game(GAME_DIR), staging(STAGING_DIR);
    std::vector<std::pair<std::string, bool>> entries;  // relative path, is a folder
    std::error_code ec;
    if (platform::exists(staging)) {
        const fs::path root = platform::native_path(staging);
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        {
            const std::u8string rel = it->path().lexically_relative(root).generic_u8string();
            entries.emplace_back(std::string(rel.begin(), rel.end()), it->is_directory(ec));
        }
        if (ec) throw std::runtime_error("cannot read " + staging + ": " + ec.message());
    }
    std::set<std::string> touched{game};
    std::string moved;  // a folder moved whole, with all below it
    for (const auto& [rel, folder] : entries) {
        if (!moved.empty() && rel.rfind(moved, 0) == 0) continue;
        if (folder) {
            // A folder the game folder lacks goes in one rename.
            if (platform::install_new_folder(game, rel, platform::join_path(staging, rel)))
                moved = rel + "/";
            else
                platform::install_folder(game, rel);
        } else {
            platform::install_file(game, rel, platform::join_path(staging, rel));
        }
        const auto slash = rel.rfind('/');
        touched.insert(slash == std::string::npos ? game : game + "/" + rel.substr(0, slash));
    }
    // The data came durable from the staging folder; the new names too now.
    platform::flush_folders({touched.begin(), touched.end()});
    if (!version.empty()) platform::write_file_atomically(std::string(VERSION_FILE), version);
    fs::remove(platform::native_path(std::string(JOURNAL_FILE)), ec);
    if (ec) throw std::runtime_error("cannot remove " + std::string(JOURNAL_FILE) + ": " + ec.message());
    platform::remove_tree(staging);
}

}  // namespace

void commit_staged(const std::string& version) {
    // From here on the journal says the staged build is whole: a start after
    // a kill finishes this commit before anything else.
    platform::write_file_atomically(std::string(JOURNAL_FILE), std::string(kJournalMark) + version);
    commit(version);
}

void recover() {
    const std::string journal(JOURNAL_FILE);
    if (platform::exists(journal)) {
        const std::string record = platform::read_file(journal);
        if (record.rfind(kJournalMark, 0) == 0) {
            commit(record.substr(kJournalMark.size()));
            return;
        }
        // Not ours, or not whole: the staged build cannot be trusted.
        std::error_code ec;
        std::filesystem::remove(platform::native_path(journal), ec);
    }
    platform::remove_tree(std::string(STAGING_DIR));
}

}  // namespace quellvar::install
