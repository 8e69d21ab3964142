// The record of the installed build: for each of its files, what the
// archive says it holds and how it stood on the disk once written. It lets
// a start see, without reading a byte of the game, whether every file is
// still the one installed, and an update fetch only the files that differ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace quellvar::record {

struct Entry {
    std::string path;     // below the game folder, "/" between parts
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::string sha256;   // of its bytes, when the publisher gave it; "" otherwise
    platform::Stamp stamp;  // the file as written
    bool mode_known = true;  // false in a record from before modes were kept
};

// Whether the file, as it stands now, is the one the entry recorded.
bool stands(const Entry& e, const std::optional<platform::Stamp>& now);

using Record = std::vector<Entry>;

// The record in file; nothing when there is none, or when it is damaged, cut
// or not one of ours: the files are then judged by their bytes. Never throws.
std::optional<Record> read(const std::string& file) noexcept;

// Writes record to file, whole or not at all, durably. Throws naming file.
void write(const std::string& file, const Record& record);

// True when every recorded file stands below game as it was written: same
// size, last write time and mode, below real folders. No file is read.
bool intact(const Record& record, const std::string& game);

// The path of an entry below game, with the system's separator.
std::string file_of(const std::string& game, const std::string& path);

// The stamps of files below root, as the commit's no-follow writes see them
// (nothing for a file behind a link or junction on the way: it is not part
// of the tree below root), each folder on the way looked at once.
class TreeStamps {
public:
    explicit TreeStamps(std::string root) : root_(std::move(root)) {}
    std::optional<platform::Stamp> operator()(const std::string& path);

private:
    bool real_folder(const std::string& path);  // "" is root itself
    std::string root_;
    std::unordered_map<std::string, bool> folders_;
};

}  // namespace quellvar::record
