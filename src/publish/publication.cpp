#include "publish/publication.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <cmath>
#include <cstdio>
#include <filesystem>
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
#include "publish/progress.h"
#include "publish/reuse.h"
#include "settings/bounds.h"
#include "settings/config.h"
#include "settings/stamps.h"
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

// Each archive and its index wait under their temporary names until all
// are written; then they take their names, together, just before the
// signature and the manifest: a failure part-way leaves the tree as it was.
void take_names(const std::vector<std::string>& targets) {
    for (const auto& target : targets) {
        const std::string folder = platform::parent_path(target);
        const std::string name = target.substr(folder.size() + 1);
        platform::install_file(folder, name + ".index", target + ".part.index");
        platform::install_file(folder, name, target + ".part");
    }
}

void discard_parts(const std::vector<std::string>& targets) noexcept {
    for (const auto& target : targets) {
        platform::discard(target + ".part");
        platform::discard(target + ".part.index");
    }
}

// The same; a failure leaves nothing of it behind.
void write_archive_or_nothing(const std::vector<TreeFile>& files,
                              const std::vector<std::pair<std::string, std::string>>& extra, const std::string& target,
                              Json& record, Reuse& reuse) {
    try {
        write_archive(files, extra, target, record, reuse);
    } catch (...) {
        reuse.earlier.reset();
        discard_parts({target});
        throw;
    }
}

void write_archive(const std::vector<TreeFile>& files, const std::vector<std::pair<std::string, std::string>>& extra,
                   const std::string& target, Json& record, Reuse& reuse) {
    const std::string part = target + ".part";
    archive::Listing listing;
    std::vector<std::pair<std::string, platform::Stamp>> compressed;
    std::string archive_sha;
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
        for (std::size_t i = 0; i < files.size(); ++i) {
            const TreeFile& f = files[i];
            if (f.folder) continue;
            Plan& p = plans[i];
            const auto stamp = platform::stamp_of(f.source);
            if (!stamp) throw std::runtime_error("cannot read " + f.source);
            p.stamp = *stamp;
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
        }
        const std::vector<std::string> big_sha256 = hash_files(big);
        Ahead ahead(std::move(tasks));
        archive::Writer writer(part);
        for (const auto& [name, bytes] : extra) writer.add_bytes(name, bytes, 0644);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const TreeFile& f = files[i];
            if (f.folder) {
                writer.add_folder(f.name, f.unix);
                continue;
            }
            const Plan& p = plans[i];
            if (reuse.progress) reuse.progress->add(p.stamp.size);
            const auto copy = [&] {
                writer.add_copied(f.name, f.unix, *p.was, [&](unsigned char* into, std::size_t len) {
                    reuse.earlier->read(*p.was, into, len);
                });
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
            } else if (p.hashed != SIZE_MAX && big_sha256[p.hashed] == p.was->sha256) {
                copy();
                continue;
            } else {
                writer.add_file(f.name, f.source, f.unix);
            }
            compressed.emplace_back(f.name, p.stamp);
            ++reuse.compressed;
        }
        listing = writer.finish();
        archive_sha = writer.sha256();
    }
    if (reuse.earlier && !reuse.earlier->whole()) {
        // The earlier archive is not the one its manifest named (changed
        // on disk since): nothing is taken from it.
        platform::discard(part);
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
    write_in(part + ".index", index);
    record["size"] = archive_size;
    record["sha256"] = sha;
    record["unpacked"] = unpacked;
    record["members"] = listing.members.size();
    record["index"]["size"] = index.size();
    record["index"]["sha256"] = sha256_of_text(index);
}

// The folder rel ("/" between parts) below out.
std::string folder_in(const std::string& out, const std::string& rel) {
    std::string path = out;
    for (std::size_t at = 0; at <= rel.size();) {
        const std::size_t slash = std::min(rel.find('/', at), rel.size());
        path = in(path, rel.substr(at, slash - at));
        at = slash + 1;
    }
    return path;
}

