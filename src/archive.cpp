/*
 * Unpacks a ZIP archive through libzip, one member after another in index order. extract_all opens
 * the archive, has safe_member_path turn each stored name into a relative path, then either
 * creates a folder or streams the data through extract_file. One buffer, allocated once, serves
 * every file. A failure is thrown as std::runtime_error and ends the run; members written before
 * it stay on disk.
 */
#include "archive.h"

#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform.h"

namespace quellvar::archive {

namespace {

namespace fs = std::filesystem;

struct ArchiveCloser {
    // Read-only: discarding closes without writing anything back.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct MemberCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Member = std::unique_ptr<zip_file_t, MemberCloser>;

// Streams every member through one buffer of this size; nothing in the
// archive decides how much memory is used.
constexpr size_t kBuffer = 1 << 20;

// Unix file types and permission bits as stored in the upper 16 bits of a
// member's external attributes by Unix zip tools.
constexpr unsigned kTypeMask = 0170000, kSymlink = 0120000, kDirectory = 0040000;

Archive open_archive(const std::string& zip_path) {
    int code = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY, &code);
    if (!z) {
        // A failed open leaves no handle to ask, so the text is built from the code, and copied
        // before zip_error_fini frees it.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("cannot open " + zip_path + " as a ZIP archive: " + why);
    }
    return Archive(z);
}

// A folder that already exists is no error, so this may be called again for each member below it.
void make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create folder " + dir.string() + ": " + ec.message());
}

void extract_file(zip_t* z, zip_uint64_t index, const std::string& name, const fs::path& target,
                  std::vector<char>& buffer, const std::string& zip_path) {
    const auto fail = [&](const std::string& why) {
        return std::runtime_error("cannot extract " + name + " from " + zip_path + ": " + why);
    };
    // Opened before the target, so a member libzip cannot open neither creates a file nor empties
    // one.
    Member in(zip_fopen_index(z, index, 0));
    if (!in) throw fail(zip_strerror(z));

    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw fail("cannot write " + target.string() + ": " + std::strerror(errno));
    for (;;) {
        zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        // libzip compares the CRC when the data ends, so a damaged member can fail here after its
        // bytes have been written.
        if (n < 0) throw fail(zip_file_strerror(in.get()));
        if (n == 0) break;
        if (!out.write(buffer.data(), static_cast<std::streamsize>(n)))
            throw fail("cannot write " + target.string() + ": " + std::strerror(errno));
    }
    // Buffered bytes may reach the disk only now; the destructor would hide a failure, such as a
    // full disk.
    out.close();
    if (!out) throw fail("cannot write " + target.string() + ": " + std::strerror(errno));
}

}  // namespace

// Parts named ".." are dropped, not resolved: "C:\a\..\b" becomes "/a/../b" once the drive is cut,
// then "a/b". The result never starts with "/".
std::string safe_member_path(std::string_view stored) {
    std::string name(stored);
    for (char& c : name)
        if (c == '\\') c = '/';
    // A drive letter only means something at the very start.
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        name.erase(0, 2);
    std::string out;
    size_t start = 0;
    // With "<=", a name ending in "/" gives one last empty part, which is dropped; an empty name
    // passes once and returns empty.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string_view part(name.data() + start, end - start);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

void extract_all(const std::string& zip_path, const std::string& dest) {
    Archive z = open_archive(zip_path);
    const fs::path root = platform::native_path(dest);
    std::vector<char> buffer(kBuffer);

    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(z.get(), index, 0);
        if (!raw)
            throw std::runtime_error("cannot read member " + std::to_string(i) + " of " +
                                     zip_path + ": " + zip_strerror(z.get()));
        const std::string name = raw;
        const std::string rel = safe_member_path(name);
        if (rel.empty()) continue;  // "/", "..", "C:\" and the like name nothing

        zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(z.get(), index, 0, &opsys, &attributes);
        const bool unix_attrs = opsys == ZIP_OPSYS_UNIX;
        // The upper bits are read as a mode only for Unix members; 0 makes the folder and link
        // tests below fail for others.
        const unsigned mode = unix_attrs ? (attributes >> 16) : 0;

        const fs::path target = root / platform::native_path(rel);
        // Taken from the stored name because rel has lost its trailing separator; name cannot be
        // empty here, since rel is not.
        const char last = name.back();
        if (last == '/' || last == '\\' || (mode & kTypeMask) == kDirectory) {
            make_dirs(target);
            continue;
        }
        // An archive may list a file without listing its folders.
        make_dirs(target.parent_path());
        extract_file(z.get(), index, name, target, buffer, zip_path);
        if ((mode & kTypeMask) == kSymlink) {
            // Its text was written as a plain file; it stays an ordinary one.
            platform::set_unix_mode(target, 0644);
        } else if (unix_attrs && (mode & 0777) != 0) {
            // Group and others lose write, the owner gains read and write: 0777 becomes 0755, 0444
            // becomes 0644. A mode without permission bits leaves the file as created.
            platform::set_unix_mode(target, (mode & 0755) | 0600);
        }
    }
}

}  // namespace quellvar::archive
