/*
 * Builds two maps from member name to kind, mode and SHA-256, one from the live build's index and
 * one from the files about to be published, and throws at the first difference. live_index gets
 * the index and takes only bytes that match the manifest's size and hash, so a stale or cut copy
 * is passed over. hold_to_live then hashes the new files and compares the maps both ways. An index
 * that cannot be had or parsed is a refusal too.
 */
#include "publish/same_version.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "net/crypto.h"
#include "net/http.h"
#include "net/manifest.h"
#include "platform/platform.h"
#include "platform/sha256.h"
#include "publish/ahead.h"
#include "settings/bounds.h"
#include "zip/directory.h"
#include "zip/members.h"

namespace quellvar::publish {

namespace {

// A member as players install it: a folder or a file, its mode, and a
// file's SHA-256.
using Installed = std::tuple<bool, std::optional<unsigned>, std::string>;

std::string sha256_of(const std::string& bytes) {
    crypto::Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.hex();
}

// The live build's index, held to the size and SHA-256 its manifest entry
// gives: its copy named by content, else its name every launcher knows;
// from the tree, or from the host live came from. Nothing where neither
// gives it.
std::optional<std::string> live_index(const Live& live, const Tree& tree, const nlohmann::json& entry, bool launcher,
                                      const std::string& system) {
    std::string sha;
    std::uint64_t size = 0;
    try {
        sha = entry.at("index").at("sha256").get<std::string>();
        size = entry.at("index").at("size").get<std::uint64_t>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The hash becomes part of a path or URL below, so it must be 64 hex digits first; the size
    // caps what is held in memory.
    if (!crypto::is_hex(sha, 64) || size > MAX_DIRECTORY_BYTES) return std::nullopt;
    const std::string folder = archive_folder(launcher, system);
    // The copy named by content comes first: the plain name may hold another build's index by now.
    // A failure on one name only moves on to the next.
    for (const std::string& rel : {folder + "/by-hash/" + sha + ".index", folder + "/" + archive_name(launcher) + ".index"}) {
        std::optional<std::string> text;
        try {
            if (live.origin.empty()) {
                text = tree.read(rel);
            } else {
                http::Options options = manifest::request_options(Endpoint{live.origin, live.ca_file, ""});
                options.limits.total = std::chrono::seconds{0};
                options.limits.stall = STALL_TIMEOUT;
                options.limits.min_rate = MIN_TRANSFER_RATE;
                std::string got;
                const long status = http::get(live.origin + "/" + rel, options, nullptr, [&](std::string_view data) {
                    // Thrown before the append, so got never outgrows size: with size 1000 and 900
                    // held, a chunk of 200 ends the download. The catch below takes it.
                    if (got.size() + data.size() > size) throw std::runtime_error("longer than its manifest says");
                    got.append(data);
                });
                if (status == 200) text = std::move(got);
            }
        } catch (const std::exception&) {
        }
        if (text && text->size() == size && sha256_of(*text) == sha) return text;
    }
    return std::nullopt;
}

}  // namespace

void hold_to_live(const Live& live, const Tree& tree, bool launcher, const std::string& system,
                  const std::vector<TreeFile>& files, const std::vector<Extra>& extra, const std::string& left_out,
                  const std::string& raise) {
    const nlohmann::json& entry = live.data.at(launcher ? "launcher" : "archives").at(system);
    const std::string what = launcher ? "the launcher's " + system + " build" : "its " + system + " build";
    const auto refuse = [&](const std::string& why) {
        return std::runtime_error(raise + " " + (launcher ? entry.value("version", "") : live.version()) + " is live (" +
                                  live.where + ") with " + what + " " + why + ": raise " + raise +
                                  ", or installed launchers never take this one");
    };
    const auto index = live_index(live, tree, entry, launcher, system);
    if (!index) throw refuse("and its index cannot be had to tell whether this one is the same");
    // A mode is a Linux player's only.
    const auto mode = [&](const std::optional<unsigned>& unix) {
        // Keeps the permission bits and drops the file type: 0100644 becomes 0644. For other
        // systems both sides get none, so modes never differ.
        return unix && system == "linux" ? std::optional<unsigned>(*unix & 07777) : std::nullopt;
    };
    std::map<std::string, Installed> was;
    try {
        for (const auto& m : archive::read_index(*index, entry.value("size", std::uint64_t{0})).members)
            if (m.name != left_out)
                was[m.name] = {m.folder, mode(m.unix), m.folder ? "" : m.sha256};
    } catch (const std::exception& e) {
        throw refuse(std::string("and its index cannot be read to tell whether this one is the same (") + e.what() + ")");
    }
    std::vector<std::string> sources;
    for (const auto& f : files)
        if (!f.folder) sources.push_back(f.source);
    // Folders have no hash here, so next below must advance for files alone: for folder a, file b,
    // folder c, file d, sha256[0] is b's and sha256[1] is d's.
    const std::vector<std::string> sha256 = hash_files(sources);
    std::map<std::string, Installed> now;
    std::size_t next = 0;
    for (const auto& f : files)
        now[f.name] = {f.folder, mode(f.unix), f.folder ? "" : sha256[next++]};
    for (const auto& [name, bytes] : extra)
        if (name != left_out) now[name] = {false, mode(0644u), sha256_of(bytes)};
    // This pass finds members added or changed, so the one after it need only look for names that
    // are gone.
    for (const auto& [name, member] : now) {
        const auto it = was.find(name);
        if (it == was.end()) throw refuse("that has no \"" + archive::printable(name) + "\"");
        if (it->second != member) throw refuse("whose \"" + archive::printable(name) + "\" is another");
    }
    for (const auto& [name, member] : was)
        if (!now.count(name)) throw refuse("that has \"" + archive::printable(name) + "\", which this one has not");
}

}  // namespace quellvar::publish
