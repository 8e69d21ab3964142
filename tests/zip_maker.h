// Real ZIP archives for tests, made with libzip. A name that is not UTF-8
// is stored as it is, without the UTF-8 flag, as code page 437 tools do.
#pragma once

#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

// Unix file types as stored in a member's attributes, whatever system the
// test runs on.
inline constexpr unsigned kUnixFile = 0100000, kUnixLink = 0120000;

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned unix_mode = 0;  // 0: no Unix attributes stored
    bool directory = false;
    int method = -1;  // a libzip ZIP_CM_ value; -1: libzip's default (deflate)
};

// Whether this libzip can write members with that method.
bool can_write_method(int method);

// Writes a ZIP file holding entries; store keeps the data uncompressed.
void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries, bool store = false);

}  // namespace testsupport