// Beside the archive target (rel below out: "linux", "launcher/linux"),
// written under its temporary name, an unchanging copy of it and of its
// index, each named by its SHA-256 in by-hash/ and named in record: a
// launcher that asks for those gets this publication's bytes, whatever is
// published after it. A hard link where the file system allows. Returns
// the copies made anew, which a publication that fails takes away again.
std::vector<std::string> name_copies(const std::string& out, const std::string& rel, const std::string& target,
                                     Json& record) {
    const std::string by_hash = rel + "/by-hash";
    const std::string folder = folder_in(out, by_hash);
    platform::make_folders(folder);
    const std::string zip = record["sha256"].get<std::string>() + ".zip";
    const std::string index = record["index"]["sha256"].get<std::string>() + ".index";
    std::vector<std::string> made;
    for (const auto& [name, from] : {std::pair{zip, target + ".part"}, std::pair{index, target + ".part.index"}}) {
        const std::string copy = in(folder, name);
        if (!platform::exists(copy)) made.push_back(copy);
        // Named again where it stands, with the same bytes: it is this
        // publication's now, as far as keeping copies goes.
        platform::link_file(from, copy);
    }
    record["copy"] = by_hash + "/" + zip;
    record["index"]["copy"] = by_hash + "/" + index;
    return made;
}

// The copies in folder that belong to neither the last keep publications
// nor one younger than keep_for go: a studio that publishes every build
// does not fill its host, nor pull a copy from under a download that began
// in the last day. Archives and indexes are counted apart, a publication
// giving one of each. Never fails: what cannot go now goes next time.
void prune_copies(const std::string& folder, int keep, double keep_for_days) noexcept {
    try {
        namespace fs = std::filesystem;
        const auto now = fs::file_time_type::clock::now();
        const auto young = std::chrono::duration_cast<fs::file_time_type::duration>(
            std::chrono::duration<double, std::ratio<86400>>(keep_for_days));
        for (const char* kind : {".zip", ".index"}) {
            std::vector<std::pair<fs::file_time_type, fs::path>> copies;
            for (const auto& e : fs::directory_iterator(platform::native_path(folder))) {
                const std::string name = platform::utf8(e.path().filename());
                const std::string suffix(kind);
                if (name.size() != 64 + suffix.size() || name.compare(64, std::string::npos, suffix) != 0 ||
                    !crypto::is_hex(std::string_view(name).substr(0, 64), 64))
                    continue;
                copies.emplace_back(fs::last_write_time(e.path()), e.path());
            }
            std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            for (std::size_t i = static_cast<std::size_t>(keep); i < copies.size(); ++i)
                if (now - copies[i].first > young) platform::discard(platform::utf8(copies[i].second));
        }
    } catch (const std::exception&) {
    }
}

long long current_serial(const std::string& manifest) {
    try {
        if (!platform::is_file(manifest)) return 0;
        const auto j = nlohmann::json::parse(platform::read_file(manifest));
        return j.at("data").at("serial").get<long long>();
    } catch (const std::exception&) {
        return 0;
    }
}

std::string utc_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(when - day)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return text;
}

}  // namespace

