// Any bytes as an archive, installed by the one reader and writer from both
// ways its bytes reach the disk: whole ("update.zip" kept from a download),
// and arriving in pieces of a size its first byte picks while the road
// reads them (a download nothing vouches for: the members its local headers
// present first, the rest from the directory). Both must install the same
// tree (names, kinds, contents, permission bits) or both refuse the
// archive, and nothing may be written outside the folder each runs in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "install/road.h"

namespace fs = std::filesystem;

namespace {

// On a file system in memory where there is one: every install makes its
// files durable, which a disk would make the slowest part by far.
const fs::path& root() {
    static const fs::path r = [] {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        const fs::path p = base / ("quellvar-archive-" + std::to_string(getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return r;
}

// What a folder holds: every entry by path, as kind, permission bits and
// content.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        std::string what = S_ISDIR(st.st_mode) ? "folder" : S_ISLNK(st.st_mode) ? "link" : "file";
        what += " " + std::to_string(st.st_mode & 07777);
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            what += " " + bytes.str();
        }
        out[fs::relative(e.path(), dir).generic_string()] = what;
    }
    return out;
}

// Runs install in folder; why it refused the archive, "" when it did not.
template <typename F>
std::string in(const fs::path& folder, F install) {
    fs::current_path(folder);
    try {
        install();
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer reads its corpus from where it was started.
    static const fs::path started = fs::current_path();
    const fs::path& r = root();
    fs::current_path(r);
    for (const auto& e : fs::directory_iterator(r)) fs::remove_all(e.path());
    for (const char* road : {"whole", "arriving"}) fs::create_directories(r / road);
    {
        std::ofstream zip(r / "whole/update.zip", std::ios::binary);
        zip.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::string a = in(r / "whole", [] { quellvar::road::install_file("", "update.zip"); });
    const std::string b = in(r / "arriving", [&] {
        quellvar::road::install_arriving("", "update.zip", nullptr, true, [&](quellvar::road::Growth* growth) {
            growth->started(0);
            quellvar::platform::OutputFile out("update.zip");
            const std::size_t step = size ? 1 + data[0] % 64 * 97 : 1;
            for (std::size_t at = 0; at < size; at += step) {
                const std::size_t n = std::min(step, size - at);
                out.write(data + at, n);
                growth->grown(at + n);
            }
            out.finish(0);
        }, nullptr);
    });
    fs::current_path(started);
    if (a.empty() != b.empty()) {  // one way refused what the other installed
        std::fprintf(stderr, "whole: %s\narriving: %s\n", a.c_str(), b.c_str());
        std::abort();
    }
    const auto one = tree(r / "whole/.game_data"), other = tree(r / "arriving/.game_data");
    if (one != other) {
        for (const auto& [road, made] : {std::pair{"whole", &one}, std::pair{"arriving", &other}})
            for (const auto& [path, what] : *made)
                std::fprintf(stderr, "%s: %s = %.40s\n", road, path.c_str(), what.c_str());
        std::abort();
    }
    // Nothing beside the two working folders.
    for (const auto& e : fs::directory_iterator(r))
        if (e.path().filename() != "whole" && e.path().filename() != "arriving") std::abort();
    return 0;
}
