// The publication record: the publisher's own small file in the tree it
// publishes into, listing every publication the tree keeps and the files
// each names, and the files under the names every launcher knows. What a
// tree keeps is decided from it alone (never from file times), and a file
// of the publisher's that neither it nor a kept publication names is one
// a cut run left, and goes. One reader and one writer, of a versioned
// format.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quellvar::publish {

// Where the record lies below the tree: beside the manifest, under a name
// no launcher asks for (the site answers 404 for it).
inline constexpr const char* kRecordPath = "api/launcher/publications.json";

// The format this publisher writes and reads; a record of a later one is
// refused rather than rewritten without what it holds.
// (Format 1 knew no staged builds, and kept no manifest to set live again.)
inline constexpr int kRecordFormat = 2;

struct Publication {
    // The serial it went live under, the last time; 0 for a staged build
    // that never went live, and for copies found in a tree from before
    // the record.
    long long serial = 0;
    std::string version;
    std::string published;           // when, UTC, RFC 3339
    std::vector<std::string> files;  // below the tree, "/" between parts: its copies named by content
    // Written whole but never set live by its own run: it waits for `live`.
    bool staged = false;
    // When it stopped being live (RFC 3339); "" while it is live, and for
    // one that never was.
    std::string left_live;
    // The manifest's "data" it goes live with, serial and expiry aside;
    // null where the record does not have it (a publication of format 1),
    // which then cannot be set live again.
    nlohmann::ordered_json data;
    // The expiry it was published with, in days from the moment it goes live.
    std::optional<double> expires_in_days;
};

struct Record {
    // Oldest first: staged builds where they were staged, the others in the
    // order they went live, the live one the last that is not staged.
    std::vector<Publication> publications;
    // The live publication's files under the names every launcher knows.
    std::vector<std::string> stable;

    // The live publication, if the record has one.
    const Publication* live() const;
};

// A record written by a publisher of a later format.
struct LaterRecord : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The record text holds. Throws LaterRecord for a later format, and
// std::runtime_error for text that is not a record, or one that names a
// file the publisher never writes (a path out of the tree, say).
Record read_record(const std::string& text);

// The record as its file holds it.
std::string record_text(const Record& record);

// A moment as UTC text, RFC 3339, to the second ("2027-01-31T12:00:00Z").
std::string utc_text(std::chrono::system_clock::time_point when);

// What a tree keeps of record: the live publication, every staged one, and
// of those that were live the last keep (the live one counted among them)
// and every one that stopped being live within keep_for_days of now.
Record kept(const Record& record, int keep, double keep_for_days);

// Every file the record names, its publications' and its stable names.
std::vector<std::string> named_files(const Record& record);

}  // namespace quellvar::publish
