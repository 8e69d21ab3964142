#include "zip/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <stdexcept>
#include <vector>

#include "platform/sha256.h"
#include "zip/chunks.h"
#include "zip/lanes.h"
#include "zip/members.h"

namespace quellvar::archive {

namespace {

// Written low byte first by put32, so 0x04034b50 becomes the bytes 50 4B 03 04, "PK" and two
// numbers.
constexpr std::uint32_t kLocalSignature = 0x04034b50, kCentralSignature = 0x02014b50,
                        kEndSignature = 0x06054b50, kEnd64Signature = 0x06064b50,
                        kLocator64Signature = 0x07064b50;
// In a 32-bit field this value means that the real one stands in the zip64 data. A size of exactly
// 0xffffffff therefore needs zip64 too, which is why the tests use >=.
constexpr std::uint64_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;
// 1980-01-01 00:00, the first moment MS-DOS dates can say.
constexpr std::uint16_t kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;
// What a big member's first bytes are deflated to decide how it is kept;
// the whole is checked as the rest goes by.
constexpr std::size_t kProbeBytes = 1 << 20;
// Also the piece in which store_or_deflate feeds BlockDeflater. As it equals kDeflateBlock, blocks
// are cut at the same offsets whatever the batch size, and the output does not depend on the
// number of cores.
constexpr std::size_t kBlock = 1 << 20;

void put16(std::string& out, std::uint64_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xffff);
    put16(out, (v >> 16) & 0xffff);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, v & kMax32);
    put32(out, v >> 32);
}

// Names that are not plain ASCII are flagged as UTF-8, which they are.
std::uint16_t flags_of(const std::string& name) {
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? 0 : 1 << 11;
}

// Raw deflate (no zlib wrapper), as ZIP keeps it, at zlib's default level.
class Deflater {
public:
    // The negative window bits ask zlib for raw deflate with a 32 KiB window.
    Deflater() {
        if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("cannot start deflate");
    }
    ~Deflater() { deflateEnd(&z_); }
    // zlib's inner state points back at its z_stream and is freed by deflateEnd, so a copy would
    // share it and free it twice.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Deflates len bytes (the last ones when last), handing on what comes out.
    void feed(const unsigned char* data, std::size_t len, bool last,
              const std::function<void(const unsigned char*, std::size_t)>& out) {
        unsigned char buffer[64 << 10];
        z_.next_in = const_cast<unsigned char*>(data);
        z_.avail_in = static_cast<uInt>(len);
        int status = Z_OK;
        do {
            z_.next_out = buffer;
            z_.avail_out = sizeof buffer;
            status = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
            // Z_BUF_ERROR is let through: it only says that a call had nothing left to do, as when
            // the output before it filled the buffer exactly.
            if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            const std::size_t made = sizeof buffer - z_.avail_out;
            if (made) out(buffer, made);
        } while (z_.avail_out == 0 || (last && status != Z_STREAM_END));
    }

private:
    z_stream z_{};
};

// One big member deflated in independent blocks on every core, as pigz
// makes its streams: each block primed with the 32 KiB before it and ended
// on a byte boundary (a sync flush), the last one finished. Together they
// are one deflate stream, the same bytes whatever the number of threads.
class BlockDeflater {
public:
    // hardware_concurrency() may return 0 when the count is unknown, hence the max. With 8 cores a
    // batch is 16 blocks, so about 16 MiB gather before run() starts.
    explicit BlockDeflater(std::function<void(const unsigned char*, std::size_t)> out)
        : out_(std::move(out)), batch_(2 * std::max(1u, std::thread::hardware_concurrency())) {}

    // The member's next bytes; last: they end it.
    void feed(const unsigned char* data, std::size_t len, bool last) {
        // The bytes are copied, so the caller may reuse its buffer at once. The call with last
        // must leave at least one byte past the dictionary, because only a block can carry the end
        // of the stream.
        data_.append(reinterpret_cast<const char*>(data), len);
        if (last || data_.size() - dict_ >= kDeflateBlock * batch_) run(last);
    }

private:
    static constexpr std::size_t kDeflateBlock = 1 << 20, kWindow = 32 << 10;

