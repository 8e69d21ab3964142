#include "publish/publication.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "install/target.h"
#include "net/crypto.h"
#include "net/manifest.h"
#include "platform/platform.h"
#include "platform/sha256.h"
#include "publish/ahead.h"
#include "publish/build_tree.h"
#include "publish/going_live.h"
#include "publish/live.h"
#include "publish/players_fetch.h"
#include "publish/progress.h"
#include "publish/record.h"
#include "publish/reuse.h"
#include "publish/same_version.h"
#include "publish/tree.h"
#include "settings/bounds.h"
#include "settings/config.h"
#include "settings/stamps.h"
#include "settings/test_hooks.h"
#include "zip/build_files.h"
#include "zip/directory.h"
#include "zip/index_writer.h"
#include "zip/name_text.h"
#include "zip/zip_writer.h"

namespace quellvar::publish {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kLists[] = {"noticias", "patch_notes", "proximas_caracteristicas"};
// Written for one installed place, never part of the launcher's build.
// (The Windows install log is the build's: it names the files the build
// has.)
constexpr std::string_view kPerInstall[] = {"quellvar.desktop", "uninstall.exe"};

std::string in(const std::string& folder, const std::string& name) { return platform::join_path(folder, name); }

// The step a publication has come to, where the test build may be cut.
void step(std::string_view name) { hooks::at(name); }

std::string executable_name(const std::string& exe_name, const std::string& system) {
    std::string base = exe_name;
    for (std::size_t at; (at = base.find(".exe")) != std::string::npos;) base.erase(at, 4);
    if (base.find_first_of("/\\") != std::string::npos || base == ".." || (base.size() > 1 && base[1] == ':'))
        throw std::runtime_error("--exe-name \"" + exe_name + "\" must be a plain file name");
    return base + (system == "linux" ? ".x86_64" : ".exe");
}

// The programs at the top of a launcher build that say which version it
// is: on Windows the starter too, which launchers from before it take for
// the program.
std::vector<std::string> launcher_programs(const std::string& system) {
    if (system == "linux") return {"quellvar"};
    return {std::string(WINDOWS_PROGRAM_NAME), std::string(STARTER_NAME)};
}

// A file of an installed launcher's folder that is not the launcher's
// build: what the installer or the bundle writes for one place, the serial
// each build is given here, and the state a launcher that ran there keeps,
// which the launcher refuses to take from a build.
bool per_install(const std::string& rel) {
    const std::string top = rel.substr(0, rel.find('/'));
    for (const auto name : kPerInstall)
        if (top == name) return true;
    return rel == LAUNCHER_SERIAL_NAME || Target::launcher(".").reserved(archive::case_key(top));
}

std::string sha256_of_text(const std::string& text) {
    crypto::Sha256 sha;
    sha.update(text.data(), text.size());
    return sha.hex();
}

// The file written whole under a temporary name, then renamed in: a host
// reading the tree never serves half of it.
void write_in(const std::string& path, const std::string& content) { platform::write_file_atomically(path, content); }

// What one archive may take from the publication before it, and what it
// took.
struct Reuse {
    std::unique_ptr<Earlier> earlier;  // null: nothing to take
    SeenFiles seen;                    // each file as the last publication saw it
    bool rehash = false;
    SeenFiles now;                     // each file as this one saw it
    std::size_t reused = 0, compressed = 0;
    // The earlier archive was read and is not the bytes its manifest names
    // (damaged on disk): where it was one of the copies named by content,
    // that copy is made again.
    bool earlier_damaged = false;
    Progress* progress = nullptr;
};

// Writes the archive of files (and extra, first) at target and its index
// beside it, and fills in the manifest's record of them. A file whose bytes
// the earlier archive already holds (its record vouches that it has not
// changed, or its hash says so) is copied from it as it is; the others are
// compressed and cut. The archive is read back as every launcher reads it,
// and the index held to the launcher's bounds.
void write_archive(const std::vector<TreeFile>& files, const std::vector<std::pair<std::string, std::string>>& extra,
                   const std::string& target, Json& record, Reuse& reuse);

void write_archive(const std::vector<TreeFile>& files, const std::vector<std::pair<std::string, std::string>>& extra,
                   const std::string& target, Json& record, Reuse& reuse) {
    const std::string& part = target;
    bool earlier_whole = true;
    archive::Listing listing;
    std::vector<std::pair<std::string, platform::Stamp>> compressed;
    std::string archive_sha;
    std::uint64_t file_bytes = 0;  // what the build's files hold, each once
    const auto count = [&](std::uint64_t bytes) {
        if (reuse.progress) reuse.progress->add(bytes);
    };
    {
        // Each file as it stands, what the archive before holds of it, and
        // whether its record vouches that it has not changed.
        struct Plan {
            platform::Stamp stamp;
            const archive::Listed* was = nullptr;
            bool vouched = false;
            std::size_t task = SIZE_MAX;    // its small member's, made ready ahead
            std::size_t hashed = SIZE_MAX;  // its big file's hash, made first
        };
        std::vector<Plan> plans(files.size());
        std::vector<Ahead::Task> tasks;
        std::vector<std::string> big;
        std::uint64_t next_copy = 0;
        std::uint64_t hashed_first = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const TreeFile& f = files[i];
            if (f.folder) continue;
            Plan& p = plans[i];
            const auto stamp = platform::stamp_of(f.source);
            if (!stamp) throw std::runtime_error("cannot read " + f.source);
            p.stamp = *stamp;
            file_bytes += p.stamp.size;
            p.was = reuse.earlier ? reuse.earlier->member(f.name) : nullptr;
            // The earlier archive is read once, front to back: a member it
            // holds before one already taken is compressed anew.
            if (p.was && (p.was->size != p.stamp.size || *p.was->data < next_copy)) p.was = nullptr;
            if (p.was) next_copy = *p.was->data + p.was->comp_size;
            const auto seen = reuse.seen.find(f.name);
            p.vouched = p.was && !reuse.rehash && seen != reuse.seen.end() && seen->second.stamp == p.stamp &&
                        seen->second.sha256 == p.was->sha256;
            // Small files are made ready ahead; a big one the archive
            // before may hold is hashed first.
            if (!p.vouched && p.stamp.size <= archive::kPreparedMost) {
                p.task = tasks.size();
                tasks.push_back({f.source, p.was ? p.was->sha256 : ""});
            } else if (!p.vouched && p.was) {
                p.hashed = big.size();
                big.push_back(f.source);
            }
            // A file hashed before it goes in is read twice (a small one
            // is hashed, then copied or its bytes compressed): twice the work.
            if (!p.vouched && p.was) hashed_first += p.stamp.size;
        }
        if (reuse.progress) reuse.progress->more(hashed_first);
        const std::vector<std::string> big_sha256 = hash_files(big, reuse.progress);
        Ahead ahead(std::move(tasks), reuse.progress);
        archive::Writer writer(part);
        for (const auto& [name, bytes] : extra) writer.add_bytes(name, bytes, 0644);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const TreeFile& f = files[i];
            if (f.folder) {
                writer.add_folder(f.name, f.unix);
                continue;
            }
            const Plan& p = plans[i];
            stop_if_interrupted();
            const auto copy = [&] {
                // Counted as the share of the file's bytes that has passed,
                // so that a deflated member counts as its file does.
                std::uint64_t copied = 0, counted = 0;
                const auto share = [&] {
                    const double part = static_cast<double>(copied) / static_cast<double>(p.was->comp_size);
                    return std::min(p.was->size, static_cast<std::uint64_t>(static_cast<double>(p.was->size) * part));
                };
                // A stored member's bytes are its own: held to its CRC-32
                // as they pass, so that bytes not the member's never go on.
                if (!writer.add_copied(f.name, f.unix, *p.was, [&](unsigned char* into, std::size_t len) {
                        reuse.earlier->read(*p.was, into, len);
                        copied += len;
                        const std::uint64_t now = share();
                        count(now - counted);
                        counted = now;
                    }))
                    earlier_whole = false;
                count(p.was->size - counted);
                reuse.now[f.name] = {p.stamp, p.was->sha256};
                ++reuse.reused;
            };
            if (p.vouched) {
                copy();
                continue;
            }
            if (p.task != SIZE_MAX) {
                Ahead::Ready r = ahead.take(p.task);
                if (r.reuse) {
                    copy();
                    continue;
                }
                writer.add_prepared(f.name, f.unix, r.prepared);
                // Hashed ahead, and counted then: its going in counts now.
                // (A file read ahead with nothing to compare was counted
                // as it was read.)
                if (p.was) count(p.stamp.size);
            } else if (p.hashed != SIZE_MAX && big_sha256[p.hashed] == p.was->sha256) {
                copy();
                continue;
            } else {
                std::uint64_t read = 0;
                writer.add_file(f.name, f.source, f.unix, [&](std::uint64_t n) {
                    // Read again, stored after all: more work than planned.
                    read += n;
                    if (read > p.stamp.size && reuse.progress)
                        reuse.progress->more(std::min(n, read - p.stamp.size));
                    count(n);
                });
            }
            compressed.emplace_back(f.name, p.stamp);
            ++reuse.compressed;
        }
        listing = writer.finish();
        archive_sha = writer.sha256();
    }
    if (reuse.earlier && (!reuse.earlier->whole() || !earlier_whole)) {
        // The earlier archive is not the one its manifest named (changed
        // on disk since): nothing is taken from it.
        reuse.earlier_damaged = true;
        platform::discard(part);
        // Every file goes in again.
        if (reuse.progress) reuse.progress->more(file_bytes);
        Reuse fresh;
        fresh.progress = reuse.progress;
        write_archive(files, extra, target, record, fresh);
        reuse.now = std::move(fresh.now);
        reuse.reused = 0;
        reuse.compressed = fresh.compressed;
        return;
    }
    // Let go of it before the new archive takes its name.
    reuse.earlier.reset();
    std::map<std::string, const archive::Listed*> by_name;
    for (const auto& m : listing.members) by_name.emplace(m.name, &m);
    for (const auto& [name, stamp] : compressed) reuse.now[name] = {stamp, by_name.at(name)->sha256};
    const std::string index = archive::index_text(listing);
    std::uint64_t archive_size = 0;
    {
        platform::ReadOnlyFile check(part);
        archive_size = check.size();
        // What every launcher will read: the directory found from the end,
        // the index, and the member rules over them.
        std::string tail(static_cast<std::size_t>(std::min(archive_size, archive::kTailBytes)), '\0');
        check.read_at(archive_size - tail.size(), tail.data(), tail.size());
        const auto place = archive::find_directory(tail, archive_size);
        std::string directory(static_cast<std::size_t>(place.size), '\0');
        check.read_at(place.offset, directory.data(), directory.size());
        const auto listed = archive::read_directory(directory, place);
        if (listed.members.size() != listing.members.size())
            throw std::runtime_error(part + ": its directory does not list what was written");
        try {
            (void)road::wanted(archive::read_index(index, archive_size), target);
        } catch (const std::exception& e) {
            throw std::runtime_error(target + ".index would be refused by every launcher: " + e.what());
        }
    }
    std::uint64_t unpacked = 0;
    for (const auto& m : listing.members) unpacked += m.size;
    const std::string& sha = archive_sha;
    step("index");
    write_in(target + ".index", index);
    record["size"] = archive_size;
    record["sha256"] = sha;
    record["unpacked"] = unpacked;
    record["members"] = listing.members.size();
    record["index"]["size"] = index.size();
    record["index"]["sha256"] = sha256_of_text(index);
}

