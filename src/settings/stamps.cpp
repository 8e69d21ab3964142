#include "settings/stamps.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"

namespace quellvar {

namespace {

// A stamped value is a version or a build id: short, and of these bytes.
constexpr std::size_t kMaxValue = 80;
bool value_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
}

}  // namespace

std::optional<std::string> read_stamp(const std::string& file, std::string_view key) {
    // Made here, not written out whole: the reader's own text must not be
    // taken for a stamp in the file that holds it.
    std::string needle(1, '\n');
    needle.append(key);
    needle.push_back(' ');
    platform::ReadOnlyFile in(file);
    std::optional<std::string> found;
    const std::size_t keep = needle.size() + kMaxValue + 1;
    std::vector<char> buffer;
    std::uint64_t offset = 0;
    std::size_t block = 1 << 20;
    std::vector<char> chunk(block);
    for (;;) {
        const std::size_t n = in.read_at(offset, chunk.data(), chunk.size());
        offset += n;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        const bool end = n == 0;
        auto at = buffer.begin();
        std::size_t consumed = 0;
        for (;;) {
            at = std::search(at, buffer.end(), needle.begin(), needle.end());
            if (at == buffer.end()) break;
            const auto value_start = at + static_cast<std::ptrdiff_t>(needle.size());
            const auto value_end = std::find_if_not(value_start, buffer.end(), value_byte);
            if (value_end == buffer.end() && !end) break;  // the rest comes with the next block
            if (value_end != buffer.end() && *value_end == '\n' && value_end != value_start &&
                static_cast<std::size_t>(value_end - value_start) <= kMaxValue) {
                std::string value(value_start, value_end);
                if (found && *found != value)
                    throw std::runtime_error(file + " carries two " + std::string(key) + " stamps: " + *found +
                                             " and " + value);
                found = std::move(value);
            }
            ++at;
            consumed = static_cast<std::size_t>(at - buffer.begin());
        }
        if (end) return found;
        // What could still start a stamp that the next block ends stays.
        const std::size_t drop = std::max(consumed, buffer.size() > keep ? buffer.size() - keep : 0);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(drop, buffer.size())));
    }
}

}  // namespace quellvar
