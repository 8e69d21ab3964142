/*
 * Queues members in libzip and writes the archive in the final zip_close; a failure to add a
 * member discards it and throws.
 */
#include "zip_maker.h"

#include <zip.h>

#include <stdexcept>

namespace testsupport {

void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries, bool store) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    int err = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("cannot create " + path.string());
    for (const auto& e : entries) {
        zip_int64_t i;
        if (e.directory) {
            i = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_GUESS);
        } else {
            // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
            // zip_close, so entries must stay unchanged until then.
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
            // A member's own method beats store; with -1, store true gives ZIP_CM_STORE.
            const int method = e.method != ZIP_CM_DEFAULT ? e.method : store ? ZIP_CM_STORE : -1;
            if (i >= 0 && method != ZIP_CM_DEFAULT &&
                zip_set_file_compression(z, static_cast<zip_uint64_t>(i), method, 0) != 0)
                i = -1;
        }
        if (i < 0) {
            // Copied first, because zip_discard frees the message along with z.
            std::string why = zip_strerror(z);
            zip_discard(z);
            throw std::runtime_error("cannot add " + e.name + ": " + why);
        }
        // Unix modes sit in the upper 16 bits: 0100644 becomes 0x81A40000.
        if (e.unix_mode)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(e.unix_mode) << 16);
    }
    if (zip_close(z) != 0) throw std::runtime_error("cannot write " + path.string());
}

// The 1 asks about compressing; 0 would ask about decompressing.
bool can_write_method(int method) { return zip_compression_method_supported(method, 1) != 0; }

}  // namespace testsupport