    // Shares no state with other blocks, so many can run at once; the views must stay valid until
    // it returns.
    static std::string deflate_block(std::string_view dict, std::string_view block, bool last) {
        z_stream z{};
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("cannot start deflate");
        // The bound is for a stream finished in one go; the 64 bytes leave room for the flush
        // marker, and the loop grows the string if that is still too little.
        std::string out(deflateBound(&z, block.size()) + 64, '\0');
        // Lets matches reach back into the block before. A reader has those bytes in its window by
        // the time it gets here, so the joined stream decodes.
        if (!dict.empty())
            deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        z.avail_in = static_cast<uInt>(block.size());
        std::size_t made = 0;
        for (;;) {
            z.next_out = reinterpret_cast<Bytef*>(out.data() + made);
            z.avail_out = static_cast<uInt>(out.size() - made);
            // A sync flush ends on a byte boundary without marking the end of the stream, so the
            // next block's output can simply be appended. Only the last block is finished.
            const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
            made = out.size() - z.avail_out;
            if (status == Z_STREAM_ERROR) {
                deflateEnd(&z);
                throw std::runtime_error("deflate failed");
            }
            // Used-up input is not enough for a flushed block: with a full buffer, zlib may still
            // hold output. Space left over shows that the flush is complete.
            if (last ? status == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
            // Keeps the bytes made so far. next_out is worked out anew on each round because the
            // string may have moved.
            out.resize(out.size() * 2);
        }
        deflateEnd(&z);
        out.resize(made);
        return out;
    }

    // Deflates what is held past the dictionary, in blocks, at once.
    void run(bool last) {
        std::vector<std::future<std::string>> blocks;
        for (std::size_t at = dict_; at < data_.size(); at += kDeflateBlock) {
            const std::size_t len = std::min(kDeflateBlock, data_.size() - at);
            // The very first block has an empty dictionary. A block at 1 MiB is primed from 1 MiB
            // - 32 KiB, with bytes that another thread may be deflating at the same time; both
            // only read them.
            const std::size_t from = at >= kWindow ? at - kWindow : 0;
            const std::string_view dict(data_.data() + from, at - from), block(data_.data() + at, len);
            // The tasks hold views into data_, which must not change until all are done. That
            // holds on an exception too, as the futures from std::async wait in their destructors.
            blocks.push_back(std::async(std::launch::async, deflate_block, dict, block, last && at + len == data_.size()));
        }
        // Collected in the order they were started, not the order they finish, since the output
        // has to follow the input. get() also passes on what a task threw.
        for (auto& b : blocks) {
            const std::string packed = b.get();
            out_(reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
        }
        // The next blocks are primed with the last 32 KiB.
        const std::size_t keep = std::min(kWindow, data_.size());
        // Done only after the last get(), when no task reads data_ any more. dict_ then marks the
        // kept bytes as already deflated.
        data_.erase(0, data_.size() - keep);
        dict_ = keep;
    }

    std::function<void(const unsigned char*, std::size_t)> out_;
    std::size_t batch_;
    std::string data_;      // the dictionary, then what waits to be deflated
    std::size_t dict_ = 0;  // how much of data_ is the dictionary
};

// An empty member never saves enough and so is stored. Were kStoreBelow 0.05, 100 bytes would have
// to pack to fewer than 95.
bool saves_enough(std::uint64_t packed, std::uint64_t size) {
    return size > 0 && static_cast<double>(packed) < static_cast<double>(size) * (1.0 - kStoreBelow);
}

// read_at may return less than was asked for, so it is repeated until len bytes are there; 0 means
// that the file ended early. The result is therefore always len.
std::size_t read_exactly(platform::ReadOnlyFile& file, const std::string& source, std::uint64_t at,
                         unsigned char* into, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        const std::size_t n = file.read_at(at + got, into + got, len - got);
        if (n == 0) throw std::runtime_error(source + " became shorter while it was read");
        got += n;
    }
    return got;
}

// The local header as it stands once the member is written; begin() writes
// one of the same length first.
std::string local_header(const Listed& m, bool zip64) {
    // The length depends only on the name and zip64, never on the sizes or checksums. end() relies
    // on this to overwrite the header in place, so it must get the same zip64 that begin() chose.
    std::string h;
    put32(h, kLocalSignature);
    put16(h, zip64 ? 45 : 20);
    put16(h, flags_of(m.name));
    put16(h, m.method);
    put16(h, kDosTime);
    put16(h, kDosDate);
    put32(h, m.crc);
    put32(h, zip64 ? kMax32 : m.comp_size);
    put32(h, zip64 ? kMax32 : m.size);
    put16(h, m.name.size());
    // The zip64 field takes 20 bytes: 2 of id, 2 of length and two 8-byte sizes, the unpacked one
    // first.
    put16(h, zip64 ? 20 : 0);
    h += m.name;
    if (zip64) {
        put16(h, 1);
        put16(h, 16);
        put64(h, m.size);
        put64(h, m.comp_size);
    }
    return h;
}

}  // namespace

