// What the publication before this one left that this one takes again,
// so that a publication costs what changed: the earlier archive of a build,
// whose members' compressed bytes are copied as they are, and the record of
// each file as it stood when it was published, which vouches for a file
// that has not changed since without reading it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "zip/directory.h"
#include "zip/hash_behind.h"

namespace quellvar::publish {

// An earlier archive, read once from its start to its end as members are
// copied out of it in its own order, and held to the SHA-256 that the
// manifest published with it names.
class Earlier {
public:
    // The archive at path and its index at index_path, if both are there,
    // the index has the SHA-256 the manifest names (index_sha256) and
    // reads; nothing otherwise. The archive is held to sha256 as it is
    // read (whole()).
    static std::unique_ptr<Earlier> open(const std::string& path, const std::string& sha256,
                                         const std::string& index_path, const std::string& index_sha256);

    // Its member called name, when it lists one and it can still be copied
    // (it lies past what was read so far).
    const archive::Listed* member(const std::string& name) const;
    // Hands over m's compressed bytes, len at a time, reading what lies
    // before them on the way.
    void read(const archive::Listed& m, unsigned char* into, std::size_t len);
    // Reads the rest: true when the whole archive had the SHA-256 its
    // manifest named, so that what was copied from it is what was published.
    bool whole();

private:
    Earlier(const std::string& path, std::string sha256, archive::Listing listing);
    void skip_to(std::uint64_t offset);
    std::shared_ptr<platform::ReadOnlyFile> file_;
    std::string sha256_;
    archive::Listing listing_;
    std::map<std::string, std::size_t> by_name_;
    // Over every byte in order, on a thread of its own: what is copied as
    // it was read here, what lies between read there.
    archive::HashBehind hash_;
    std::uint64_t at_ = 0;
};

// A file of a build as it stood when it was published.
struct Seen {
    platform::Stamp stamp;
    std::string sha256;
};
using SeenFiles = std::map<std::string, Seen>;  // by member name

// The record kept at path (empty when there is none, or it cannot be read).
SeenFiles read_seen(const std::string& path) noexcept;
void write_seen(const std::string& path, const SeenFiles& seen);

}  // namespace quellvar::publish
