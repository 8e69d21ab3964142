/*
 * Cuts a byte stream into chunks where its own content says so, and hashes each one. Files are
 * read in pieces into a Chunker, whose Cutter finds the ends while the Chunker hashes the bytes up
 * to them. Both carry their state from one feed to the next, so the cuts do not depend on how the
 * stream was split. finish must follow the last feed, or the final chunk is lost.
 */
#include "zip/chunks.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "platform/sha256.h"

namespace quellvar::chunks {

namespace {

// The rolling hash's table, the same 256 numbers for every cutter: the first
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
            // Byte 7 goes in first and byte 0 last, which leaves byte 0 lowest: little-endian on
            // any machine.
            for (int b = 7; b >= 0; --b) v = (v << 8) | std::stoul(hex.substr(2 * b, 2), nullptr, 16);
            t[i] = v;
        }
        return t;
    }();
    return table;
}

// The top 16 of 64 bits. Each step shifts the hash by one, so a byte has no effect after 64 more,
// and cuts fall back in step after an insertion.
constexpr std::uint64_t kMask = ((std::uint64_t{1} << kGearBits) - 1) << (64 - kGearBits);

}  // namespace

void Cutter::feed(const unsigned char* data, std::size_t len, const std::function<void(std::uint32_t)>& cut) {
    const auto& table = gear();
    std::size_t i = 0;
    while (i < len) {
        // The first kMin bytes of a chunk never end it: no hash over them.
        if (pos_ < kMin) {
            const std::size_t skip = std::min<std::size_t>(kMin - pos_, len - i);
            pos_ += static_cast<std::uint32_t>(skip);
            i += skip;
            continue;
        }
        std::uint64_t hash = hash_;
        std::uint32_t pos = pos_;
        // Stops at the end of the piece or at kMax, whichever is nearer; pos is below kMax here
        // because reaching it resets pos_.
        const std::size_t end = i + std::min<std::size_t>(kMax - pos, len - i);
        bool found = false;
        while (i < end) {
            hash = (hash << 1) + table[data[i++]];
            ++pos;
            if ((hash & kMask) == 0) {
                found = true;
                break;
            }
        }
        if (found || pos == kMax) {
            cut(pos);
            pos_ = 0;
            hash_ = 0;
        } else {
            pos_ = pos;
            hash_ = hash;
        }
    }
}

void Cutter::finish(const std::function<void(std::uint32_t)>& cut) {
    if (pos_ > 0) cut(pos_);
    pos_ = 0;
    hash_ = 0;
}

std::vector<Chunk> of_file(const std::string& path) {
    std::vector<Chunk> out;
    each_of_file(path, [&](std::uint64_t, Chunk c) { out.push_back(std::move(c)); });
    return out;
}

void Chunker::cut(std::uint32_t length) {
    Chunk c;
    c.length = length;
    c.hash = sha_.hex().substr(0, 32);
    take_(start_, std::move(c));
    start_ += length;
    sha_ = crypto::Sha256();
    done_ = 0;
}

void Chunker::feed(const unsigned char* data, std::size_t len) {
    // Hash each piece up to each cut as the cutter finds it.
    std::size_t from = 0;
    cutter_.feed(data, len, [&](std::uint32_t length) {
        // length counts from the chunk's start, which may lie in an earlier piece: with 10000
        // bytes already hashed, a cut at 25000 takes 15000 from this one.
        const std::size_t now = length - done_;
        sha_.update(data + from, now);
        from += now;
        cut(length);
    });
    sha_.update(data + from, len - from);
    done_ += static_cast<std::uint32_t>(len - from);
}

void Chunker::finish() {
    // feed has already hashed the tail, so only the cut remains; an empty stream gives none.
    cutter_.finish([&](std::uint32_t length) { cut(length); });
}

void each_of_file(const std::string& path, const std::function<void(std::uint64_t, Chunk)>& take) {
    platform::ReadOnlyFile file(path);
    std::vector<unsigned char> buffer(1 << 20);
    Chunker chunker(take);
    for (std::uint64_t at = 0;;) {
        const std::size_t n = file.read_at(at, buffer.data(), buffer.size());
        if (n == 0) break;
        chunker.feed(buffer.data(), n);
        at += n;
    }
    chunker.finish();
}

}  // namespace quellvar::chunks