// What a launcher build's archive holds beside its files: the serial it is
// published under, and on Windows its install log, which names every file
// of the build so that the uninstaller removes them (the serial's too).
std::vector<Extra> launcher_extra(const std::string& folder, long long serial) {
    std::vector<Extra> extra{{std::string(LAUNCHER_SERIAL_NAME), std::to_string(serial) + "\n"}};
    const std::string log = in(folder, std::string(INSTALL_LOG_NAME));
    if (platform::kind_of(log) == platform::Kind::File)
        extra.emplace_back(std::string(INSTALL_LOG_NAME), std::string(LAUNCHER_SERIAL_NAME) + "\r\n" + platform::read_file(log));
    return extra;
}

// One archive of this publication: where it is made, and where it goes.
struct Made {
    bool launcher;
    std::string system;
    std::string file;  // in the scratch folder; its index beside it
    Json* entry;       // its record in the manifest
    std::string damaged;  // the copy that was read and found not to hold its bytes
};

}  // namespace

namespace {

// A refusal: thrown at once by a real run; a dry run notes it and goes on
// where it can, so that it says every refusal the real run would make.
struct Refusals {
    bool dry_run;
    Report& report;
    // Runs check; true where it passed.
    template <typename Check>
    bool check(Check&& c) {
        if (!dry_run) {
            c();
            return true;
        }
        try {
            c();
            return true;
        } catch (const Interrupted&) {
            throw;
        } catch (const LaterRecord&) {
            throw;
        } catch (const std::exception& e) {
            report.refusals.push_back(e.what());
            return false;
        }
    }
};

// A folder of its own in the system's temporary folder, for a dry run's
// archives: nothing is written beside the tree.
std::string dry_scratch() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) throw std::runtime_error("no temporary folder for a dry run's archives: " + ec.message());
    for (int attempt = 0;; ++attempt) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const auto folder = base / ("quellvar-publish-dry-" + std::to_string(now) + "-" + std::to_string(attempt));
        if (std::filesystem::create_directory(folder, ec)) return platform::utf8(folder);
        if (attempt > 100) throw std::runtime_error("cannot make a folder for a dry run in " + platform::utf8(base));
    }
}

