// Member names: whatever a name holds, its text is UTF-8, its letter-case
// key is a fixed point, and what it becomes stays inside the game folder
// and is the same path on Linux and Windows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "zip/members.h"
#include "zip/name_text.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    // Read as a name with no extra field: always text, and the key of
    // that text keys to itself, separators where they were.
    const std::string stored = quellvar::archive::stored_name(raw, {});
    check(quellvar::archive::valid_utf8(stored));
    const std::string key = quellvar::archive::case_key(stored);
    check(quellvar::archive::valid_utf8(key) && quellvar::archive::case_key(key) == key);
    check(std::count(key.begin(), key.end(), '/') == std::count(stored.begin(), stored.end(), '/'));
    std::string path;
    try {
        path = quellvar::archive::safe_member_path(stored);
    } catch (const std::runtime_error&) {
        return 0;  // refused: nothing is written
    }
    if (path.empty()) return 0;
    check(path.front() != '/' && path.back() != '/');
    check(path.find('\\') == std::string::npos && path.find(':') == std::string::npos);
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        check(!part.empty() && part != "." && part != "..");
        check(part.back() != '.' && part.back() != ' ');
        for (unsigned char c : part) check(c >= 0x20 && c != 0x7f);
        start = end + 1;
    }
    // What it becomes is a name it keeps.
    check(quellvar::archive::safe_member_path(path) == path);
    return 0;
}
