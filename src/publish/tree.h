// The tree a publication goes into, as a static host serves it: its live
// manifest and the files that manifest names, put back in line with it
// after a cut run, and the scratch folder beside it (same file system,
// never inside what gets uploaded) where a publication makes everything
// before it moves in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/record.h"

namespace quellvar::publish {

// One file a manifest names: under the name every launcher knows, and its
// copy named by content, with the size and SHA-256 the manifest gives.
struct Named {
    std::string stable;  // below the tree, "/" between parts: "linux/drovle.zip"
    std::string copy;    // "linux/by-hash/<sha256>.zip"
    std::uint64_t size = 0;
    std::string sha256;
};

// The archives and indexes data (a manifest's "data") names, the game's and
// the launcher's own, for the systems a build is published for. An entry
// that is not of the publisher's form is passed over.
std::vector<Named> named_by(const nlohmann::json& data);

// Where, below the tree, the stable names and copies of one archive lie.
std::string archive_folder(bool launcher, const std::string& system);
std::string archive_name(bool launcher);

class Tree {
public:
    // The tree at out (where it leads, when out is a link), with its
    // scratch folder's place beside it.
    explicit Tree(const std::string& out);

    std::string out;      // absolute
    std::string scratch;  // beside out: out + ".publish-scratch"

    // rel ("/" between parts) below the tree, and below the scratch folder.
    std::string at(const std::string& rel) const;
    std::string in_scratch(const std::string& rel) const;

    // The file rel of the tree, if it is there.
    std::optional<std::string> read(const std::string& rel) const;

    // Puts the tree back in line with its own live manifest, after a run
    // that was cut or failed: a run cut between its first move and its
    // manifest's has the record and the signature it found put back (kept
    // aside by keep_aside), and a signature with no manifest beside it goes;
    // the scratch folder goes; each name every launcher knows holds what the
    // manifest names (taken again from its copy where it does not); the
    // record names the live publication and no publication that never went
    // live; a file of the publisher's that nothing names goes. Says what it
    // did, and what it could not, through say. Returns the record. Throws
    // LaterRecord where a later publisher's record is there, and what the
    // file system refuses.
    // Without tidy, it only undoes what a cut run of this publisher left
    // (what a tree that is in line never needs), before anything is checked:
    // a tree with no record that reads is left as it is. With tidy, a tree
    // from before the record gets one (the live build's files their copies,
    // and the copies found kept as one earlier publication), and what an
    // older publisher left half-written goes.
    Record recover(const std::function<void(const std::string&)>& say, bool tidy = true) const;

    // Where a publication writes its manifest in the scratch folder: a run
    // whose manifest is still there when it ends never went live.
    std::string manifest_in_scratch() const;
    // Before a publication's first move: the record and the signature as
    // they stand kept aside in the scratch folder, each a second link to the
    // file, so that a run cut or failed before its manifest moves in gets
    // them back as they were, time and all.
    void keep_aside() const;

    // Moves the file from (in the scratch folder) to rel, in one rename.
    void move_in(const std::string& from, const std::string& rel) const;
    // Writes text at rel: written whole in the scratch folder, then moved in.
    void put(const std::string& rel, const std::string& text) const;
    // Removes rel, then each folder its removal leaves empty below the tree.
    void remove(const std::string& rel) const noexcept;

private:
    // What keep_aside kept, back in place, where the run that kept it was
    // cut before its manifest moved in.
    void put_back() const;
};

}  // namespace quellvar::publish