Writer::Writer(const std::string& path) : path_(path), out_(platform::native_path(path)) {}

Writer::~Writer() = default;

// store_or_deflate, add_copied and end() share this block, so its contents do not outlast a call
// to another of them.
std::vector<unsigned char>& Writer::buffer() {
    // One block for every member: a fresh one each would cost the system a
    // megabyte of page faults per member.
    if (buffer_.size() != kBlock) buffer_.resize(kBlock);
    return buffer_;
}

void Writer::write(const void* data, std::size_t len) {
    out_.write(data, len);
    at_ += len;
}

// The reference returned points into listing_.members and holds only until the next begin(), which
// may move the vector.
Listed& Writer::begin(const std::string& name, bool folder, std::optional<unsigned> unix, std::uint64_t size) {
    Listed m;
    m.name = name;
    m.raw_name = name;
    m.header = at_;
    m.size = size;
    m.folder = folder;
    // Keeps the permission bits and sets the type anew: 0755 becomes 0100755 for a file, and a
    // link's 0120777 becomes 0100777, a plain file.
    if (unix) m.unix = (*unix & 07777) | (folder ? kUnixFolder : 0100000u);
    // Has to be settled before the data is written, since the header cannot grow afterwards. The
    // unpacked size decides, as the packed one is not known yet.
    const bool zip64 = size >= kMax32;
    const std::string header = local_header(m, zip64);
    write(header.data(), header.size());
    m.data = at_;
    listing_.members.push_back(std::move(m));
    // Runs parallel to listing_.members; finish() looks it up by the same index.
    zip64_.push_back(zip64);
    return listing_.members.back();
}

void Writer::end(Listed& m, bool zip64, std::string_view data) {
    m.comp_size = at_ - *m.data;
    const std::string header = local_header(m, zip64);
    out_.write_at(m.header, header.data(), header.size());
    // The member is final now: its header and data join the archive's hash,
    // in order, on the hash's own thread; data not at hand is read back
    // there, fresh in the system's cache.
    hash_.bytes(header);
    if (data.size() == m.comp_size) {
        hash_.bytes(std::string(data));
        return;
    }
    if (!back_) back_ = std::make_shared<platform::ReadOnlyFile>(path_);
    hash_.region(back_, *m.data, m.comp_size);
}

void Writer::add_folder(const std::string& name, std::optional<unsigned> unix) {
    Listed& m = begin(name, true, unix, 0);
    m.crc = 0;
    // The hash of no bytes at all, so that a folder has a value like any other member.
    m.sha256 = crypto::Sha256().hex();
    end(m, false);
}

// Uses nothing of a Writer; the result is handed to add_prepared separately. Size, CRC and SHA-256
// are those of the unpacked bytes, whichever way the data is kept.
Prepared prepare(std::string bytes) {
    Prepared p;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    p.size = bytes.size();
    p.crc = static_cast<std::uint32_t>(crc32_z(0, data, bytes.size()));
    crypto::Sha256 sha;
    sha.update(data, bytes.size());
    p.sha256 = sha.hex();
    std::string packed;
    if (!bytes.empty()) {
        Deflater d;
        d.feed(data, bytes.size(), true, [&](const unsigned char* q, std::size_t n) {
            packed.append(reinterpret_cast<const char*>(q), n);
        });
    }
    if (saves_enough(packed.size(), bytes.size())) {
        p.method = 8;
        p.data = std::move(packed);
    } else {
        p.method = 0;
        // Only stored members are cut into chunks, since only their bytes stand in the archive as
        // they are. For a deflated one p.chunks stays empty.
        if (bytes.size() >= chunks::kChunkedFrom) {
            chunks::Chunker chunker([&](std::uint64_t, chunks::Chunk c) { p.chunks.push_back(std::move(c)); });
            chunker.feed(data, bytes.size());
            chunker.finish();
        }
        // Must come after the chunker has run, because data points into bytes.
        p.data = std::move(bytes);
    }
    return p;
}

