// What an archive holds, read before any of its members: its central
// directory, found from its end, or the index published beside it. Nothing
// here touches the disk or the network; the readers hand over bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/chunks.h"

namespace quellvar::archive {

// One member as the directory or the index lists it.
struct Listed {
    std::string name;               // in UTF-8, as stored_name reads it
    std::string raw_name;           // the bytes the directory stores; "" from the index
    std::uint64_t header = 0;       // where its local header starts
    std::optional<std::uint64_t> data;  // where its data starts, when the index says
    std::uint64_t comp_size = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    unsigned method = 0;            // as stored: 0 stored, 8 deflated, others refused later
    bool encrypted = false;
    bool folder = false;            // its name ends in a separator, or its MS-DOS attributes say so
    std::optional<unsigned> unix;   // Unix type and permission bits, from a Unix tool
    std::string sha256;             // of the unpacked bytes, from the index; "" unknown
    // A big stored member's chunks, from an index cut as this launcher cuts;
    // empty otherwise.
    std::vector<chunks::Chunk> chunks;
};

struct Listing {
    std::vector<Listed> members;  // in the directory's order
    std::uint64_t data_end = 0;   // where the central directory starts: no data beyond
};

// The unsigned little-endian number of width bytes at bytes[at]: how ZIP
// records store theirs.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width);

// Fills, in the order given, each of fields that holds 0xFFFFFFFF from the
// ZIP64 field (id 1) of a header's extra bytes. False when that field is
// cut short of one it should hold.
bool read_zip64(std::string_view extra, std::initializer_list<std::uint64_t*> fields);

// The fixed part of a member's local header; its name and extra field follow.
inline constexpr std::uint64_t kLocalHeaderBytes = 30;

// How many bytes from the archive's end hold its end record, whatever its
// comment, and the ZIP64 record before it.
inline constexpr std::uint64_t kTailBytes = 22 + 65535 + 20 + 56;

// Where the central directory lies.
struct DirectoryPlace {
    std::uint64_t offset = 0, size = 0, entries = 0;
};

// The place of the directory of an archive of archive_size bytes, from tail,
// its last bytes. Throws std::runtime_error, naming what, when tail holds no
// end record, or the place it gives lies outside the archive or over
// MAX_DIRECTORY_BYTES.
DirectoryPlace find_directory(std::string_view tail, std::uint64_t archive_size);

// The members the directory's bytes list. Throws std::runtime_error naming
// the member when it is cut, lists more than MAX_ENTRIES members or a name
// over MAX_NAME_BYTES, or places a member outside the data before it.
Listing read_directory(std::string_view directory, const DirectoryPlace& place);

// The members an index lists (the JSON the publisher writes beside the
// archive), held to the same bounds. Throws as read_directory does.
Listing read_index(std::string_view index, std::uint64_t archive_size);

}  // namespace quellvar::archive
