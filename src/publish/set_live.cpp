/*
 * Takes a build the tree's record still holds, makes its manifest anew with a fresh serial and
 * signature, and hands go_live the plan to switch to it. The plan carries two records: next, which
 * names the outgoing and incoming files together, and after, which holds what the keeping rules
 * leave. Recovery of a cut run comes before the record is read, and the checks on copies come
 * before the plan is made. A dry run takes the same path without lock or recovery, and stops at
 * the figures for the report.
 */
#include "publish/set_live.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>

#include "net/crypto.h"
#include "platform/platform.h"
#include "publish/going_live.h"
#include "publish/live.h"
#include "publish/progress.h"
#include "publish/record.h"
#include "publish/tree.h"

namespace quellvar::publish {

namespace {

std::string listed(const Record& record) {
    std::string text;
    const Publication* live = record.live();
    for (const auto& p : record.publications) {
        // An entry without a version, such as the loose copies recovery gathers when no record can
        // be read, cannot be asked for by name.
        if (p.version.empty()) continue;
        text += (text.empty() ? "" : ", ") + p.version +
                (p.staged ? " (staged)" : &p == live ? " (live)" : p.data.is_object() ? "" : " (kept, too old a record to set live)");
    }
    return text.empty() ? "none" : text;
}

}  // namespace

void set_live(const Options& o, Report& report) {
    report.action = "set live";
    report.dry_run = o.dry_run;
    report.version = o.version;
    Tree tree(o.out);
    report.out = tree.out;
    if (platform::kind_of(tree.out) != platform::Kind::Folder)
        throw std::runtime_error(tree.out + " holds no publication to set live");
    std::optional<platform::FileLock> lock;
    if (!o.dry_run) lock.emplace(tree.out + ".publish-lock");
    // Declared after the lock, so destroyed before it: the scratch folder goes while the lock is
    // still held, also when something below throws. A dry run owns no scratch folder and leaves
    // any it finds.
    struct Scratch {
        const Tree& tree;
        bool mine;
        ~Scratch() {
            if (mine) platform::discard(tree.scratch);
        }
    } scratch{tree, !o.dry_run};
    platform::catch_interrupts();
    const auto say = [&](const std::string& line) { report.notes.push_back(line); };
    // Must come before the manifest and record are read: a cut run may have moved its record in
    // ahead of its manifest, and this puts the two back in step. It writes to the tree, so a dry
    // run skips it.
    if (!o.dry_run) (void)tree.recover(say, false);
    const Live live = o.live ? fetch_live(*o.live, o.ca_file) : read_live(tree);

    Record record;
    if (const auto text = tree.read(kRecordPath)) {
        try {
            record = read_record(*text);
        } catch (const LaterRecord& e) {
            throw LaterRecord(tree.at(kRecordPath) + " is " + e.what() + "; publish with that publisher");
        } catch (const std::exception& e) {
            throw std::runtime_error(tree.at(kRecordPath) + " cannot be read (" + e.what() +
                                     "): publish the build again rather than set it live");
        }
    }
    // The last of that version the tree keeps whole, staged or once live.
    const Publication* chosen = nullptr;
    // Searched from the newest back, so of two kept builds of one version the later wins. chosen
    // points into record.publications, which must not change while it is in use.
    for (auto p = record.publications.rbegin(); p != record.publications.rend() && !chosen; ++p)
        if (p->version == o.version && p->data.is_object()) chosen = &*p;
    if (!chosen)
        throw std::runtime_error("no staged or kept build " + o.version + " in " + tree.out + " (it keeps: " +
                                 listed(record) + ")");
    // Tested before the wider check below, which would also match here but speak of another build.
    if (!chosen->staged && chosen == record.live() && live.version() == o.version && live.serial() == chosen->serial)
        throw std::runtime_error(o.version + " is live already (serial " + std::to_string(chosen->serial) + ")");
    // Launchers compare versions: another build of the version players
    // have would never reach them.
    if (live.version() == o.version)
        throw std::runtime_error(o.version + " is the version players have now (" + live.where +
                                 "): another build of it would never reach them; publish it under a new version");
    // A copy: the launcher and system changes below shape this manifest only, and the record keeps
    // the publication's data as it was.
    nlohmann::ordered_json data = chosen->data;
    // Each copy it names must be there (a staged build's in staged/), as
    // large as its manifest says.
    const auto kept_at = [&](const Named& n) {
        // The public copy is preferred, else the staged name is given, whether or not it exists:
        // linux/by-hash/ab.zip becomes linux/staged/ab.zip. Callers find out if it is there.
        return platform::kind_of(tree.at(n.copy)) == platform::Kind::File ? n.copy : staged_copy(n.copy);
    };
    for (const Named& n : named_by(data)) {
        const auto stamp = platform::stamp_of(tree.at(kept_at(n)));
        if (!stamp || stamp->size != n.size)
            throw std::runtime_error(tree.at(n.copy) + " is " + (stamp ? "not the size its manifest says" : "gone") +
                                     ": " + o.version + " cannot be set live from what the tree keeps");
    }
    // The launcher's own builds as the live manifest names them, unless
    // told to take this publication's, or none.
    if (!o.builds_launcher) {
        data.erase("launcher");
        if (!o.drop_launcher && live.data.is_object() && live.data.contains("launcher") && live.data["launcher"].is_object())
            data["launcher"] = nlohmann::ordered_json::parse(live.data["launcher"].dump());
    }
    // Looked at again because the launcher entries may now be the live manifest's, which the first
    // pass did not see.
    for (const Named& n : named_by(data))
        if (platform::kind_of(tree.at(kept_at(n))) != platform::Kind::File)
            throw std::runtime_error(tree.at(n.copy) + " is gone: the launcher's build the live manifest names cannot be carried");

    // A system dropped goes from what players are told, its names from the
    // tree once this is live.
    for (const auto& d : o.drop)
        if (data.contains("archives") && data["archives"].is_object()) data["archives"].erase(d);
    // Held to what players would refuse, as a publication of its systems.
    std::vector<std::string> secrets;
    for (const auto& key : o.signing_keys) secrets.push_back(crypto::secret_key_from_pem(platform::read_file(key), key));
    const std::vector<std::string> studio = studio_keys(o, tree);
    Options as_published = o;
    // Read after the drops, so only the systems still in the manifest are checked. Their folders
    // are empty strings, as nothing is built here.
    if (data.contains("archives") && data["archives"].is_object())
        for (const auto& [system, entry] : data["archives"].items()) as_published.builds.push_back({system, ""});
    const long long serial = check_over(live, as_published, secrets, studio, o.dry_run ? &report.refusals : nullptr);
    report.serial = serial;
    data["serial"] = serial;
    // The option wins over the days the publication was made with; with neither, any expires
    // already in data stands.
    if (o.expires_in_days) data["expires"] = expiry(*o.expires_in_days);
    else if (chosen->expires_in_days) data["expires"] = expiry(*chosen->expires_in_days);
    stop_if_interrupted();

    GoingLive g;
    g.named = named_by(data);
    // The signature is made over these exact bytes, so data must be final by here.
    g.body = manifest_body(data);
    g.signature = signature_of(g.body, secrets, live, studio);
    g.next = record;
    const std::string now = utc_text(std::chrono::system_clock::now());
    Publication self = *chosen;
    // g.next is a copy of record, so chosen's position is worked out in record and used in the
    // copy: the third entry there is the third here. self was copied first, and being out of the
    // list it escapes the left_live stamp below.
    g.next.publications.erase(g.next.publications.begin() + (chosen - record.publications.data()));
    for (Publication& p : g.next.publications)
        if (!p.staged && p.left_live.empty()) p.left_live = now;
    self.serial = serial;
    self.staged = false;
    self.left_live.clear();
    // Its copies by their public names, staged ones linked there; until
    // the manifest moves in the record names both, so that a cut on the
    // way loses neither.
    std::vector<std::pair<std::string, std::string>> from_staged;
    for (const Named& n : g.named) {
        if (std::find(self.files.begin(), self.files.end(), n.copy) == self.files.end()) self.files.push_back(n.copy);
        if (kept_at(n) != n.copy) from_staged.emplace_back(kept_at(n), n.copy);
    }
    // Added last, since the live publication is kept as the latest of those that went live.
    g.next.publications.push_back(self);
    // Made again from the manifest alone, so the public names of a dropped system, or of a
    // signature no longer made, are not carried over.
    g.next.stable.clear();
    for (const Named& n : g.named) g.next.stable.push_back(n.stable);
    g.next.stable.push_back("api/launcher/version");
    if (g.signature) g.next.stable.push_back("api/launcher/version.sig");
    g.after = kept(g.next, o.keep, o.keep_for_days);
    // Once live, staged/ holds nothing of it.
    for (Publication& p : g.after.publications)
        if (p.serial == serial && !p.staged)
            std::erase_if(p.files, [&](const std::string& f) { return f.find("/staged/") != std::string::npos; });

    if (o.dry_run) {
        std::vector<std::string> copied;
        for (const auto& [from, to] : from_staged) copied.push_back(to);
        report.written = files_written(tree, g, copied);
        report.pruned = prunable(tree, g.next, g.after, report.pruned_bytes);
        report.tree_bytes = bytes_held(tree, g.after);
        // Linked from staged/ by the real run: the same bytes, counted once.
        for (const auto& [from, to] : from_staged)
            if (const auto stamp = platform::stamp_of(tree.at(from))) report.tree_bytes += stamp->size;
        return;
    }
    platform::make_folders(tree.scratch);
    go_live(
        tree, g,
        [&] {
            int links = 0;
            for (const auto& [from, to] : from_staged) {
                const std::string temp = tree.in_scratch("staged-" + std::to_string(links++));
                // Linked, not moved: the staged name must outlive a cut, because recovery turns an
                // entry that never went live back into a staged one by its staged/ files.
                platform::link_file(tree.at(from), temp);
                tree.move_in(temp, to);
                report.written.push_back(to);
            }
        },
        report);
}

}  // namespace quellvar::publish