// The record a tree holds, as it stands, for a run that changes nothing.
Record record_as_it_stands(const Tree& tree) {
    try {
        if (const auto text = tree.read(kRecordPath)) return read_record(*text);
    } catch (const LaterRecord& e) {
        throw LaterRecord(tree.at(kRecordPath) + " is " + e.what() + "; publish with that publisher");
    } catch (const std::exception&) {
    }
    return {};
}

// What a player fetches of the archive made at file (its index beside it):
// from the live build's index, where live has one for it.
void figure_fetches(ArchiveReport& a, const std::string& file, const Live& live, const Tree& tree) {
    a.from_nothing = a.size;
    const char* key = a.launcher ? "launcher" : "archives";
    if (!live.data.is_object() || !live.data.contains(key) || !live.data[key].is_object() ||
        !live.data[key].contains(a.system) || !live.data[key][a.system].is_object())
        return;
    const nlohmann::json& entry = live.data[key][a.system];
    try {
        const auto before_text = live_index(live, tree, entry, a.launcher, a.system);
        if (!before_text) return;
        const auto before = archive::read_index(*before_text, entry.at("size").get<std::uint64_t>());
        const auto now = archive::read_index(platform::read_file(file + ".index"), a.size);
        a.from_live = fetched_over(now, before);
    } catch (const std::exception&) {
    }
}

}  // namespace

