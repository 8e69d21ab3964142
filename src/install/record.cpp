#include "install/record.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "platform/sha256.h"

namespace quellvar::record {

namespace {

// One line a file, the path last (member paths hold no line breaks), and a
// count at the end: a cut record is told from a whole one. The first form
// kept no mode; it is still read.
constexpr std::string_view kHeader = "quellvar-record 2\n", kFirstHeader = "quellvar-record 1\n";
static_assert(kHeader.size() == kFirstHeader.size(), "either header is skipped by the same length");

template <typename T>
bool number(std::string_view& line, T& into, int base = 10) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + space, into, base);
    if (ec != std::errc() || ptr != line.data() + space) return false;
    line.remove_prefix(space + 1);
    return true;
}

}  // namespace

std::optional<Record> read(const std::string& file) noexcept {
    try {
        if (platform::kind_of(file) != platform::Kind::File) return std::nullopt;
        const std::string text = platform::read_file(file);
        std::string_view rest(text);
        const bool with_modes = rest.substr(0, kHeader.size()) == kHeader;
        if (!with_modes && rest.substr(0, kFirstHeader.size()) != kFirstHeader) return std::nullopt;
        rest.remove_prefix(kHeader.size());
        Record record;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            if (end == std::string_view::npos) return std::nullopt;
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end + 1);
            if (line.rfind("end ", 0) == 0) {
                std::size_t count = 0;
                line.remove_prefix(4);
                const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), count);
                if (ec != std::errc() || ptr != line.data() + line.size() || count != record.size() ||
                    !rest.empty())
                    return std::nullopt;
                return record;
            }
            Entry e;
            std::string_view sha;
            if (!number(line, e.size) || !number(line, e.crc, 16)) return std::nullopt;
            const auto space = line.find(' ');
            if (space == std::string_view::npos) return std::nullopt;
            sha = line.substr(0, space);
            line.remove_prefix(space + 1);
            if (sha != "-") {
                if (!crypto::is_hex(sha, 64))
                    return std::nullopt;
                e.sha256 = sha;
            }
            if (!number(line, e.stamp.size) || !number(line, e.stamp.mtime)) return std::nullopt;
            e.mode_known = with_modes;
            if (with_modes && (!number(line, e.stamp.mode, 8) || e.stamp.mode > 0777)) return std::nullopt;
            if (line.empty()) return std::nullopt;
            e.path = line;
            record.push_back(std::move(e));
        }
        return std::nullopt;  // no count: cut
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write(const std::string& file, const Record& record) {
    std::string text(kHeader);
    text.reserve(record.size() * 160);
    char line[160];
    for (const auto& e : record) {
        const int n = std::snprintf(line, sizeof line, "%" PRIu64 " %08" PRIx32 " %s %" PRIu64 " %" PRId64 " %03o ",
                                    e.size, e.crc, e.sha256.empty() ? "-" : e.sha256.c_str(),
                                    e.stamp.size, e.stamp.mtime, e.stamp.mode);
        text.append(line, static_cast<std::size_t>(n));
        text += e.path;
        text += '\n';
    }
    text += "end " + std::to_string(record.size()) + "\n";
    platform::write_file_atomically(file, text);
}

std::string file_of(const std::string& game, const std::string& path) {
    std::string native = path;
    std::replace(native.begin(), native.end(), '/', platform::path_separator());
    return platform::join_path(game, native);
}

bool stands(const Entry& e, const std::optional<platform::Stamp>& now) {
    return now && now->size == e.stamp.size && now->mtime == e.stamp.mtime &&
           (!e.mode_known || now->mode == e.stamp.mode);
}

bool TreeStamps::real_folder(const std::string& path) {
    const auto known = folders_.find(path);
    if (known != folders_.end()) return known->second;
    const auto slash = path.rfind('/');
    const bool real =
        (path.empty() || real_folder(slash == std::string::npos ? "" : path.substr(0, slash))) &&
        platform::kind_of(path.empty() ? root_ : file_of(root_, path)) == platform::Kind::Folder;
    folders_.emplace(path, real);
    return real;
}

std::optional<platform::Stamp> TreeStamps::operator()(const std::string& path) {
    const auto slash = path.rfind('/');
    if (!real_folder(slash == std::string::npos ? "" : path.substr(0, slash))) return std::nullopt;
    return platform::stamp_of(file_of(root_, path));
}

bool intact(const Record& record, const std::string& game) {
    TreeStamps stamps(game);
    return std::all_of(record.begin(), record.end(), [&](const Entry& e) { return stands(e, stamps(e.path)); });
}

}  // namespace quellvar::record