Prepared prepare_file(const std::string& source) {
    platform::ReadOnlyFile file(source);
    const std::uint64_t size = file.size();
    if (size > kPreparedMost) throw std::runtime_error(source + " is too big to be prepared in memory");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    read_exactly(file, source, 0, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    unsigned char more;
    // A byte found at the old end means that the file has grown, and what was read may be only
    // part of it.
    if (file.read_at(size, &more, 1) != 0) throw std::runtime_error(source + " grew while it was read");
    return prepare(std::move(bytes));
}

void Writer::add_prepared(const std::string& name, std::optional<unsigned> unix, const Prepared& p) {
    Listed& m = begin(name, false, unix, p.size);
    write(p.data.data(), p.data.size());
    m.method = p.method;
    m.crc = p.crc;
    m.sha256 = p.sha256;
    m.chunks = p.chunks;
    // With the data at hand, end() hashes it from memory instead of reading the archive back.
    end(m, zip64_.back(), p.data);
}

void Writer::add_bytes(const std::string& name, std::string_view bytes, std::optional<unsigned> unix) {
    add_prepared(name, unix, prepare(std::string(bytes)));
}

// Writes the member's data from file, deflated or stored, and fills in what
// it found. False when it deflated and deflate saved too little: the caller
// rewinds and stores it.
bool Writer::store_or_deflate(Listed& m, const std::string& source, platform::ReadOnlyFile& file, bool deflate,
                              std::string_view head) {
    crypto::Sha256 sha;
    uLong crc = crc32_z(0, nullptr, 0);
    const auto sink = [&](const unsigned char* p, std::size_t n) { write(p, n); };
    std::optional<BlockDeflater> deflater;
    std::optional<chunks::Chunker> chunker;
    m.chunks.clear();
    if (deflate) deflater.emplace(sink);
    else if (m.size >= chunks::kChunkedFrom)
        chunker.emplace([&](std::uint64_t, chunks::Chunk c) { m.chunks.push_back(std::move(c)); });
    // The CRC-32, the SHA-256 and the chunks are made side by side, each on
    // a thread of its own, while this one reads the next block and writes
    // (or deflates, on every core) this one.
    std::vector<Lanes::Pass> passes{
        [&](const unsigned char* p, std::size_t n) { crc = crc32_z(crc, p, n); },
        [&](const unsigned char* p, std::size_t n) { sha.update(p, n); }};
    if (chunker) passes.emplace_back([&](const unsigned char* p, std::size_t n) { chunker->feed(p, n); });
    Lanes lanes(std::move(passes));
    std::vector<unsigned char>& first = buffer();
    std::vector<unsigned char> second(kBlock);
    unsigned char* blocks[] = {first.data(), second.data()};
    int turn = 0;
    for (std::uint64_t done = 0; done < m.size; turn ^= 1) {
        unsigned char* block = blocks[turn];
        // The first bytes were read already, to decide.
        const std::size_t n =
            done < head.size()
                ? (std::copy_n(head.data() + done, std::min<std::size_t>(kBlock, head.size() - done), block),
                   std::min<std::size_t>(kBlock, head.size() - done))
                : read_exactly(file, source, done, block,
                               static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, m.size - done)));
        lanes.feed(block, n);
        done += n;
        if (deflater) {
            deflater->feed(block, n, done == m.size);
        } else {
            write(block, n);
        }
    }
    lanes.finish();
    unsigned char more;
    if (file.read_at(m.size, &more, 1) != 0) throw std::runtime_error(source + " grew while it was read");
    if (chunker) chunker->finish();
    m.crc = static_cast<std::uint32_t>(crc);
    m.sha256 = sha.hex();
    m.method = deflate ? 8 : 0;
    return !deflate || saves_enough(at_ - *m.data, m.size);
}

void Writer::add_file(const std::string& name, const std::string& source, std::optional<unsigned> unix) {
    platform::ReadOnlyFile file(source);
    const std::uint64_t size = file.size();
    // A small file is deflated once, in memory, and kept as it came out
    // better; a big one is deflated as its first bytes promise, and stored
    // after all where the whole saves too little.
    if (size <= kPreparedMost) {
        add_prepared(name, unix, prepare_file(source));
        return;
    }
    std::string head(kProbeBytes, '\0');
    // Asks for the full 1 MiB and throws if the file is shorter, so kPreparedMost must not be set
    // below kProbeBytes.
    read_exactly(file, source, 0, reinterpret_cast<unsigned char*>(head.data()), head.size());
    std::uint64_t packed = 0;
    {
        // Only the size of the output counts here; the packed bytes are dropped.
        Deflater probe;
        probe.feed(reinterpret_cast<const unsigned char*>(head.data()), head.size(), true,
                   [&](const unsigned char*, std::size_t n) { packed += n; });
    }
    Listed& m = begin(name, false, unix, size);
    if (!store_or_deflate(m, source, file, saves_enough(packed, kProbeBytes), head)) {
        // Both the file and at_ go back to where the data starts, leaving the header in place. The
        // archive's hash needs no undoing, because it takes in a member only in end().
        out_.rewind_to(*m.data);
        at_ = *m.data;
        // Reads the source from the start again and works out the checksums, and any chunks, anew
        // from this second pass.
        store_or_deflate(m, source, file, false, head);
    }
    end(m, zip64_.back());
}

