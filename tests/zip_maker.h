// Real ZIP archives for tests, made with libzip.
#pragma once

#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned unix_mode = 0;  // 0: no Unix attributes stored
    bool directory = false;
};

// Writes a ZIP file holding entries; store keeps the data uncompressed.
void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries, bool store = false);

}  // namespace testsupport
