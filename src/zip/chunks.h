// Content-defined chunks of a big stored member, as the publisher cuts them
// and the launcher cuts the files it holds: a cut where the top kGearBits bits of a gear hash over the bytes
// since kMin are zero, or at kMax. An insertion moves the cuts of a chunk or
// two; every other chunk keeps its bytes, its length and its hash, so a
// changed pack is patched by the chunks that changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sha256.h"

namespace quellvar::chunks {

inline constexpr std::uint32_t kMin = 16 << 10;
inline constexpr std::uint32_t kMax = 256 << 10;
inline constexpr int kGearBits = 16;
// Stored members from this size on are chunked.
inline constexpr std::uint64_t kChunkedFrom = 4 << 20;

struct Chunk {
    std::uint32_t length = 0;
    std::string hash;  // the first 16 bytes of its SHA-256, 32 lowercase hex digits
    bool operator==(const Chunk&) const = default;
};

// Cuts a stream given in pieces.
class Cutter {
public:
    // Feeds the next bytes; cut(length) is called for each chunk that ends
    // in them.
    void feed(const unsigned char* data, std::size_t len, const std::function<void(std::uint32_t)>& cut);
    // The stream has ended: the last chunk, if any bytes are left.
    void finish(const std::function<void(std::uint32_t)>& cut);

private:
    std::uint32_t pos_ = 0;  // bytes of the current chunk so far
    std::uint64_t hash_ = 0;
};

// Cuts a stream given in pieces and hashes each chunk: the one way both
// sides make chunks.
class Chunker {
public:
    // take gets each chunk, with its offset in the stream, as soon as it is
    // cut.
    explicit Chunker(std::function<void(std::uint64_t, Chunk)> take) : take_(std::move(take)) {}
    void feed(const unsigned char* data, std::size_t len);
    // The stream has ended: its last chunk.
    void finish();

private:
    void cut(std::uint32_t length);
    std::function<void(std::uint64_t, Chunk)> take_;
    Cutter cutter_;
    crypto::Sha256 sha_;
    std::uint64_t start_ = 0;  // of the current chunk
    std::uint32_t done_ = 0;   // bytes of the current chunk already hashed
};

// The chunks of the file at path, with their hashes. Throws naming it.
std::vector<Chunk> of_file(const std::string& path);
// The same, each handed to take with its offset as soon as it is cut.
void each_of_file(const std::string& path, const std::function<void(std::uint64_t, Chunk)>& take);

}  // namespace quellvar::chunks
