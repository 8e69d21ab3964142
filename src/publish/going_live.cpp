#include "publish/going_live.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "net/crypto.h"
#include "platform/platform.h"
#include "publish/progress.h"
#include "settings/test_hooks.h"

namespace quellvar::publish {

namespace {

constexpr const char* kManifest = "api/launcher/version";
constexpr const char* kSignature = "api/launcher/version.sig";

// The step a publication has come to, where the test build may be cut.
void step(std::string_view name) { hooks::at(name); }

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::uint64_t size_of(const std::string& path) {
    const auto stamp = platform::stamp_of(path);
    return stamp ? stamp->size : 0;
}

// The names every launcher knows of named, each index before its archive:
// a launcher that reads the new archive's name finds its index already.
std::vector<const Named*> stable_order(const std::vector<Named>& named) {
    std::vector<const Named*> out;
    for (const Named& n : named)
        if (ends_with(n.stable, ".index")) out.push_back(&n);
    for (const Named& n : named)
        if (!ends_with(n.stable, ".index")) {
            // Right after its index.
            const auto index = std::find_if(out.begin(), out.end(), [&](const Named* i) { return i->stable == n.stable + ".index"; });
            out.insert(index == out.end() ? out.end() : index + 1, &n);
        }
    return out;
}

// Every stable name of the publisher's that names may not hold.
std::vector<std::string> stable_names() {
    std::vector<std::string> out;
    for (const bool launcher : {false, true})
        for (const char* system : kSystems) {
            const std::string name = archive_folder(launcher, system) + "/" + archive_name(launcher);
            out.push_back(name);
            out.push_back(name + ".index");
        }
    return out;
}

}  // namespace

std::string expiry(double days) {
    const auto ahead = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double, std::ratio<86400>>(days));
    return utc_text(std::chrono::system_clock::now() + ahead);
}

std::string manifest_body(const nlohmann::ordered_json& data) {
    nlohmann::ordered_json answer;
    answer["data"] = data;
    return answer.dump(2) + "\n";
}

std::optional<std::string> signature_of(const std::string& body, const std::vector<std::string>& secrets,
                                        const Live& live, const std::vector<std::string>& studio) {
    if (secrets.empty()) return std::nullopt;
    std::vector<std::string> keys = studio;
    for (const auto& secret : secrets) keys.push_back(crypto::public_key_of(secret));
    std::string signature;
    for (const auto& secret : secrets) signature += crypto::signature_base64(body, secret) + "\n";
    for (const auto& line : lines_kept(live, keys)) signature += line + "\n";
    return signature;
}

std::vector<std::string> files_written(const Tree& tree, const GoingLive& g, const std::vector<std::string>& copies) {
    std::vector<std::string> out{kRecordPath};
    out.insert(out.end(), copies.begin(), copies.end());
    for (const Named* n : stable_order(g.named))
        // As go_live: a name that is its copy already stays as it is.
        if (!platform::same_file(tree.at(n->stable), tree.at(n->copy))) out.push_back(n->stable);
    if (g.signature) out.push_back(kSignature);
    out.push_back(kManifest);
    return out;
}

void put_back_after_failure(const Tree& tree) noexcept {
    // The record and signature it had, and the names the live manifest
    // names; the copies this run made go, as nothing names them.
    try {
        (void)tree.recover([](const std::string&) {}, false);
    } catch (const std::exception& e) {
        std::cerr << "publish: the tree could not be put back as it was (" << e.what()
                  << "); the next run does it first" << std::endl;
    }
}

