// A ZIP archive written from its start to its end, as every reader takes
// it: each member's local header holds its method, sizes and CRC-32 (no data
// descriptors, so that the launcher can unpack it as it arrives), ZIP64
// fields only where a number needs them, and nothing that changes from one
// run to the next (every member dated 1980-01-01), so that one tree makes
// one archive, byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "zip/chunks.h"
#include "zip/directory.h"
#include "zip/hash_behind.h"

namespace quellvar::archive {

// A member that deflate shrinks by less than this share is stored: engine
// packs come compressed already, and a stored member keeps its bytes as they
// are, so that a launcher can patch it by chunks.
inline constexpr double kStoreBelow = 0.02;

// A file of up to this size is read and compressed whole in memory, on any
// thread, before it is written; a bigger one is streamed by the writer.
inline constexpr std::uint64_t kPreparedMost = 8 << 20;

// A member's data made ready to be written: deflated or stored as deflate
// earns, with its CRC-32, SHA-256 and, stored from chunks::kChunkedFrom
// on, its chunks.
struct Prepared {
    std::uint64_t size = 0;
    unsigned method = 0;
    std::uint32_t crc = 0;
    std::string sha256;
    std::vector<chunks::Chunk> chunks;
    std::string data;  // as it goes into the archive
};

// Thread-safe, so that members are made ready on every core.
Prepared prepare(std::string bytes);
// The file at source, read once. Throws naming it when it cannot be read,
// changes meanwhile, or is over kPreparedMost.
Prepared prepare_file(const std::string& source);

class Writer {
public:
    // A new archive at path, whatever stood there. Throws naming it.
    explicit Writer(const std::string& path);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A folder; name ends in "/". unix: its permission bits where the build
    // has Unix modes.
    void add_folder(const std::string& name, std::optional<unsigned> unix);
    // A file made ready by prepare().
    void add_prepared(const std::string& name, std::optional<unsigned> unix, const Prepared& prepared);
    // A file of these bytes.
    void add_bytes(const std::string& name, std::string_view bytes, std::optional<unsigned> unix);
    // A file with the content of source, read once where it is deflated or
    // stored as its first MiB promises (and read again, stored, where the
    // whole deflated saves too little after all). A stored member of
    // chunks::kChunkedFrom bytes or more is cut into chunks on the way.
    // Throws naming source when it cannot be read or changes meanwhile.
    void add_file(const std::string& name, const std::string& source, std::optional<unsigned> unix);

    // A member whose compressed bytes are an earlier archive's, taken as
    // they are: its method, sizes, CRC-32, SHA-256 and chunks are those of
    // earlier. read(into, len) gives the next len of those bytes. Returns
    // false where earlier is stored and its bytes do not have its CRC-32
    // (the member is written all the same: the archive is not what was
    // meant, and is for the caller to drop).
    bool add_copied(const std::string& name, std::optional<unsigned> unix, const Listed& earlier,
                    const std::function<void(unsigned char*, std::size_t)>& read);

    // Writes the central directory and the end records and closes the file.
    // Returns every member as an index lists it (where its header and data
    // lie, its sizes, CRC-32, SHA-256 and chunks), where the directory
    // starts.
    Listing finish();
    // The whole archive's SHA-256, made as it was written, once finished.
    const std::string& sha256() const { return sha256_; }

private:
    void write(const void* data, std::size_t len);
    Listed& begin(const std::string& name, bool folder, std::optional<unsigned> unix, std::uint64_t size);
    void end(Listed& m, bool zip64, std::string_view data = {});
    bool store_or_deflate(Listed& m, const std::string& source, platform::ReadOnlyFile& file, bool deflate,
                          std::string_view head);

    std::string path_;
    platform::OutputFile out_;
    std::uint64_t at_ = 0;  // where the next byte goes
    Listing listing_;
    std::vector<bool> zip64_;  // per member: its local header has a ZIP64 field
    HashBehind hash_;          // of the archive's final bytes so far
    std::shared_ptr<platform::ReadOnlyFile> back_;  // what was written, read back to be hashed
    std::string sha256_;
    std::vector<unsigned char> buffer_;
    std::vector<unsigned char>& buffer();
};

}  // namespace quellvar::archive
