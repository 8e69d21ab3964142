#include "unpack_whole.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <set>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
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
constexpr size_t kBuffer = 64 << 10;

// Unix file types and permission bits as stored in the upper 16 bits of a
// member's external attributes by Unix zip tools.
constexpr unsigned kTypeMask = 0170000, kSymlink = 0120000, kDirectory = 0040000;

// A libzip source over a file read with positioned reads: libzip seeks
// before nearly every read, and here a seek is only a number.
struct FileSource {
    platform::ReadOnlyFile file;
    std::uint64_t position = 0;
    zip_error_t error;

    explicit FileSource(const std::string& path) : file(path) { zip_error_init(&error); }
    ~FileSource() { zip_error_fini(&error); }

    static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<FileSource*>(user);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                self->position = 0;
                return 0;
            case ZIP_SOURCE_READ:
                try {
                    const auto n = self->file.read_at(self->position, data, len);
                    self->position += n;
                    return static_cast<zip_int64_t>(n);
                } catch (const std::exception&) {
                    zip_error_set(&self->error, ZIP_ER_READ, EIO);
                    return -1;
                }
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = self->file.size();
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, len);
            case ZIP_SOURCE_FREE:
                delete self;
                return 0;
            case ZIP_SOURCE_SEEK: {
                const zip_int64_t to = zip_source_seek_compute_offset(
                    self->position, self->file.size(), data, len, &self->error);
                if (to < 0) return -1;
                self->position = static_cast<std::uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(self->position);
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

Archive open_archive(const std::string& zip_path) {
    const auto fail = [&](const std::string& why) {
        return std::runtime_error("cannot open " + zip_path + " as a ZIP archive: " + why);
    };
    auto* state = new FileSource(zip_path);  // owned by the source from here on
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(FileSource::callback, state, &error);
    if (!source) {
        delete state;
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw fail(why);
    }
    zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!z) {
        zip_source_free(source);
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw fail(why);
    }
    zip_error_fini(&error);
    return Archive(z);
}

std::string method_name(zip_int32_t method) {
    switch (method) {
        case ZIP_CM_BZIP2: return "bzip2";
        case ZIP_CM_LZMA: return "LZMA";
        case ZIP_CM_LZMA2: return "LZMA2";
        case ZIP_CM_XZ: return "xz";
        case 93: return "Zstandard";
        case ZIP_CM_DEFLATE64: return "Deflate64";
        case ZIP_CM_PPMD: return "PPMd";
        default: return "method " + std::to_string(method);
    }
}

void make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create folder " + platform::utf8(dir) + ": " + ec.message());
}

// One member to write: where, and what the archive says of its data.
struct Job {
    zip_uint64_t index;
    std::string name;
    std::string key;  // case_key of its path
    fs::path target;
    unsigned mode;  // applied afterwards; 0: left as created
    zip_uint64_t size;
    zip_uint32_t crc;
    bool deflated;  // plain deflate, not encrypted, size and CRC known
    bool directory;
};

struct Buffers {
    std::vector<char> in = std::vector<char>(kBuffer);
    std::vector<char> out = std::vector<char>(kBuffer);
};

struct Inflater {
    z_stream zs{};
    Inflater() {
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&zs); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

void extract_file(zip_t* z, const Job& job, Buffers& buf, const std::string& zip_path) {
    const std::function<std::runtime_error(const std::string&)> fail = [&](const std::string& why) {
        return std::runtime_error("cannot extract " + job.name + " from " + zip_path + ": " + why);
    };
    // Deflated members are read raw, then inflated and checked here with
    // large buffers on both sides: libzip's own pipeline spends a third more
    // time on them. Everything else goes through libzip, which checks the
    // CRC of what it hands over.
    Member in(zip_fopen_index(z, job.index, job.deflated ? ZIP_FL_COMPRESSED : 0));
    if (!in) throw fail(zip_strerror(z));
    platform::OutputFile out(job.target, false, true);
    auto read = [&](char* into) {
        zip_int64_t n = zip_fread(in.get(), into, kBuffer);
        if (n < 0) throw fail(zip_file_strerror(in.get()));
        return static_cast<size_t>(n);
    };

    if (!job.deflated) {
        zip_uint64_t total = 0;
        while (size_t n = read(buf.out.data())) {
            total += n;
            if (total > job.size) throw fail("more data than the archive declares");
            out.write(buf.out.data(), n);
        }
        if (total != job.size) throw fail("less data than the archive declares");
        out.finish(job.mode);
        return;
    }

    Inflater inflater;
    z_stream& zs = inflater.zs;
    uLong crc = crc32(0, nullptr, 0);
    zip_uint64_t total = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0) {
            zs.avail_in = static_cast<uInt>(read(buf.in.data()));
            zs.next_in = reinterpret_cast<Bytef*>(buf.in.data());
            if (zs.avail_in == 0) throw fail("compressed data ends early");
        }
        zs.next_out = reinterpret_cast<Bytef*>(buf.out.data());
        zs.avail_out = static_cast<uInt>(buf.out.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            throw fail(std::string("damaged compressed data: ") + (zs.msg ? zs.msg : "inflate failed"));
        const size_t n = buf.out.size() - zs.avail_out;
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf.out.data()), n);
        total += n;
        // Stop a member that inflates past its declared size before it fills the disk.
        if (total > job.size) throw fail("more data than the archive declares");
        out.write(buf.out.data(), n);
    }
    if (total != job.size || crc != job.crc) throw fail("CRC error");
    out.finish(job.mode);
}

}  // namespace

