// The moves that set a publication live, shared by a publication and by
// `live`: the record naming it, its copies, the names every launcher knows
// taken from its copies, the signature and the manifest last, so that a
// launcher reading the tree at any moment gets one whole publication; then
// what the tree no longer keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/live.h"
#include "publish/record.h"
#include "publish/report.h"
#include "publish/tree.h"

namespace quellvar::publish {

// The moment days from now, as a manifest's "expires" says it.
std::string expiry(double days);

// The version answer for data, as the tree serves it.
std::string manifest_body(const nlohmann::ordered_json& data);

// The signature of body: a line for each secret, then those of live's that
// verify its manifest with one of studio's keys or the secrets', kept until
// the next publication so that a launcher that read the live manifest
// before this one moved in still finds its own. None without secrets.
std::optional<std::string> signature_of(const std::string& body, const std::vector<std::string>& secrets,
                                        const Live& live, const std::vector<std::string>& studio);

// What the record names past next that the tree keeps of it: after.
// Record `next` names the publication going live, the stable names and
// manifest included; `named` are the files its manifest names.
struct GoingLive {
    Record next, after;
    std::vector<Named> named;
    std::string body;
    std::optional<std::string> signature;
};

// The files a run that sets g live writes below the tree, in order, with
// the publication's own copies (those not there yet) after the record.
std::vector<std::string> files_written(const Tree& tree, const GoingLive& g, const std::vector<std::string>& copies);

// After a run failed or was interrupted on its way: the tree back as it
// was (what cannot be put back now, the next run puts back first).
void put_back_after_failure(const Tree& tree) noexcept;

// Sets g live. copies, between the record and the stable names, moves the
// publication's own copies in (nothing for `live`, whose copies are
// there). Until the manifest moves in, a failure or an interrupt puts the
// tree back as it was (a kill leaves that to the next run), and rethrows.
// Then prunes (see prune). report hears of every file written and pruned.
void go_live(const Tree& tree, const GoingLive& g, const std::function<void()>& copies, Report& report);

// What next names and after no longer does goes (the files first, then the
// record after that no longer names them: a cut between leaves a record
// naming a file that is gone, never a file that nothing names), and the
// names of a system dropped. What cannot go now goes at the next run; a
// failure here is said on standard error, never thrown: the publication
// stands.
void prune(const Tree& tree, const Record& next, const Record& after, Report& report);

// The files and bytes next names that after does not, as prune would remove
// them now.
std::vector<std::string> prunable(const Tree& tree, const Record& next, const Record& after, std::uint64_t& bytes);

// The bytes of the copies record's publications name that the tree holds,
// each file once (a name every launcher knows is a second link to one).
std::uint64_t bytes_held(const Tree& tree, const Record& record);

}  // namespace quellvar::publish
