#include "install/install.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "settings/config.h"
#include "settings/test_hooks.h"
#include "install/journal.h"
#include "zip/members.h"
#include "install/record.h"
#include "platform/platform.h"

namespace quellvar::install {

namespace {

// What is staged can never be moved in as it is.
struct Unusable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string native(const std::string& rel) {
    std::string n = rel;
    std::replace(n.begin(), n.end(), '/', platform::path_separator());
    return n;
}

std::string path_in(const std::string& folder, const std::string& rel) {
    return platform::join_path(folder, native(rel));
}

// What a commit that keeps the old build writes in the old folder beside
// the files it keeps (the old record, or a mark that there was none, and
// the list of files it adds); no build's file can take these names.
const std::string kOldRecord = std::string(SELF_RECORD_FILE);
const std::string kNoOldRecord = kOldRecord + ".none";
const std::string kAddedList = ".quellvar.added";
std::string old_record(const Target& t) { return platform::join_path(t.old, kOldRecord); }
std::string no_old_record(const Target& t) { return platform::join_path(t.old, kNoOldRecord); }
std::string added_list(const Target& t) { return platform::join_path(t.old, kAddedList); }

// Moves the file folder/rel into aside, so that nothing stands there, then
// removes each folder on its way that this leaves empty, up to folder.
void move_aside(const std::string& folder, std::string rel, const std::string& aside) {
    const std::string path = path_in(folder, rel);
    platform::keep_aside(path, aside);
    platform::remove_file(path);
    while (rel.rfind('/') != std::string::npos) {
        rel.resize(rel.rfind('/'));
        const std::string up = path_in(folder, rel);
        if (platform::kind_of(up) != platform::Kind::Folder || !platform::list_tree(up).empty()) break;
        platform::remove_tree(up);
    }
}

// Everything that would make a move of the commit fail for a reason that
// does not go away by itself is found here, before the journal, so that the
// commit is renames that succeed. Files a move replaces or removes that
// another program holds are waited for, up to patience.
void check_before_commit(const std::vector<platform::TreeEntry>& staged, const record::Record& drops,
                         std::chrono::milliseconds patience, const Target& t) {
    const std::string& game = t.folder;
    const std::string& staging = t.staging;
    const auto game_path = [&](const std::string& rel) { return path_in(game, rel); };
    std::vector<std::string> replaced;  // files in the game folder a move replaces or removes
    record::TreeStamps stamps(game);
    for (const auto& e : drops)
        if (record::stands(e, stamps(e.path))) replaced.push_back(game_path(e.path));
    std::set<std::string> folders;      // folders of the game folder that receive names
    for (const auto& entry : staged) {
        const std::string top = entry.rel.substr(0, entry.rel.find('/'));
        if (t.reserved(archive::case_key(top)))
            throw Unusable("cannot install " + staging + ": \"" + entry.rel +
                           "\" takes a name the launcher keeps for itself in " + game);
        const std::string target = game_path(entry.rel);
        // A commit that keeps the old build renames a running program
        // aside before the staged file takes its name: the staged file
        // must be free to move too, or the program would be left aside.
        if (t.keeps_old() && !entry.folder) replaced.push_back(path_in(staging, entry.rel));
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
        // A running program's own files can be renamed, which is all a
        // commit that keeps them does.
        if (!platform::in_use(replaced[i], t.keeps_old())) {
            ++i;
            continue;
        }
        if (std::chrono::steady_clock::now() + pause > until)
            throw platform::FileHeld("cannot update " + replaced[i] + ": another program is using it", replaced[i]);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

// Moves the staged build into the game folder, then records its version
// (when there is one), then forgets the journal and the staging folder.
// Safe to run again after a kill or a failure at any point: what was moved
// is no longer in the staging folder.
void commit(const std::vector<platform::TreeEntry>& staged, const record::Record& drops,
            const std::string& version, const Target& t) {
    const std::string& game = t.folder;
    const std::string& staging = t.staging;
    const auto game_path = [&](const std::string& rel) { return path_in(game, rel); };
    std::set<std::string> touched{game};
    // The old build's files the new one drops go first, while they still
    // stand as the update saw them: a new file in another letter case then
    // moves in where one of them was, and a file moved in by a run of this
    // commit that was cut short is never taken for one.
    std::vector<std::string> removed;
    record::TreeStamps stamps(game);
    for (const auto& e : drops) {
        if (!t.keeps_old()) {
            if (platform::remove_unchanged(game, e.path, e.stamp)) removed.push_back(e.path);
        } else if (stamps(e.path) == e.stamp) {
            move_aside(game, e.path, path_in(t.old, e.path));
            removed.push_back(e.path);
        }
    }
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
            // The file it replaces is kept, where the target keeps the old
            // build: a link to it on POSIX, so that the rename over it stays
            // atomic; on Windows the file itself, renamed (a running
            // program's file cannot be replaced, only renamed).
            if (t.keeps_old() && platform::kind_of(game_path(rel)) == platform::Kind::File) {
                platform::keep_aside(game_path(rel), path_in(t.old, rel));
                // A running program's file renamed aside, its name empty
                // until the next rename.
                if (platform::kind_of(game_path(rel)) == platform::Kind::Missing) hooks::at("commit aside " + rel);
                try {
                    platform::install_file(game, rel, platform::join_path(staging, rel));
                } catch (const std::exception&) {
                    // Where keeping it aside took it from its name, it goes
                    // back: a program's path never names nothing.
                    if (platform::kind_of(game_path(rel)) == platform::Kind::Missing)
                        platform::install_file(game, rel, path_in(t.old, rel));
                    throw;
                }
            } else {
                platform::install_file(game, rel, platform::join_path(staging, rel));
            }
            if (t.keeps_old()) hooks::at("commit " + rel);
        }
        const auto slash = rel.rfind('/');
        touched.insert(slash == std::string::npos ? game : game + "/" + rel.substr(0, slash));
    }
    // The data came durable from the staging folder; the new names too now.
    platform::flush_folders({touched.begin(), touched.end()});
    // The record of what was staged becomes the installed build's, and the
    // name of its program with it.
    bool kept = false;
    if (platform::kind_of(t.staged_record) == platform::Kind::File) {
        platform::install_file(t.base, t.record_name, t.staged_record);
        kept = true;
    }
    if (!t.program_file.empty() && platform::kind_of(t.staged_program_file) == platform::Kind::File) {
        platform::install_file(t.base, t.program_file_name, t.staged_program_file);
        kept = true;
    }
    if (kept) platform::flush_folders({t.base});
    if (!version.empty() && !t.version_file.empty()) platform::write_file_atomically(t.version_file, version);
    platform::remove_file(t.drop);
    platform::remove_file(t.journal);
    platform::remove_tree(staging);
    platform::discard(t.parts);
}

// What the commit removes: nothing when the list is missing or damaged.
record::Record drop_list(const Target& t) {
    auto drops = record::read(t.drop);
    return drops ? std::move(*drops) : record::Record{};
}

std::vector<platform::TreeEntry> staged_tree(const Target& t) {
    return platform::exists(t.staging) ? platform::list_tree(t.staging)
                                       : std::vector<platform::TreeEntry>{};
}

// Before the journal of a commit that keeps the old build: an old folder
// of its own, with the old record (or a mark that there was none) and the
// staged files the game folder lacks, which a rollback removes.
void prepare_old(const std::vector<platform::TreeEntry>& staged, const Target& t) {
    platform::remove_tree(t.old);
    platform::make_folders(t.old);
    if (const auto rec = record::read(t.record)) record::write(old_record(t), *rec);
    else platform::write_file_atomically(no_old_record(t), "");
    record::Record added;
    for (const auto& entry : staged) {
        if (entry.folder || platform::kind_of(path_in(t.folder, entry.rel)) != platform::Kind::Missing) continue;
        record::Entry e;
        e.path = entry.rel;
        added.push_back(std::move(e));
    }
    record::write(added_list(t), added);
}

}  // namespace

State status(const Target& t) { return journal::status(t.journal); }

void commit_staged(const std::string& version, std::chrono::milliseconds patience, const Target& t) {
    const auto staged = staged_tree(t);
    const auto drops = drop_list(t);
    check_before_commit(staged, drops, patience, t);
    if (t.keeps_old()) prepare_old(staged, t);
    if (t.before_journal) t.before_journal();
    // A build staged without a record of its own leaves none: the old one
    // would speak of files this commit replaces. Nor does one staged
    // without its program's name keep the old build's.
    if (platform::kind_of(t.staged_record) != platform::Kind::File) platform::discard(t.record);
    if (!t.program_file.empty() && platform::kind_of(t.staged_program_file) != platform::Kind::File)
        platform::discard(t.program_file);
    // From here on the journal says the staged build is whole: the next
    // start, or the next update, finishes this commit.
    journal::write_pending(t.journal, version);
    commit(staged, drops, version, t);
}

bool finish(std::chrono::milliseconds patience, const std::function<void()>& moving, const Target& t) {
    const State state = status(t);
    if (state.kind != State::Pending) return state.kind == State::Whole;
    const auto staged = staged_tree(t);
    const auto drops = drop_list(t);
    try {
        check_before_commit(staged, drops, patience, t);
    } catch (const Unusable&) {
        return false;
    }
    if (moving) moving();
    commit(staged, drops, state.version, t);
    return true;
}

void before_staging(const Target& t) {
    if (status(t).kind == State::Whole) return;
    journal::write_unfinished(t.journal);
}

State recover(const Target& t) {
    const State state = status(t);
    switch (state.kind) {
        case State::Whole:
            // A kill before the journal: the old build stays. What was
            // staged stays too, for the next update to keep what is its
            // own by its bytes; a record staged without a journal is
            // nobody's. A journal that is not ours goes.
            platform::discard(t.journal);
            platform::discard(t.staged_record);
            if (!t.staged_program_file.empty()) platform::discard(t.staged_program_file);
            platform::discard(t.drop);
            return state;
        case State::Pending:
            // Whatever stands in the way now (a held file, a name, a full
            // disk) is left to the update, which can wait, restage or say
            // why: the server is asked first.
            try {
                if (finish(std::chrono::milliseconds(0), {}, t)) return {};
            } catch (const std::exception&) {
            }
            return status(t);
        case State::Unfinished:
            platform::discard(t.staging);
            platform::discard(t.staged_record);
            if (!t.staged_program_file.empty()) platform::discard(t.staged_program_file);
            platform::discard(t.drop);
            platform::discard(t.parts);
            return state;
    }
    return state;
}

bool has_old(const Target& t) {
    return t.keeps_old() && platform::kind_of(t.old) == platform::Kind::Folder;
}

void roll_back(const Target& t, const std::vector<std::string>& first) {
    if (!has_old(t)) return;
    // A commit cut short is never finished over what comes back.
    before_staging(t);
    hooks::at("rollback start");
    const std::string& folder = t.folder;
    std::set<std::string> touched{folder};
    const std::set<std::string> own{archive::case_key(kOldRecord), archive::case_key(kNoOldRecord),
                                    archive::case_key(kAddedList)};
    // An old file returns over the new one, which goes to the trash: kept
    // there by a second name where it can be replaced in place, renamed
    // there where it is a running program's.
    const auto bring_back = [&](const std::string& rel) {
        const std::string target = path_in(folder, rel);
        if (platform::kind_of(target) == platform::Kind::File) {
            platform::keep_aside(target, path_in(t.trash, rel));
            if (platform::kind_of(target) == platform::Kind::Missing) hooks::at("rollback aside " + rel);
        }
        platform::install_file(folder, rel, path_in(t.old, rel));
        hooks::at("rollback " + rel);
        const auto slash = rel.rfind('/');
        touched.insert(slash == std::string::npos ? folder : path_in(folder, rel.substr(0, slash)));
    };
    // The programs first, in the order given: whatever a kill part-way
    // leaves, what a player starts is a program that finishes this.
    std::set<std::string> brought;
    for (const auto& rel : first)
        if (platform::kind_of(path_in(t.old, rel)) == platform::Kind::File) {
            bring_back(rel);
            brought.insert(archive::case_key(rel));
        }
    // The files the commit added go (each renamed into the trash first: it
    // may be the running program's).
    if (const auto added = record::read(added_list(t)))
        for (const auto& e : *added)
            if (!brought.count(archive::case_key(e.path)) &&
                platform::kind_of(path_in(folder, e.path)) == platform::Kind::File) {
                move_aside(folder, e.path, path_in(t.trash, e.path));
                hooks::at("rollback " + e.path);
            }
    // Then the other old files.
    for (const auto& entry : platform::list_tree(t.old))
        if (!entry.folder && !own.count(archive::case_key(entry.rel))) bring_back(entry.rel);
    platform::flush_folders({touched.begin(), touched.end()});
    // Then the old record, or none where there was none. Once it has moved
    // in, the old folder holds neither, and a rerun leaves the record be.
    if (platform::kind_of(old_record(t)) == platform::Kind::File) {
        platform::install_file(t.base, t.record_name, old_record(t));
    } else if (platform::kind_of(no_old_record(t)) == platform::Kind::File) {
        platform::remove_file(t.record);
    }
    platform::flush_folders({t.base});
    platform::remove_tree(t.old);
    platform::discard(t.staging);
    platform::discard(t.staged_record);
    platform::discard(t.drop);
    platform::remove_file(t.journal);
}

void forget_old(const Target& t) noexcept {
    if (!t.keeps_old()) return;
    platform::discard(t.old);
    platform::discard(t.trash);
}

}  // namespace quellvar::install
