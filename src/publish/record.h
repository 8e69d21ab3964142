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

namespace quellvar::publish {

// Where the record lies below the tree: beside the manifest, under a name
// no launcher asks for (the site answers 404 for it).
inline constexpr const char* kRecordPath = "api/launcher/publications.json";

// The format this publisher writes and reads; a record of a later one is
// refused rather than rewritten without what it holds.
inline constexpr int kRecordFormat = 1;

struct Publication {
    long long serial = 0;  // 0: copies found in a tree from before the record
    std::string version;
    std::string published;           // when, UTC, RFC 3339
    std::vector<std::string> files;  // below the tree, "/" between parts: its copies named by content
};

struct Record {
    std::vector<Publication> publications;  // oldest first; the live one last
    // The live publication's files under the names every launcher knows.
    std::vector<std::string> stable;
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

// What a tree keeps of record: the last keep publications, every one
// published within keep_for_days of now, and the live one (the last).
Record kept(const Record& record, int keep, double keep_for_days);

// Every file the record names, its publications' and its stable names.
std::vector<std::string> named_files(const Record& record);

}  // namespace quellvar::publish