std::string publish(const Options& o) {
    Json manifest;
    manifest["version"] = o.version;
    manifest["exe_name"] = o.exe_name;
    Json texts = Json::object();
    if (o.texts) {
        try {
            texts = Json::parse(platform::read_file(*o.texts));
        } catch (const nlohmann::json::exception& e) {
            throw std::runtime_error(*o.texts + " is not JSON: " + e.what());
        }
        if (!texts.is_object()) throw std::runtime_error(*o.texts + " is not a JSON object");
    }
    for (const char* key : kLists) {
        const Json entries = texts.contains(key) ? texts[key] : Json::array();
        bool strings = entries.is_array();
        for (const auto& e : entries) strings = strings && e.is_string();
        if (!strings) throw std::runtime_error(std::string("\"") + key + "\" in " + *o.texts + " must be a list of strings");
        manifest[key] = entries;
    }

    // Everything is checked before anything is written.
    struct Build {
        std::string system, folder;
        std::vector<TreeFile> files;
    };
    std::vector<Build> builds, launchers;
    for (const auto& b : o.builds) {
        if (platform::kind_of(b.folder) != platform::Kind::Folder)
            throw std::runtime_error("--build \"" + b.system + "=" + b.folder + "\": expected OS=FOLDER with an existing folder");
        const std::string exe = executable_name(o.exe_name, b.system);
        if (platform::kind_of(in(b.folder, exe)) != platform::Kind::File)
            throw std::runtime_error(b.folder + " has no " + exe + " at its top");
        builds.push_back({b.system, b.folder, read_build(b.folder, b.system, exe, [](const std::string&) { return false; })});
    }
    for (const auto& l : o.launchers) {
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
        launchers.push_back({l.system, l.folder, read_build(l.folder, l.system, programs.front(), [](const std::string& rel) {
                                 return per_install(rel) || rel == INSTALL_LOG_NAME;
                             })});
    }
    for (const auto* list : {&builds, &launchers})
        for (const auto& b : *list)
            if (b.files.size() + 2 > MAX_ENTRIES)
                throw std::runtime_error(b.folder + " holds " + std::to_string(b.files.size()) +
                                         " files and folders; a launcher takes at most " +
                                         std::to_string(MAX_ENTRIES) + " members");
    // The manifest's texts, with room for the rest: a launcher reads no
    // manifest over its bound.
    if (manifest.dump(2).size() + (64 << 10) > MANIFEST_MAX_BYTES)
        throw std::runtime_error("the texts make the manifest larger than the " +
                                 std::to_string(MANIFEST_MAX_BYTES) + " bytes a launcher reads");
    std::vector<std::string> secrets;
    for (const auto& key : o.signing_keys) secrets.push_back(crypto::secret_key_from_pem(platform::read_file(key), key));

    const std::string api = in(in(o.out, "api"), "launcher");
    const long long serial = o.serial ? *o.serial : current_serial(in(api, "version")) + 1;
    // What the last publication in out wrote, and saw: taken again where a
    // file has not changed.
    Json before;
    try {
        if (platform::is_file(in(api, "version"))) before = Json::parse(platform::read_file(in(api, "version")))["data"];
    } catch (const std::exception&) {
    }
    const auto sha_before = [&](const char* entry, const std::string& system) -> std::string {
        try {
            return before.at(entry).at(system).at("sha256").get<std::string>();
        } catch (const std::exception&) {
            return "";
        }
    };
    std::string cache = o.cache;
    if (cache.empty()) {
        std::string base = platform::absolute_path(o.out);
        while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
        cache = base + ".publish-cache";
    }
    // The moment this publication starts, in the file system's own time: a
    // file changed since (or in the same tick) is not vouched for next
    // time, so that a change during a publication is never taken for none.
    std::optional<std::int64_t> started;
    try {
        platform::make_folders(cache);
        write_in(in(cache, "started"), "");
        if (const auto stamp = platform::stamp_of(in(cache, "started"))) started = stamp->mtime;
    } catch (const std::exception&) {
    }
    std::vector<std::pair<std::string, SeenFiles>> seen_now;
    std::size_t reused = 0, compressed = 0;
    std::uint64_t total = 0;
    for (const auto* list : {&builds, &launchers})
        for (const auto& b : *list)
            for (const auto& f : b.files)
                if (const auto stamp = f.folder ? std::nullopt : platform::stamp_of(f.source)) total += stamp->size;
    Progress progress(total);
    const auto reuse_for = [&](const std::string& archive, const char* entry, const std::string& system,
                               const std::string& seen_file) {
        Reuse r;
        r.progress = &progress;
        const std::string sha = sha_before(entry, system);
        if (!sha.empty()) r.earlier = Earlier::open(archive, sha);
        r.seen = read_seen(in(cache, seen_file));
        r.rehash = o.rehash;
        return r;
    };
    const auto count = [&](Reuse& r, const std::string& seen_file, const std::string& archive, const Json& record) {
        progress.stage(archive + ": " + std::to_string(record["members"].get<std::size_t>()) + " members, " +
                       std::to_string(record["size"].get<std::uint64_t>()) + " bytes; " + std::to_string(r.reused) +
                       " taken from the last publication, " + std::to_string(r.compressed) + " compressed");
        reused += r.reused;
        compressed += r.compressed;
        std::erase_if(r.now, [&](const auto& e) { return !started || e.second.stamp.mtime >= *started; });
        seen_now.emplace_back(seen_file, std::move(r.now));
    };
    manifest["serial"] = serial;
    if (o.expires_in_days) {
        const auto ahead = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double, std::ratio<86400>>(*o.expires_in_days));
        manifest["expires"] = utc_text(std::chrono::system_clock::now() + ahead);
    }

    // Archives and their indexes first, then the signature, the manifest
    // last: a launcher never learns of a version whose archive, index or
    // signature is not there yet.
    manifest["archives"] = Json::object();
    if (!o.mirrors.empty()) {
        manifest["mirrors"] = o.mirrors;
        // Held to what a launcher takes, by the launcher's own reading.
        (void)manifest::mirrors(manifest);
    }
    std::vector<std::string> written, copies, copy_folders;
    try {
        for (const auto& b : builds) {
            const std::string folder = in(o.out, b.system);
            platform::make_folders(folder);
            const std::string archive = in(folder, "drovle.zip"), seen_file = b.system + "-game.json";
            Reuse r = reuse_for(archive, "archives", b.system, seen_file);
            write_archive_or_nothing(b.files, {}, archive, manifest["archives"][b.system], r);
            written.push_back(archive);
            for (auto& c : name_copies(o.out, b.system, archive, manifest["archives"][b.system])) copies.push_back(std::move(c));
            copy_folders.push_back(folder_in(o.out, b.system + "/by-hash"));
            count(r, seen_file, b.system + "/drovle.zip", manifest["archives"][b.system]);
        }
        // The launcher's own build, beside the game's and under the same
        // signature; older launchers ignore the entry.
        if (!launchers.empty()) manifest["launcher"] = Json::object();
        for (const auto& l : launchers) {
            const std::string folder = in(in(o.out, "launcher"), l.system);
            platform::make_folders(folder);
            std::vector<std::pair<std::string, std::string>> extra{
                {std::string(LAUNCHER_SERIAL_NAME), std::to_string(serial) + "\n"}};
            // The Windows install log names every file of the build, so that
            // the uninstaller removes them: the serial's file too.
            const std::string log = in(l.folder, std::string(INSTALL_LOG_NAME));
            if (platform::kind_of(log) == platform::Kind::File)
                extra.emplace_back(std::string(INSTALL_LOG_NAME),
                                   std::string(LAUNCHER_SERIAL_NAME) + "\r\n" + platform::read_file(log));
            Json& entry = manifest["launcher"][l.system];
            entry["version"] = *o.launcher_version;
            const std::string archive = in(folder, "quellvar.zip"), seen_file = l.system + "-launcher.json";
            Reuse r = reuse_for(archive, "launcher", l.system, seen_file);
            write_archive_or_nothing(l.files, extra, archive, entry, r);
            written.push_back(archive);
            for (auto& c : name_copies(o.out, "launcher/" + l.system, archive, entry)) copies.push_back(std::move(c));
            copy_folders.push_back(folder_in(o.out, "launcher/" + l.system + "/by-hash"));
            count(r, seen_file, "launcher/" + l.system + "/quellvar.zip", entry);
        }
    } catch (...) {
        discard_parts(written);
        for (const auto& c : copies) platform::discard(c);
        throw;
    }
    take_names(written);
    platform::make_folders(api);
    Json answer;
    answer["data"] = std::move(manifest);
    const std::string body = answer.dump(2) + "\n";
    if (!secrets.empty()) {
        std::string lines;
        for (const auto& secret : secrets) lines += crypto::signature_base64(body, secret) + "\n";
        write_in(in(api, "version.sig"), lines);
    }
    write_in(in(api, "version"), body);
    for (const auto& folder : copy_folders) prune_copies(folder, o.keep, o.keep_for_days);
    // What this publication saw of each file, for the next one. Where it
    // cannot be kept, the next one reads every file.
    try {
        for (const auto& [file, seen] : seen_now) write_seen(in(cache, file), seen);
    } catch (const std::exception&) {
    }
    std::string systems;
    for (const auto& b : builds) systems += (systems.empty() ? "" : ", ") + b.system;
    return "published " + o.version + " (serial " + std::to_string(serial) + ") for " + systems + " in " + o.out +
           ": " + std::to_string(reused) + " members taken from the last publication, " + std::to_string(compressed) +
           " compressed";
}

}  // namespace quellvar::publish