bool Writer::add_copied(const std::string& name, std::optional<unsigned> unix, const Listed& earlier,
                        const std::function<void(unsigned char*, std::size_t)>& read) {
    Listed& m = begin(name, false, unix, earlier.size);
    // A stored member's bytes are its own: held to its CRC-32 as they pass,
    // a big one's on a thread of its own while this one reads the next
    // block and writes this one.
    const bool stored = earlier.method == 0;
    uLong crc = crc32_z(0, nullptr, 0);
    const auto check = [&](const unsigned char* p, std::size_t n) { crc = crc32_z(crc, p, n); };
    std::optional<Lanes> lanes;
    std::vector<unsigned char> second;
    if (stored && earlier.comp_size > kBlock) {
        lanes.emplace(std::vector<Lanes::Pass>{check});
        second.resize(kBlock);
    }
    unsigned char* blocks[] = {buffer().data(), second.data()};
    for (std::uint64_t done = 0, turn = 0; done < earlier.comp_size; turn ^= lanes ? 1 : 0) {
        unsigned char* block = blocks[turn];
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, earlier.comp_size - done));
        read(block, n);
        if (lanes) lanes->feed(block, n);
        else if (stored) check(block, n);
        write(block, n);
        done += n;
    }
    if (lanes) lanes->finish();
    m.method = earlier.method;
    m.crc = earlier.crc;
    m.sha256 = earlier.sha256;
    m.chunks = earlier.chunks;
    end(m, zip64_.back());
    return !stored || crc == earlier.crc;
}

Listing Writer::finish() {
    const std::uint64_t directory = at_;
    std::string entries;
    for (std::size_t i = 0; i < listing_.members.size(); ++i) {
        const Listed& m = listing_.members[i];
        std::string extra;
        if (m.size >= kMax32) put64(extra, m.size);
        if (m.comp_size >= kMax32) put64(extra, m.comp_size);
        if (m.header >= kMax32) put64(extra, m.header);
        const bool zip64 = !extra.empty() || zip64_[i];
        std::string e;
        put32(e, kCentralSignature);
        put16(e, (m.unix ? 3 << 8 : 0) | (zip64 ? 45 : 20));
        put16(e, zip64 ? 45 : 20);
        put16(e, flags_of(m.name));
        put16(e, m.method);
        put16(e, kDosTime);
        put16(e, kDosDate);
        put32(e, m.crc);
        put32(e, std::min(m.comp_size, kMax32));
        put32(e, std::min(m.size, kMax32));
        put16(e, m.name.size());
        put16(e, extra.empty() ? 0 : extra.size() + 4);
        put16(e, 0);  // comment
        put16(e, 0);  // disk
        put16(e, 0);  // internal attributes
        put32(e, (std::uint64_t{m.unix.value_or(0)} << 16) | (m.folder ? 0x10 : 0));
        put32(e, std::min(m.header, kMax32));
        e += m.name;
        if (!extra.empty()) {
            put16(e, 1);
            put16(e, extra.size());
            e += extra;
        }
        write(e.data(), e.size());
        entries += e;
    }
    hash_.bytes(std::move(entries));
    const std::uint64_t size = at_ - directory, count = listing_.members.size();
    std::string tail;
    if (count >= kMax16 || size >= kMax32 || directory >= kMax32) {
        const std::uint64_t end64 = at_;
        put32(tail, kEnd64Signature);
        put64(tail, 44);
        put16(tail, 45);
        put16(tail, 45);
        put32(tail, 0);
        put32(tail, 0);
        put64(tail, count);
        put64(tail, count);
        put64(tail, size);
        put64(tail, directory);
        put32(tail, kLocator64Signature);
        put32(tail, 0);
        put64(tail, end64);
        put32(tail, 1);
    }
    put32(tail, kEndSignature);
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, std::min<std::uint64_t>(count, kMax16));
    put16(tail, std::min<std::uint64_t>(count, kMax16));
    put32(tail, std::min(size, kMax32));
    put32(tail, std::min(directory, kMax32));
    put16(tail, 0);
    write(tail.data(), tail.size());
    hash_.bytes(tail);
    out_.finish(0644);
    sha256_ = hash_.hex();
    back_.reset();
    listing_.data_end = directory;
    return std::move(listing_);
}

}  // namespace quellvar::archive
