// What is read of an archive before any member: any bytes as an archive's
// end and central directory, as the index published beside it, and as the
// installed build's record. Bad input fails with a message (or, for the
// record, counts as none); anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "update/directory.h"
#include "platform/platform.h"
#include "update/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto place = quellvar::archive::find_directory(bytes, bytes.size());
        quellvar::archive::read_directory(bytes.substr(place.offset, place.size), place);
    } catch (const std::runtime_error&) {
    }
    try {
        quellvar::archive::read_index(bytes, 1u << 30);
    } catch (const std::runtime_error&) {
    }
    static const std::string record = "fuzz-record";
    quellvar::platform::write_file_atomically(record, std::string(bytes));
    quellvar::record::read(record);
    return 0;
}
