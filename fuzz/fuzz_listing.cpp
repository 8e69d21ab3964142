// What is read of an archive before any member: any bytes as the end and
// central directory of an archive of any size (the first 8 bytes say how
// much of it lies before the rest), as the index published beside it, and
// as the installed build's record. Bad input fails with a message (or, for
// the record, counts as none); anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "zip/directory.h"
#include "install/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace qa = quellvar::archive;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() >= 8) {
        const std::string_view tail = bytes.substr(8);
        const std::uint64_t before = qa::little_endian(bytes, 0, 8);
        const std::uint64_t total = before > UINT64_MAX - tail.size() ? UINT64_MAX : before + tail.size();
        const std::uint64_t tail_at = total - tail.size();
        try {
            const auto place = qa::find_directory(tail, total);
            if (place.offset >= tail_at)
                qa::read_directory(tail.substr(place.offset - tail_at, place.size), place);
        } catch (const std::runtime_error&) {
        }
    }
    try {
        // Chunks that pass describe the member's bytes exactly.
        for (const auto& m : qa::read_index(bytes, 1u << 30).members) {
            std::uint64_t sum = 0;
            for (const auto& c : m.chunks) sum += c.length;
            if (!m.chunks.empty() && (sum != m.size || m.method != 0)) __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    static const std::string record = "fuzz-record";
    quellvar::platform::write_file_atomically(record, std::string(bytes));
    quellvar::record::read(record);
    return 0;
}