namespace {

// Every member of the archive checked, and what is to be written for it, in
// archive order: folders too, and of paths differing only in letter case
// the last. names: each member's stored name by index, "" for those that
// name nothing. Nothing is written.
std::vector<Job> plan(const std::string& zip_path, const fs::path& root,
                      std::vector<std::string>& names) {
    std::vector<Job> jobs;
    Archive z = open_archive(zip_path);
    const auto refuse = [&](const std::string& why) {
        return std::runtime_error("cannot install " + zip_path + ": " + why);
    };
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    if (count > static_cast<zip_int64_t>(MAX_ENTRIES))
        throw refuse("it holds " + std::to_string(count) + " members, more than the " +
                     std::to_string(MAX_ENTRIES) + " a game archive may have");
    names.assign(static_cast<size_t>(count), "");
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            throw std::runtime_error("cannot read member " + std::to_string(i) + " of " +
                                     zip_path + ": " + zip_strerror(z.get()));
        const std::string name = st.name;
        if (name.size() > MAX_NAME_BYTES)
            throw refuse("member \"" + printable(name.substr(0, 64)) + "...\" has a name longer than " +
                         std::to_string(MAX_NAME_BYTES) + " bytes");
        std::string rel;
        try {
            rel = safe_member_path(name);
        } catch (const std::runtime_error& e) {
            throw refuse(e.what());
        }
        if (rel.empty()) continue;  // "/", "..", "C:\\" and the like name nothing
        names[static_cast<size_t>(i)] = name;

        zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(z.get(), index, 0, &opsys, &attributes);
        const bool unix_attrs = opsys == ZIP_OPSYS_UNIX;
        const unsigned stored = unix_attrs ? (attributes >> 16) : 0;

        const fs::path target = root / platform::native_path(rel);
        const char last = name.back();
        if (last == '/' || last == '\\' || (stored & kTypeMask) == kDirectory) {
            jobs.push_back({index, name, case_key(rel), target, 0, 0, 0, false, true});
            continue;
        }
        unsigned mode = 0;
        if ((stored & kTypeMask) == kSymlink) {
            // Its text is written as a plain file, and it stays an ordinary one.
            mode = 0644;
        } else if (unix_attrs && (stored & 0777) != 0) {
            mode = (stored & 0755) | 0600;
        }
        const zip_uint64_t known = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                                   ZIP_STAT_ENCRYPTION_METHOD;
        if ((st.valid & known) != known)
            throw refuse("member \"" + printable(name) + "\" does not declare its size and method");
        if (st.encryption_method != ZIP_EM_NONE)
            throw refuse("member \"" + printable(name) + "\" is encrypted");
        // Only the two methods every ZIP tool writes by default; each is
        // held to the size the archive declares.
        if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            throw refuse("member \"" + printable(name) + "\" is compressed with " +
                         method_name(st.comp_method) +
                         "; only stored and deflated members are installed");
        jobs.push_back({index, name, case_key(rel), target, mode, st.size, st.crc,
                        st.comp_method == ZIP_CM_DEFLATE, false});
    }

    // Paths that differ only in letter case are one file on Windows: the
    // last member wins there, so it wins everywhere.
    std::set<std::string> later;
    std::vector<Job> kept;
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
        if (later.insert(it->key).second) kept.push_back(std::move(*it));
    return {std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend())};
}