void go_live(const Tree& tree, const GoingLive& g, const std::function<void()>& copies, Report& report) {
    const std::string record_file = tree.in_scratch("record"), signature_file = tree.in_scratch("signature"),
                      manifest_file = tree.manifest_in_scratch();
    step("texts");
    platform::write_file_atomically(record_file, record_text(g.next));
    if (g.signature) platform::write_file_atomically(signature_file, *g.signature);
    platform::write_file_atomically(manifest_file, g.body);
    stop_if_interrupted();
    step("scratch");

    // Until the manifest moves in, a failure or an interrupt puts the tree
    // back as it was, the record and the signature from what was kept aside.
    tree.keep_aside();
    report.writing = true;
    try {
        tree.move_in(record_file, kRecordPath);
        report.written.push_back(kRecordPath);
        step("record");
        copies();
        stop_if_interrupted();
        int links = 0;
        for (const Named* n : stable_order(g.named)) {
            // The same build again: its names stay as they are, and a
            // download under way by them goes on.
            if (platform::same_file(tree.at(n->stable), tree.at(n->copy))) continue;
            const std::string from = tree.in_scratch("stable-" + std::to_string(links++));
            platform::link_file(tree.at(n->copy), from);
            tree.move_in(from, n->stable);
            report.written.push_back(n->stable);
            step(ends_with(n->stable, ".index") ? "stable-index" : "stable-archive");
        }
        stop_if_interrupted();
        if (g.signature) {
            tree.move_in(signature_file, kSignature);
            report.written.push_back(kSignature);
            step("signature");
        } else {
            // An unsigned publication over a tree that kept a signature its
            // host no longer serves (--live): it signs nothing of this one.
            tree.remove(kSignature);
        }
        stop_if_interrupted();
        tree.move_in(manifest_file, kManifest);
        report.written.push_back(kManifest);
    } catch (...) {
        put_back_after_failure(tree);
        throw;
    }
    step("manifest");
    prune(tree, g.next, g.after, report);
}

std::vector<std::string> prunable(const Tree& tree, const Record& next, const Record& after, std::uint64_t& bytes) {
    const auto names = named_files(after);
    const auto named = [&](const std::string& rel) { return std::binary_search(names.begin(), names.end(), rel); };
    std::vector<std::string> out;
    std::vector<std::string> kept_files;
    for (const auto& p : after.publications)
        for (const auto& f : p.files) kept_files.push_back(tree.at(f));
    const auto add = [&](const std::string& rel) {
        if (named(rel) || std::find(out.begin(), out.end(), rel) != out.end()) return;
        if (platform::kind_of(tree.at(rel)) != platform::Kind::File) return;
        out.push_back(rel);
        // A second link to a file the tree keeps frees nothing.
        if (std::none_of(kept_files.begin(), kept_files.end(), [&](const std::string& k) { return platform::same_file(k, tree.at(rel)); }))
            bytes += size_of(tree.at(rel));
    };
    for (const auto& p : next.publications)
        for (const auto& file : p.files) add(file);
    for (const auto& name : stable_names()) add(name);
    return out;
}

void prune(const Tree& tree, const Record& next, const Record& after, Report& report) {
    try {
        std::uint64_t all = 0;
        std::vector<std::string> kept_files;
        for (const auto& p : after.publications)
            for (const auto& f : p.files) kept_files.push_back(tree.at(f));
        for (const auto& rel : prunable(tree, next, after, all)) {
            // A second link to a file the tree keeps frees nothing.
            const bool linked = std::any_of(kept_files.begin(), kept_files.end(),
                                            [&](const std::string& k) { return platform::same_file(k, tree.at(rel)); });
            const std::uint64_t bytes = linked ? 0 : size_of(tree.at(rel));
            tree.remove(rel);
            if (platform::kind_of(tree.at(rel)) != platform::Kind::Missing) continue;
            report.pruned.push_back(rel);
            report.pruned_bytes += bytes;
        }
        step("pruned");
        tree.put(kRecordPath, record_text(after));
        step("recorded");
    } catch (const std::exception& e) {
        std::cerr << "publish: done, but " << e.what() << "; the next run tidies the tree" << std::endl;
    }
    report.tree_bytes = bytes_held(tree, after);
}

std::uint64_t bytes_held(const Tree& tree, const Record& record) {
    std::vector<std::string> counted;
    std::uint64_t bytes = 0;
    std::vector<std::string> files;
    for (const auto& p : record.publications) files.insert(files.end(), p.files.begin(), p.files.end());
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    for (const auto& rel : files) {
        const std::string path = tree.at(rel);
        if (platform::kind_of(path) != platform::Kind::File) continue;
        if (std::any_of(counted.begin(), counted.end(), [&](const std::string& c) { return platform::same_file(c, path); }))
            continue;
        counted.push_back(path);
        bytes += size_of(path);
    }
    return bytes;
}

}  // namespace quellvar::publish
