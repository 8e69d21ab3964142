/*
 * Splits a byte stream into chunks at places its own content picks, so an insertion shifts nearby
 * cuts while later ones can fall on the same bytes again. The cutter keeps its position and
 * rolling hash between calls, and reports each chunk's length through a callback. The file reader
 * feeds it buffer by buffer and runs a SHA-256 alongside, closed at each cut.
 */
#include "update/chunks.h"

#include <array>

#include "platform/platform.h"
#include "platform/sha256.h"

namespace quellvar::chunks {

namespace {

// The rolling hash's table, the same 256 numbers publish.py makes: the first
// 8 bytes, little-endian, of the SHA-256 of "quellvar gear " and the byte.
const std::array<std::uint64_t, 256>& gear() {
    static const std::array<std::uint64_t, 256> table = [] {
        std::array<std::uint64_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            crypto::Sha256 sha;
            const std::string seed = std::string("quellvar gear ") + static_cast<char>(i);
            sha.update(seed.data(), seed.size());
            const std::string hex = sha.hex();
            std::uint64_t v = 0;
            for (int b = 7; b >= 0; --b) v = (v << 8) | std::stoul(hex.substr(2 * b, 2), nullptr, 16);
            t[i] = v;
        }
        return t;
    }();
    return table;
}

// The top kGearBits bits, which the last 64 bytes influence; 4 bits would give 0xF000000000000000.
// kGearBits must stay within 1 to 63, or a shift is undefined.
constexpr std::uint64_t kMask = ((std::uint64_t{1} << kGearBits) - 1) << (64 - kGearBits);

}  // namespace

void Cutter::feed(const unsigned char* data, std::size_t len, const std::function<void(std::uint32_t)>& cut) {
    const auto& table = gear();
    for (std::size_t i = 0; i < len; ++i) {
        ++pos_;
        // The first kMin bytes skip the hash, so a cut here is at least kMin + 1 long.
        if (pos_ > kMin) {
            hash_ = (hash_ << 1) + table[data[i]];
            if ((hash_ & kMask) == 0 || pos_ == kMax) {
                cut(pos_);
                pos_ = 0;
                hash_ = 0;
            }
        }
    }
}

// The tail may be shorter than kMin; empty input yields no chunk.
void Cutter::finish(const std::function<void(std::uint32_t)>& cut) {
    if (pos_ > 0) cut(pos_);
    pos_ = 0;
    hash_ = 0;
}

std::vector<Chunk> of_file(const std::string& path) {
    platform::ReadOnlyFile file(path);
    std::vector<Chunk> out;
    std::vector<unsigned char> buffer(1 << 20);
    Cutter cutter;
    crypto::Sha256 sha;
    std::uint64_t at = 0;
    std::uint32_t done = 0;  // bytes of the current chunk already hashed
    const auto cut = [&](std::uint32_t length) {
        Chunk c;
        c.length = length;
        c.hash = sha.hex().substr(0, 32);
        out.push_back(std::move(c));
        sha = crypto::Sha256();
        done = 0;
    };
    for (;;) {
        const std::size_t n = file.read_at(at, buffer.data(), buffer.size());
        if (n == 0) break;
        // Hash each piece up to each cut as the cutter finds it.
        std::size_t from = 0;
        cutter.feed(buffer.data(), n, [&](std::uint32_t length) {
            // length counts from the chunk's start, perhaps buffers ago: with done 300 and length
            // 500, 200 bytes are new.
            const std::size_t take = length - done;
            sha.update(buffer.data() + from, take);
            from += take;
            cut(length);
        });
        sha.update(buffer.data() + from, n - from);
        done += static_cast<std::uint32_t>(n - from);
        at += n;
    }
    // The tail's bytes are already hashed.
    cutter.finish([&](std::uint32_t length) { cut(length); });
    return out;
}

}  // namespace quellvar::chunks
