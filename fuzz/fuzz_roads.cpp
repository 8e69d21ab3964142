// Any bytes as an archive, unpacked along both roads into two folders: whole,
// from the central directory; and arriving in pieces, unpacked as they come
// and then completed from the whole file, or done again from it, as the
// launcher does. Both must make the same tree (names, kinds, contents,
// permission bits) or both refuse the archive.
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

#include "streamed_road.h"
#include "update/unpack_whole.h"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
    static const fs::path r = [] {
        const fs::path p = fs::temp_directory_path() / ("quellvar-roads-" + std::to_string(getpid()));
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

// The whole road; false when it refused the archive.
bool whole(const std::string& zip, const fs::path& dest) {
    try {
        quellvar::archive::extract_all(zip, dest.string());
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The streamed road; false when it refused the archive.
bool streamed(const std::uint8_t* data, std::size_t size, const std::string& zip,
              const fs::path& dest) {
    try {
        unpack_streamed(data, size, zip, dest.string());
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& r = root();
    for (const char* road : {"whole", "streamed"}) {
        fs::remove_all(r / road);
        fs::create_directories(r / road / "dest");
    }
    const std::string whole_zip = (r / "whole/update.zip").string();
    {
        std::ofstream zip(whole_zip, std::ios::binary | std::ios::trunc);
        zip.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const bool a = whole(whole_zip, r / "whole/dest");
    const bool b = streamed(data, size, (r / "streamed/update.zip").string(), r / "streamed/dest");
    if (a != b) std::abort();  // one road refused what the other installed
    if (a) {
        const auto one = tree(r / "whole/dest"), other = tree(r / "streamed/dest");
        if (one != other) {
            // What each road made, for whoever reads the crash.
            for (const auto& [road, made] : {std::pair{"whole", &one}, std::pair{"streamed", &other}})
                for (const auto& [path, what] : *made)
                    std::fprintf(stderr, "%s: %s = %.40s\n", road, path.c_str(), what.c_str());
            std::abort();
        }
    }
    return 0;
}
