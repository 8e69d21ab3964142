#include "update/install.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "settings/config.h"
#include "update/members.h"
#include "update/record.h"
#include "platform/platform.h"

namespace quellvar::install {

namespace {

// The journal's first line says which state it records; what follows a
// Pending mark is the version being committed.
constexpr std::string_view kPendingMark = "quellvar-install 1\n";
constexpr std::string_view kUnfinishedMark = "quellvar-unfinished 1\n";

// What is staged can never be moved in as it is.
struct Unusable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string game_path(const std::string& rel) {
    std::string native = rel;
    std::replace(native.begin(), native.end(), '/', platform::path_separator());
    return platform::join_path(std::string(GAME_DIR), native);
}

// Everything that would make a move of the commit fail for a reason that
// does not go away by itself is found here, before the journal, so that the
// commit is renames that succeed. Files a move replaces or removes that
// another program holds are waited for, up to patience.
void check_before_commit(const std::vector<platform::TreeEntry>& staged, const record::Record& drops,
                         std::chrono::milliseconds patience) {
    const std::string game(GAME_DIR), staging(STAGING_DIR);
    std::vector<std::string> replaced;  // files in the game folder a move replaces or removes
    record::TreeStamps stamps(game);
    for (const auto& e : drops)
        if (record::stands(e, stamps(e.path))) replaced.push_back(game_path(e.path));
    std::set<std::string> folders;      // folders of the game folder that receive names
    for (const auto& entry : staged) {
        const std::string top = entry.rel.substr(0, entry.rel.find('/'));
        if (archive::is_launchers_own(archive::case_key(top)))
            throw Unusable("cannot install " + staging + ": \"" + entry.rel +
                           "\" takes a name the launcher keeps for itself in " + game);
        const std::string target = game_path(entry.rel);
        const auto kind = platform::kind_of(target);
        if (kind == platform::Kind::Folder) {
            if (entry.folder) {
                folders.insert(target);
            } else {
                // A folder where the build has a file goes whole.
                for (const auto& below : platform::list_tree(target))
                    if (!below.folder) replaced.push_back(game_path(entry.rel + "/" + below.rel));
            }
        } else if (kind != platform::Kind::Missing) {
            replaced.push_back(target);
        }
    }
    // A rename cannot cross from one file system (or mount) to another.
    folders.insert(game);
    for (const auto& folder : folders)
        if (!platform::same_volume(staging, folder))
            throw std::runtime_error("cannot install into " + folder +
                                     ": it is on another file system than " + staging +
                                     ", and the update moves the new build in by renames");
    // Held files are waited for: an antivirus scanning a new file lets go
    // within moments; a running game does not.
    const auto until = std::chrono::steady_clock::now() + patience;
    std::chrono::milliseconds pause{50};
    for (size_t i = 0; i < replaced.size();) {
        if (!platform::in_use(replaced[i])) {
            ++i;
            continue;
        }
        if (std::chrono::steady_clock::now() + pause > until)
            throw std::runtime_error("cannot update " + replaced[i] +
                                     ": another program is using it");
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

// Moves the staged build into the game folder, then records its version
// (when there is one), then forgets the journal and the staging folder.
// Safe to run again after a kill or a failure at any point: what was moved
// is no longer in the staging folder.
void commit(const std::vector<platform::TreeEntry>& staged, const record::Record& drops,
            const std::string& version) {
    const std::string game(GAME_DIR), staging(STAGING_DIR);
    std::set<std::string> touched{game};
    // The old build's files the new one drops go first, while they still
    // stand as the update saw them: a new file in another letter case then
    // moves in where one of them was, and a file moved in by a run of this
    // commit that was cut short is never taken for one.
    std::vector<std::string> removed;
    for (const auto& e : drops)
        if (platform::remove_unchanged(game, e.path, e.stamp)) removed.push_back(e.path);
    // Each removal reaches the disk with the nearest folder left.
    for (std::string rel : removed) {
        while (rel.rfind('/') != std::string::npos) {
            rel.resize(rel.rfind('/'));
            if (platform::kind_of(game_path(rel)) == platform::Kind::Folder) {
                touched.insert(game_path(rel));
                break;
            }
        }
    }
    std::string moved;  // a folder moved whole, with all below it
    for (const auto& [rel, folder] : staged) {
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
    // The record of what was staged becomes the installed build's.
    const std::string staged_record(STAGED_RECORD_FILE);
    if (platform::kind_of(staged_record) == platform::Kind::File) {
        platform::install_file(".", std::string(RECORD_FILE), staged_record);
        platform::flush_folders({"."});
    }
    if (!version.empty()) platform::write_file_atomically(std::string(VERSION_FILE), version);
    platform::remove_file(std::string(DROP_FILE));
    platform::remove_file(std::string(JOURNAL_FILE));
    platform::remove_tree(staging);
}

// What the commit removes: nothing when the list is missing or damaged.
record::Record drop_list() {
    auto drops = record::read(std::string(DROP_FILE));
    return drops ? std::move(*drops) : record::Record{};
}

std::vector<platform::TreeEntry> staged_tree() {
    const std::string staging(STAGING_DIR);
    return platform::exists(staging) ? platform::list_tree(staging)
                                     : std::vector<platform::TreeEntry>{};
}

}  // namespace

State status() {
    const std::string journal(JOURNAL_FILE);
    const auto kind = platform::kind_of(journal);
    // Not a file of ours (a folder, a link): no journal of ours ever
    // touched the game folder.
    if (kind != platform::Kind::File) return {};
    std::string record;
    try {
        record = platform::read_file(journal);
    } catch (const std::exception&) {
        // Ours, but unreadable: nothing vouches for the game folder.
        return {State::Unfinished, ""};
    }
    if (record.rfind(kPendingMark, 0) == 0)
        return {State::Pending, record.substr(kPendingMark.size())};
    if (record.rfind(kUnfinishedMark, 0) == 0) return {State::Unfinished, ""};
    // Not ours either.
    return {};
}

void commit_staged(const std::string& version, std::chrono::milliseconds patience) {
    const auto staged = staged_tree();
    const auto drops = drop_list();
    check_before_commit(staged, drops, patience);
    // A build staged without a record of its own leaves none: the old one
    // would speak of files this commit replaces.
    if (platform::kind_of(std::string(STAGED_RECORD_FILE)) != platform::Kind::File)
        platform::discard(std::string(RECORD_FILE));
    // From here on the journal says the staged build is whole: the next
    // start, or the next update, finishes this commit.
    platform::write_file_atomically(std::string(JOURNAL_FILE), std::string(kPendingMark) + version);
    commit(staged, drops, version);
}

bool finish(std::chrono::milliseconds patience, const std::function<void()>& moving) {
    const State state = status();
    if (state.kind != State::Pending) return state.kind == State::Whole;
    const auto staged = staged_tree();
    const auto drops = drop_list();
    try {
        check_before_commit(staged, drops, patience);
    } catch (const Unusable&) {
        return false;
    }
    if (moving) moving();
    commit(staged, drops, state.version);
    return true;
}

void before_staging() {
    if (status().kind == State::Whole) return;
    platform::write_file_atomically(std::string(JOURNAL_FILE), std::string(kUnfinishedMark));
}

State recover() {
    const State state = status();
    switch (state.kind) {
        case State::Whole:
            // A kill before the journal: the old build stays. What was
            // staged stays too, for the next update to keep what is its
            // own by its bytes; a record staged without a journal is
            // nobody's. A journal that is not ours goes.
            platform::discard(std::string(JOURNAL_FILE));
            platform::discard(std::string(STAGED_RECORD_FILE));
            platform::discard(std::string(DROP_FILE));
            return state;
        case State::Pending:
            // Whatever stands in the way now (a held file, a name, a full
            // disk) is left to the update, which can wait, restage or say
            // why: the server is asked first.
            try {
                if (finish(std::chrono::milliseconds(0))) return {};
            } catch (const std::exception&) {
            }
            return status();
        case State::Unfinished:
            platform::discard(std::string(STAGING_DIR));
            platform::discard(std::string(STAGED_RECORD_FILE));
            platform::discard(std::string(DROP_FILE));
            return state;
    }
    return state;
}

}  // namespace quellvar::install
