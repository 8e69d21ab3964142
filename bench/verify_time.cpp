// The check of every installed file, timed: in a working folder whose
// .game_data holds a build,
//   verify_time record   writes the record a launcher would have left
//   verify_time drop     drops the folder's files from the page cache
//   verify_time check    checks every file as "Verificar archivos" does,
//                        and prints the seconds it took and what it found
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "install/record.h"
#include "install/target.h"
#include "install/verify.h"
#include "platform/platform.h"
#include "platform/sha256.h"

namespace fs = std::filesystem;
namespace q = quellvar;

int main(int argc, char** argv) {
    const std::string what = argc == 2 ? argv[1] : "";
    const q::Target& t = q::Target::game();
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(t.folder))
        if (e.is_regular_file()) files.push_back(e.path());
    if (what == "record") {
        q::record::Record rec;
        std::vector<char> buf(1 << 20);
        for (const fs::path& f : files) {
            q::record::Entry e;
            e.path = fs::relative(f, t.folder).generic_string();
            q::crypto::Sha256 sha;
            uLong crc = crc32(0, nullptr, 0);
            std::FILE* in = std::fopen(f.c_str(), "rb");
            if (!in) return 1;
            for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) {
                sha.update(buf.data(), n);
                crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), n);
                e.size += n;
            }
            std::fclose(in);
            e.crc = static_cast<std::uint32_t>(crc);
            e.sha256 = sha.hex();
            e.stamp = *q::platform::stamp_of(f.string());
            rec.push_back(std::move(e));
        }
        q::record::write(t.record, rec);
    } else if (what == "drop") {
        for (const fs::path& f : files) {
            const int fd = ::open(f.c_str(), O_RDONLY);
            if (fd < 0) return 1;
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    } else if (what == "check") {
        const std::atomic<bool> stop{false};
        const auto began = std::chrono::steady_clock::now();
        const q::verify::Result r = q::verify::check(t, nullptr, stop);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::printf("%.3f %s %zu\n", took, r.checked ? "checked" : "unchecked", r.damaged.size());
        return r.checked && r.damaged.empty() ? 0 : 1;
    } else {
        std::fprintf(stderr, "usage: verify_time record|drop|check\n");
        return 2;
    }
    return 0;
}
