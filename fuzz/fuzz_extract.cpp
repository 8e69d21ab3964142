// Any bytes as an archive, installed into a scratch folder: the install
// either fails with a message or writes only below its destination. Built
// twice: whole (fuzz_extract), and arriving in pieces, unpacked as they come
// and then completed from the whole file or done again from it as the
// launcher does (fuzz_stream, QUELLVAR_FUZZ_STREAMED).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "streamed_road.h"
#include "update/unpack_whole.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A scratch folder of this process, made once: root/work holds the archive
// and the destination; root must hold nothing else afterwards.
const fs::path& root() {
    static const fs::path r = [] {
        const fs::path p = fs::temp_directory_path() / ("quellvar-fuzz-" + std::to_string(getpid()));
        fs::remove_all(p);
        fs::create_directories(p / "work");
        return p;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& r = root();
    fs::remove_all(r / "work/dest");
    fs::create_directories(r / "work/dest");
#ifdef QUELLVAR_FUZZ_STREAMED
    try {
        unpack_streamed(data, size, (r / "work/update.zip").string(), (r / "work/dest").string());
    } catch (const std::runtime_error&) {
    }
#else
    {
        std::ofstream zip(r / "work/update.zip", std::ios::binary | std::ios::trunc);
        zip.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        quellvar::archive::extract_all((r / "work/update.zip").string(), (r / "work/dest").string());
    } catch (const std::runtime_error&) {
    }
#endif
    // Nothing beside the archive and the destination, nothing that is a link.
    for (const auto& e : fs::directory_iterator(r)) check(e.path().filename() == "work");
    for (const auto& e : fs::directory_iterator(r / "work")) {
        const auto name = e.path().filename();
        check(name == "update.zip" || name == "dest");
    }
    for (const auto& e : fs::recursive_directory_iterator(r / "work/dest"))
        check(!e.is_symlink());
    return 0;
}