void publish(const Options& o, Report& report) {
    report.action = o.stage ? "staged" : "published";
    report.dry_run = o.dry_run;
    report.version = o.version;
    Refusals refuse{o.dry_run, report};
    Json manifest;
    manifest["version"] = o.version;
    manifest["exe_name"] = o.exe_name;
    Json texts = Json::object();
    refuse.check([&] {
        if (!o.texts) return;
        try {
            texts = Json::parse(platform::read_file(*o.texts));
        } catch (const nlohmann::json::exception& e) {
            throw std::runtime_error(*o.texts + " is not JSON: " + e.what());
        }
        if (!texts.is_object()) {
            texts = Json::object();
            throw std::runtime_error(*o.texts + " is not a JSON object");
        }
    });
    for (const char* key : kLists) {
        Json entries = texts.contains(key) ? texts[key] : Json::array();
        bool strings = entries.is_array();
        for (const auto& e : entries) strings = strings && e.is_string();
        if (!strings) {
            refuse.check([&] { throw std::runtime_error(std::string("\"") + key + "\" in " + *o.texts + " must be a list of strings"); });
            entries = Json::array();
        }
        manifest[key] = entries;
    }

    // Everything is checked before anything is written.
    struct Build {
        std::string system, folder;
        std::vector<TreeFile> files;
    };
    std::vector<Build> builds, launchers;
    std::vector<std::string> notes;
    const auto note = [&](const std::string& line) { notes.push_back(line); };
    for (const auto& b : o.builds)
        refuse.check([&] {
            if (platform::kind_of(b.folder) != platform::Kind::Folder)
                throw std::runtime_error("--build \"" + b.system + "=" + b.folder + "\": expected OS=FOLDER with an existing folder");
            const std::string exe = executable_name(o.exe_name, b.system);
            if (platform::kind_of(in(b.folder, exe)) != platform::Kind::File)
                throw std::runtime_error(b.folder + " has no " + exe + " at its top");
            builds.push_back({b.system, b.folder, read_build(b.folder, b.system, exe, [](const std::string&) { return false; }, note)});
        });
    for (const auto& l : o.launchers)
        refuse.check([&] {
            const auto programs = launcher_programs(l.system);
            for (const auto& program : programs) {
                const std::string path = in(l.folder, program);
                if (platform::kind_of(l.folder) != platform::Kind::Folder || platform::kind_of(path) != platform::Kind::File)
                    throw std::runtime_error("--launcher \"" + l.system + "=" + l.folder +
                                             "\": expected OS=FOLDER, a folder with the launcher's " + program +
                                             " at its top");
                // A program that is not the version it is published as would
                // take itself for another build at every player's start.
                const auto carried = read_stamp(path, VERSION_STAMP_KEY);
                if (carried != o.launcher_version)
                    throw std::runtime_error("--launcher-version " + *o.launcher_version + ": " + path + " carries " +
                                             (carried ? *carried : "no version") + "; build it as " +
                                             *o.launcher_version + ", or publish it as the version it carries");
            }
            launchers.push_back({l.system, l.folder,
                                 read_build(
                                     l.folder, l.system, programs.front(),
                                     [](const std::string& rel) { return per_install(rel) || rel == INSTALL_LOG_NAME; }, note)});
        });
    for (const auto* list : {&builds, &launchers})
        for (const auto& b : *list)
            refuse.check([&] {
                if (b.files.size() + 2 > MAX_ENTRIES)
                    throw std::runtime_error(b.folder + " holds " + std::to_string(b.files.size()) +
                                             " files and folders; a launcher takes at most " +
                                             std::to_string(MAX_ENTRIES) + " members");
            });
    // The manifest's texts, with room for the rest: a launcher reads no
    // manifest over its bound.
    refuse.check([&] {
        if (manifest.dump(2).size() + (64 << 10) > MANIFEST_MAX_BYTES)
            throw std::runtime_error("the texts make the manifest larger than the " +
                                     std::to_string(MANIFEST_MAX_BYTES) + " bytes a launcher reads");
    });
    std::vector<std::string> secrets;
    for (const auto& key : o.signing_keys)
        refuse.check([&] { secrets.push_back(crypto::secret_key_from_pem(platform::read_file(key), key)); });
    if (!o.mirrors.empty()) {
        manifest["mirrors"] = o.mirrors;
        // Held to what a launcher takes, by the launcher's own reading.
        refuse.check([&] { (void)manifest::mirrors(manifest); });
    }

    // One publication into a tree at a time. A run before this one may have
    // been cut: the tree is put back in line with its live manifest first,
    // and what players have now is what every check reads. A dry run reads
    // the tree as it stands, and writes nothing beside it.
    Tree tree(o.out);
    report.out = tree.out;
    const bool had_out = platform::kind_of(tree.out) == platform::Kind::Folder;
    std::optional<platform::FileLock> lock;
    if (!o.dry_run) {
        platform::make_folders(platform::parent_path(tree.out));
        lock.emplace(tree.out + ".publish-lock");
    } else {
        // No lock: a dry run reads, and holds up no run meanwhile (nor
        // needs to write beside the tree to take one).
        if (platform::kind_of(tree.scratch) == platform::Kind::Folder)
            report.notes.push_back("a run before this one was cut or is under way: the real run first puts " + tree.out +
                                   " back in line with its live manifest");
        tree.scratch = dry_scratch();
    }
    // Whatever ends the run, nothing of it stays beside the tree.
    struct Scratch {
        const Tree& tree;
        ~Scratch() { platform::discard(tree.scratch); }
    } scratch{tree};
    // An interrupt from here on stops the run where it can leave the tree
    // as it was.
    platform::catch_interrupts();
    const auto say = [&](const std::string& line) { report.notes.push_back(line); };
    // The scratch folder beside the tree, on its file system.
    if (had_out)
        refuse.check([&] {
            if (!platform::same_volume(platform::parent_path(tree.out), tree.out))
                throw std::runtime_error(tree.out + " is a file system of its own: a publication is made beside it, on "
                                         "the same one, and moved in; publish into a folder below it");
        });
    if (had_out && !o.dry_run) (void)tree.recover(say, false);
    const Live local = read_live(tree);
    const Live live = o.live ? fetch_live(*o.live, o.ca_file) : local;
    std::vector<std::string> studio;
    refuse.check([&] { studio = studio_keys(o, tree); });
    // A staged build takes its serial, and its signature, when it is set live.
    long long serial = o.serial.value_or(live.serial() + 1);
    if (!o.stage) serial = check_over(live, o, secrets, studio, o.dry_run ? &report.refusals : nullptr);
    if (!o.stage) {
        report.serial = serial;
        manifest["serial"] = serial;
    }
    if (o.expires_in_days && !o.stage) manifest["expires"] = expiry(*o.expires_in_days);

    // The version players have installed, over other files, would never
    // reach them: launchers compare versions.
    const auto live_entry = [&](bool launcher, const std::string& system) -> const nlohmann::json* {
        const char* key = launcher ? "launcher" : "archives";
        if (!live.data.is_object() || !live.data.contains(key) || !live.data[key].is_object() ||
            !live.data[key].contains(system) || !live.data[key][system].is_object())
            return nullptr;
        return &live.data[key][system];
    };
    for (const auto& b : builds)
        if (live.version() == o.version && live_entry(false, b.system))
            refuse.check([&] { hold_to_live(live, tree, false, b.system, b.files, {}, "", "--version"); });
    for (const auto& l : launchers)
        if (const nlohmann::json* e = live_entry(true, l.system); e && e->value("version", "") == *o.launcher_version)
            refuse.check([&] {
                hold_to_live(live, tree, true, l.system, l.files, launcher_extra(l.folder, serial),
                             std::string(LAUNCHER_SERIAL_NAME), "--launcher-version");
            });
    if (!o.dry_run && !report.refusals.empty()) throw std::logic_error("a refusal passed unthrown");

    // Checked: the tree as its manifest has it, made whole.
    stop_if_interrupted();
    std::ostream& lines = o.json ? std::cerr : std::cout;
    for (const auto& line : notes) lines << line << std::endl;
    Record record;
    if (o.dry_run) {
        record = record_as_it_stands(tree);
    } else {
        report.writing = true;
        platform::make_folders(tree.out);
        record = tree.recover(say);
    }

    std::string cache = o.cache.empty() ? tree.out + ".publish-cache" : o.cache;
    // The moment this publication starts, in the file system's own time: a
    // file changed since (or in the same tick) is not vouched for next
    // time, so that a change during a publication is never taken for none.
    std::optional<std::int64_t> started;
    if (!o.dry_run) try {
            platform::make_folders(cache);
            write_in(in(cache, "started"), "");
            if (const auto stamp = platform::stamp_of(in(cache, "started"))) started = stamp->mtime;
        } catch (const std::exception&) {
        }
    platform::make_folders(tree.scratch);
    std::vector<std::pair<std::string, SeenFiles>> seen_now;
    std::uint64_t total = 0;
    for (const auto* list : {&builds, &launchers})
        for (const auto& b : *list)
            for (const auto& f : b.files)
                if (const auto stamp = f.folder ? std::nullopt : platform::stamp_of(f.source)) total += stamp->size;
    Progress progress(total, lines);
    // The earlier build, only as the tree's live manifest vouches for it:
    // its copies named by content, or its names every launcher knows, the
    // index held to the manifest's SHA-256 and the archive to its own.
    std::string earlier_copy;  // the copy reuse_for last took the earlier build from
    const auto reuse_for = [&](bool launcher, const std::string& system, const std::string& seen_file) {
        Reuse r;
        earlier_copy.clear();
        r.progress = &progress;
        try {
            const Json& e = local.data.at(launcher ? "launcher" : "archives").at(system);
            const std::string sha = e.at("sha256").get<std::string>();
            const std::string index_sha = e.at("index").at("sha256").get<std::string>();
            const std::string folder = archive_folder(launcher, system), name = archive_name(launcher);
            r.earlier = Earlier::open(tree.at(folder + "/by-hash/" + sha + ".zip"), sha,
                                      tree.at(folder + "/by-hash/" + index_sha + ".index"), index_sha);
            if (r.earlier) earlier_copy = folder + "/by-hash/" + sha + ".zip";
            else
                r.earlier = Earlier::open(tree.at(folder + "/" + name), sha, tree.at(folder + "/" + name + ".index"), index_sha);
        } catch (const std::exception&) {
        }
        r.seen = read_seen(in(cache, seen_file));
        r.rehash = o.rehash;
        return r;
    };
    const auto count = [&](Reuse& r, const std::string& seen_file, bool launcher, const std::string& system,
                           const std::string& file, const Json& entry) {
        const std::string archive = launcher ? "launcher/" + system + "/quellvar.zip" : system + "/drovle.zip";
        progress.stage(archive + ": " + std::to_string(entry["members"].get<std::size_t>()) + " members, " +
                       std::to_string(entry["size"].get<std::uint64_t>()) + " bytes; " + std::to_string(r.reused) +
                       " taken from the last publication, " + std::to_string(r.compressed) + " compressed");
        ArchiveReport a;
        a.launcher = launcher;
        a.system = system;
        a.size = entry["size"].get<std::uint64_t>();
        a.sha256 = entry["sha256"].get<std::string>();
        a.members = entry["members"].get<std::size_t>();
        a.taken = r.reused;
        a.compressed = r.compressed;
        figure_fetches(a, file, live, tree);
        report.archives.push_back(std::move(a));
        std::erase_if(r.now, [&](const auto& e) { return !started || e.second.stamp.mtime >= *started; });
        seen_now.emplace_back(seen_file, std::move(r.now));
    };

    // Everything the publication makes is made in the scratch folder first.
    manifest["archives"] = Json::object();
    std::vector<Made> made;
    for (const auto& b : builds) {
        const std::string seen_file = b.system + "-game.json";
        Reuse r = reuse_for(false, b.system, seen_file);
        const std::string file = tree.in_scratch(b.system + "-" + archive_name(false));
        step("archive");
        write_archive(b.files, {}, file, manifest["archives"][b.system], r);
        made.push_back({false, b.system, file, nullptr, r.earlier_damaged ? earlier_copy : ""});
        count(r, seen_file, false, b.system, file, manifest["archives"][b.system]);
    }
    // The launcher's own build, beside the game's and under the same
    // signature; older launchers ignore the entry. One not published again
    // is carried forward, unless it is meant to go.
    if (live.data.is_object() && live.data.contains("launcher") && live.data["launcher"].is_object() && !o.drop_launcher)
        for (const auto& [system, entry] : live.data["launcher"].items())
            if (std::none_of(launchers.begin(), launchers.end(), [&](const Build& l) { return l.system == system; }))
                manifest["launcher"][system] = entry;
    for (const auto& l : launchers) {
        const std::vector<Extra> extra = launcher_extra(l.folder, serial);
        Json& entry = manifest["launcher"][l.system];
        entry = Json::object();
        entry["version"] = *o.launcher_version;
        const std::string seen_file = l.system + "-launcher.json";
        Reuse r = reuse_for(true, l.system, seen_file);
        const std::string file = tree.in_scratch("launcher-" + l.system + "-" + archive_name(true));
        write_archive(l.files, extra, file, entry, r);
        made.push_back({true, l.system, file, nullptr, r.earlier_damaged ? earlier_copy : ""});
        count(r, seen_file, true, l.system, file, entry);
    }
    // Every byte is read and written: what is said from here on stands on
    // lines of its own.
    progress.finish();
    for (Made& m : made) m.entry = m.launcher ? &manifest["launcher"][m.system] : &manifest["archives"][m.system];
    // Each archive and index is named in the manifest by its copy named by
    // content too: a launcher that asks for those gets this publication's
    // bytes, whatever is published after it.
    for (Made& m : made) {
        Json& e = *m.entry;
        const std::string by_hash = archive_folder(m.launcher, m.system) + "/by-hash/";
        e["copy"] = by_hash + e["sha256"].get<std::string>() + ".zip";
        e["index"]["copy"] = by_hash + e["index"]["sha256"].get<std::string>() + ".index";
    }

    // The record: this publication, set live (the one live before stopping
    // being so now) or staged, with the manifest it goes live with.
    const std::vector<Named> named = named_by(manifest);
    Record next = record;
    const std::string now = utc_text(std::chrono::system_clock::now());
    Publication self;
    self.serial = o.stage ? 0 : serial;
    self.version = o.version;
    self.published = now;
    // A staged build's copies wait in staged/, unless the same bytes are
    // public already.
    const auto copy_at = [&](const std::string& copy) {
        return o.stage && platform::kind_of(tree.at(copy)) != platform::Kind::File ? staged_copy(copy) : copy;
    };
    for (const Named& n : named) self.files.push_back(copy_at(n.copy));
    self.staged = o.stage;
    self.data = manifest;
    self.data.erase("serial");
    self.data.erase("expires");
    self.expires_in_days = o.expires_in_days;
    if (!o.stage) {
        for (Publication& p : next.publications)
            if (!p.staged && p.left_live.empty()) p.left_live = now;
        next.stable.clear();
        for (const Named& n : named) next.stable.push_back(n.stable);
        next.stable.push_back("api/launcher/version");
        if (!secrets.empty()) next.stable.push_back("api/launcher/version.sig");
    }
    next.publications.push_back(self);
    Record after = kept(next, o.keep, o.keep_for_days);
    // A build of this version staged before is replaced (staged again) or
    // over (live): never set live by mistake later, nor kept for ever.
    for (std::size_t k = 0; k + 1 < after.publications.size();) {
        const Publication& p = after.publications[k];
        if (p.staged && p.version == o.version) after.publications.erase(after.publications.begin() + static_cast<std::ptrdiff_t>(k));
        else ++k;
    }

    // The copies named by content: an existing copy is never replaced, nor
    // touched: it holds these bytes already, and a download under way reads
    // it; but one found damaged is made again.
    std::vector<std::pair<std::string, std::string>> copies;  // from the scratch folder, to below the tree
    for (const Made& m : made)
        for (const bool index : {false, true}) {
            const Json& e = *m.entry;
            const std::string copy = index ? e["index"]["copy"].get<std::string>() : e["copy"].get<std::string>();
            if (platform::kind_of(tree.at(copy)) == platform::Kind::File && copy != m.damaged) continue;
            copies.emplace_back(index ? m.file + ".index" : m.file, copy_at(copy));
        }
    const auto move_copies = [&] {
        int links = 0;
        for (const auto& [from, copy] : copies) {
            const std::string temp = tree.in_scratch("link-" + std::to_string(links++));
            platform::link_file(from, temp);
            tree.move_in(temp, copy);
            report.written.push_back(copy);
            step(copy.size() > 6 && copy.compare(copy.size() - 6, 6, ".index") == 0 ? "copy-index" : "copy-archive");
        }
    };
    GoingLive g{next, after, named, "", std::nullopt};
    if (!o.stage) {
        g.body = manifest_body(manifest);
        g.signature = signature_of(g.body, secrets, live, studio);
    }

    if (o.dry_run) {
        std::vector<std::string> copied;
        for (const auto& [from, copy] : copies) copied.push_back(copy);
        if (o.stage) {
            report.written = copied;
            report.written.push_back(kRecordPath);
        } else {
            report.written = files_written(tree, g, copied);
        }
        report.pruned = prunable(tree, next, after, report.pruned_bytes);
        report.tree_bytes = bytes_held(tree, after);
        for (const auto& [from, copy] : copies)
            if (platform::kind_of(tree.at(copy)) != platform::Kind::File) report.tree_bytes += platform::stamp_of(from)->size;
        return;
    }
    if (o.stage) {
        // Staged: its copies first, then the record that names them, in one
        // rename. A cut before leaves copies nothing names, which the next
        // run removes; nothing players are served changes.
        report.writing = true;
        try {
            move_copies();
            stop_if_interrupted();
            tree.put(kRecordPath, record_text(next));
            report.written.push_back(kRecordPath);
            step("record");
        } catch (...) {
            put_back_after_failure(tree);
            throw;
        }
        prune(tree, next, after, report);
    } else {
        go_live(tree, g, move_copies, report);
    }
    // What this publication saw of each file, for the next one. Where it
    // cannot be kept, the next one reads every file.
    try {
        for (const auto& [file, seen] : seen_now) write_seen(in(cache, file), seen);
    } catch (const std::exception&) {
    }
}

}  // namespace quellvar::publish