// Measured before anything is written: a full disk half-way through helps
// nobody.
void check_space(const std::vector<const Job*>& files, const std::string& zip_path,
                 const std::string& dest) {
    std::uint64_t unpacked = 0;
    // Saturating: sizes a ZIP64 archive declares could wrap the sum.
    for (const Job* job : files)
        unpacked = job->size > UINT64_MAX - unpacked ? UINT64_MAX : unpacked + job->size;
    const std::uint64_t free = platform::free_space(dest);
    if (unpacked > free)
        throw std::runtime_error("cannot install " + zip_path + ": it unpacks to " +
                                 std::to_string(unpacked) + " bytes but only " +
                                 std::to_string(free) + " bytes are free in " + dest);
}

void write_files(const std::string& zip_path, const std::vector<const Job*>& files) {
    // Inflating is the costly part of a many-file archive: share the members
    // out between a few threads, each with its own handle on the archive.
    // No two threads ever write the same file: names beyond ASCII, whose
    // letter case only the file system knows, all go to the first thread.
    if (files.empty()) return;
    const unsigned threads = std::max(1u, std::min({std::thread::hardware_concurrency(), 4u,
                                                    static_cast<unsigned>(files.size())}));
    std::vector<std::vector<const Job*>> shares(threads);
    std::vector<zip_uint64_t> load(threads, 0);
    for (const Job* job : files) {
        const bool ascii = std::all_of(job->key.begin(), job->key.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const auto share = ascii ? static_cast<unsigned>(std::min_element(load.begin(), load.end()) -
                                                         load.begin())
                                 : 0u;
        shares[share].push_back(job);
        load[share] += job->size + 4096;  // a file costs something even when empty
    }

    // The first failure stops every thread: the whole folder is thrown away.
    std::vector<std::exception_ptr> failures(threads);
    std::atomic<bool> failed{false};
    auto work = [&](unsigned t) {
        try {
            Archive z = open_archive(zip_path);
            Buffers buffers;
            for (const Job* job : shares[t]) {
                if (failed.load(std::memory_order_relaxed)) return;
                extract_file(z.get(), *job, buffers, zip_path);
            }
        } catch (...) {
            failures[t] = std::current_exception();
            failed = true;
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, t);
        work(0);
    }
    for (auto& f : failures)
        if (f) std::rethrow_exception(f);
}

}  // namespace

void extract_all(const std::string& zip_path, const std::string& dest) {
    std::vector<std::string> names;
    const std::vector<Job> jobs = plan(zip_path, platform::native_path(dest), names);
    std::vector<const Job*> files;
    for (const auto& job : jobs)
        if (!job.directory) files.push_back(&job);
    check_space(files, zip_path, dest);
    // Only now, with every name accepted, is anything written.
    for (const auto& job : jobs) make_dirs(job.directory ? job.target : job.target.parent_path());
    write_files(zip_path, files);
}

bool complete_streamed(const std::string& zip_path, const std::string& dest,
                       const StreamResult& streamed) {
    std::vector<std::string> names;
    const std::vector<Job> jobs = plan(zip_path, platform::native_path(dest), names);
    const size_t read = streamed.members.size();
    if (!streamed.trusted || read > names.size() || (streamed.whole && read != names.size()))
        return false;
    // Every member the stream read is the one the directory has at its
    // place, under the same name: a member only the stream shows, or shows
    // elsewhere, ends the match.
    for (size_t i = 0; i < read; ++i) {
        const StreamedMember& s = streamed.members[i];
        if (s.named && s.name != names[i]) return false;
    }
    std::vector<bool> accounted(read, false);
    std::vector<const Job*> covered, missing;
    for (const auto& job : jobs) {
        if (job.index >= read) {
            if (!job.directory) missing.push_back(&job);
            continue;
        }
        const StreamedMember& s = streamed.members[job.index];
        accounted[job.index] = true;
        if (job.directory) {
            if (s.written) return false;
        } else if (!s.written) {
            missing.push_back(&job);
        } else if (s.size == job.size && s.crc == job.crc) {
            covered.push_back(&job);
        } else {
            return false;
        }
    }
    for (size_t i = 0; i < read; ++i)
        if (streamed.members[i].written && !accounted[i]) return false;

    check_space(missing, zip_path, dest);
    for (const auto& job : jobs) make_dirs(job.directory ? job.target : job.target.parent_path());
    write_files(zip_path, missing);
    for (const Job* job : covered)
        if (job->mode) platform::set_unix_mode(platform::utf8(job->target), job->mode);
    return true;
}

}  // namespace quellvar::archive
