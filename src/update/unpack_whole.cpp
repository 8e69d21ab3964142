#include "update/unpack_whole.h"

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

#include "platform/platform.h"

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
using OpenMember = std::unique_ptr<zip_file_t, MemberCloser>;

// Streams every member through one buffer of this size; nothing in the
// archive decides how much memory is used.
constexpr size_t kBuffer = 64 << 10;

// A libzip source over a file read with positioned reads: libzip seeks
// before nearly every read, and here a seek is only a number.
struct FileSource {
    platform::ReadOnlyFile file;
    std::uint64_t position = 0;
    zip_error_t error;
    // Where libzip read first since this was set to kNone, and where it
    // read last: how it finds a member's data, at the offset the central
    // directory gives, which it does not tell otherwise.
    static constexpr std::uint64_t kNone = UINT64_MAX;
    std::uint64_t first_read = 0, last_read = 0;

    explicit FileSource(const std::string& path) : file(path) { zip_error_init(&error); }
    ~FileSource() { zip_error_fini(&error); }

    static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<FileSource*>(user);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                self->position = 0;
                return 0;
            case ZIP_SOURCE_READ:
                if (self->first_read == kNone) self->first_read = self->position;
                self->last_read = self->position;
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

// source, when given, is where the archive's reads go, for as long as it
// lives.
Archive open_archive(const std::string& zip_path, FileSource** source_of = nullptr) {
    const auto fail = [&](const std::string& why) {
        return std::runtime_error("cannot open " + zip_path + " as a ZIP archive: " + why);
    };
    auto* state = new FileSource(zip_path);  // owned by the source from here on
    if (source_of) *source_of = state;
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

// One member to write: what the rules made of it, where, and what the
// archive says of its data.
struct Job {
    zip_uint64_t index;
    std::string name;
    Member member;
    std::string target;
    zip_uint64_t size;
    zip_uint64_t comp_size;
    zip_uint32_t crc;
    bool deflated;  // plain deflate, not encrypted, size and CRC known
    bool replaced = false;  // by a later file at the same path
    bool directory() const { return member.kind == Kind::Folder; }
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
    OpenMember in(zip_fopen_index(z, job.index, job.deflated ? ZIP_FL_COMPRESSED : 0));
    if (!in) throw fail(zip_strerror(z));
    platform::OutputFile out(platform::native_path(job.target), false, true);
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
        out.finish(job.member.mode);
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
    out.finish(job.member.mode);
}

}  // namespace

namespace {

// Every member of the archive checked, and what is to be written for it, in
// archive order: folders too, and of files at one path, letter case aside,
// the last. names: each member's stored name by index, "" for those that
// name nothing. Nothing is written.
std::vector<Job> plan(zip_t* z, const std::string& zip_path, const Destination& dest,
                      std::vector<std::string>& names) {
    std::vector<Job> jobs;
    const auto refuse = [&](const std::string& why) {
        return std::runtime_error("cannot install " + zip_path + ": " + why);
    };
    const zip_int64_t count = zip_get_num_entries(z, 0);
    if (count > static_cast<zip_int64_t>(MAX_ENTRIES))
        throw refuse("it holds " + std::to_string(count) + " members, more than the " +
                     std::to_string(MAX_ENTRIES) + " a game archive may have");
    names.assign(static_cast<size_t>(count), "");
    Tree tree;
    std::vector<size_t> job_of(static_cast<size_t>(count), SIZE_MAX);  // index -> place in jobs
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            throw std::runtime_error("cannot read member " + std::to_string(i) + " of " +
                                     zip_path + ": " + zip_strerror(z));
        const std::string name = st.name;
        zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(z, index, 0, &opsys, &attributes);
        const std::optional<unsigned> unix =
            opsys == ZIP_OPSYS_UNIX ? std::optional<unsigned>(attributes >> 16) : std::nullopt;
        Member member;
        try {
            member = classify(name, false, unix);
        } catch (const std::runtime_error& e) {
            throw refuse(e.what());
        }
        if (member.kind == Kind::Nothing) continue;
        names[static_cast<size_t>(i)] = name;
        try {
            // Of files at one path the last is written: Windows would make
            // them one file, and the last would win there.
            if (const auto earlier = tree.add(index, member)) jobs[job_of[*earlier]].replaced = true;
        } catch (const Tree::Clash& clash) {
            throw refuse(clash_message(names[clash.file], names[clash.folder]));
        }
        job_of[static_cast<size_t>(i)] = jobs.size();
        const std::string target = dest.path_of(member);
        if (member.kind == Kind::Folder) {
            jobs.push_back({index, name, std::move(member), target, 0, 0, 0, false});
            continue;
        }
        const zip_uint64_t known = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                   ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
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
        jobs.push_back({index, name, std::move(member), target, st.size, st.comp_size, st.crc,
                        st.comp_method == ZIP_CM_DEFLATE});
    }
    // Files replaced by a later one at the same path are not written.
    std::erase_if(jobs, [](const Job& job) { return job.replaced; });
    return jobs;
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
        const bool ascii = std::all_of(job->member.key.begin(), job->member.key.end(),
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

namespace {

std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Whether the whole archive would take job's data from where the stream
// took it (data_at) and as far: its local header, at the offset the
// directory gives, must lead to data_at and agree with the directory on
// method, CRC and sizes, stated there or in the descriptor after the data.
// Then the bytes the stream unpacked (already held to the directory's size
// and CRC) are the ones the whole archive would install; otherwise the
// whole archive supplies the member, and refuses it where it would.
bool same_data(zip_t* z, FileSource& source, platform::ReadOnlyFile& file, const Job& job,
               std::uint64_t data_at) {
    // Opening a member, libzip reads the name and extra lengths of its local
    // header, 26 bytes in; reading it, it reads from the start of its data.
    source.first_read = FileSource::kNone;
    OpenMember opened(zip_fopen_index(z, job.index, ZIP_FL_COMPRESSED));
    const std::uint64_t lengths_at = source.first_read;
    if (!opened || lengths_at == FileSource::kNone || lengths_at < 26) return false;
    std::uint64_t data_read = FileSource::kNone;
    if (job.comp_size > 0) {
        char byte;
        if (zip_fread(opened.get(), &byte, 1) != 1) return false;
        data_read = source.last_read;
    }
    const std::uint64_t at = lengths_at - 26;
    unsigned char h[30];
    if (file.read_at(at, h, sizeof h) != sizeof h || le(h, 4) != 0x04034b50) return false;
    const unsigned flags = static_cast<unsigned>(le(h + 6, 2));
    const unsigned method = static_cast<unsigned>(le(h + 8, 2));
    const std::uint64_t name_len = le(h + 26, 2), extra_len = le(h + 28, 2);
    std::uint64_t crc = le(h + 14, 4), comp = le(h + 18, 4), size = le(h + 22, 4);
    const std::uint64_t data_start = at + 30 + name_len + extra_len;
    if (data_start != data_at || (job.comp_size > 0 && data_read != data_start)) return false;
    if (method != (job.deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE)) return false;
    // Stored data is as long as it unpacks to, or the whole archive fails.
    if (!job.deflated && job.comp_size != job.size) return false;
    // ZIP64: sizes the header marks as too large for it are in its extra
    // field, the unpacked size first.
    std::vector<unsigned char> extra(extra_len);
    if (extra_len && file.read_at(at + 30 + name_len, extra.data(), extra.size()) != extra.size())
        return false;
    bool zip64 = false;
    for (size_t i = 0; i + 4 <= extra.size();) {
        const std::uint64_t id = le(&extra[i], 2), len = le(&extra[i + 2], 2);
        if (i + 4 + len > extra.size()) break;
        if (id == 1) {
            zip64 = true;
            size_t f = i + 4;
            if (size == 0xFFFFFFFF && f + 8 <= i + 4 + len) size = le(&extra[f], 8), f += 8;
            if (comp == 0xFFFFFFFF && f + 8 <= i + 4 + len) comp = le(&extra[f], 8);
        }
        i += 4 + len;
    }
    if (!(flags & 8)) return crc == job.crc && comp == job.comp_size && size == job.size;
    // A descriptor after the data: it must stand where the directory's size
    // ends the data, with or without its signature, its sizes in 4 or 8
    // bytes, and say the same.
    unsigned char d[24];
    const size_t got = file.read_at(data_at + job.comp_size, d, sizeof d);
    for (const size_t skip : {size_t{4}, size_t{0}}) {
        if (skip && (got < 4 || le(d, 4) != 0x08074b50)) continue;
        for (const int width : {4, 8}) {
            if (width == 8 && !zip64) continue;
            if (got < skip + 4 + 2 * width) continue;
            if (le(d + skip, 4) == job.crc && le(d + skip + 4, width) == job.comp_size &&
                le(d + skip + 4 + width, width) == job.size)
                return true;
        }
    }
    return false;
}

// Folders first, for files too: only now, with every name accepted, is
// anything written.
void make_folders(const Destination& dest, const std::vector<Job>& jobs) {
    for (const auto& job : jobs) {
        if (job.directory()) dest.make_folder(job.member);
        else dest.make_parents(job.member);
    }
}

}  // namespace

void extract_all(const std::string& zip_path, const std::string& dest) {
    std::vector<std::string> names;
    const Destination to(dest);
    const std::vector<Job> jobs = plan(open_archive(zip_path).get(), zip_path, to, names);
    std::vector<const Job*> files;
    for (const auto& job : jobs)
        if (!job.directory()) files.push_back(&job);
    check_space(files, zip_path, dest);
    make_folders(to, jobs);
    write_files(zip_path, files);
}

bool complete_streamed(const std::string& zip_path, const std::string& dest,
                       const StreamResult& streamed) {
    std::vector<std::string> names;
    const Destination to(dest);
    FileSource* source = nullptr;
    const Archive z = open_archive(zip_path, &source);
    const std::vector<Job> jobs = plan(z.get(), zip_path, to, names);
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
            if (!job.directory()) missing.push_back(&job);
            continue;
        }
        const StreamedMember& s = streamed.members[job.index];
        accounted[job.index] = true;
        // What the stream made must be of the kind the directory says.
        if (job.directory()) {
            if (s.written) return false;
        } else if (s.named && s.folder) {
            return false;
        } else if (!s.written) {
            missing.push_back(&job);
        } else if (s.size == job.size && s.crc == job.crc) {
            covered.push_back(&job);
        } else {
            return false;
        }
    }
    // Nothing stays that the directory does not make: a file it replaces
    // by a later one, or the folders made on the way to it.
    for (size_t i = 0; i < read; ++i)
        if (streamed.members[i].named && !accounted[i]) return false;

    // What the stream unpacked stands only where the whole archive would
    // have read the very same bytes.
    {
        platform::ReadOnlyFile file(zip_path);
        std::erase_if(covered, [&](const Job* job) {
            if (same_data(z.get(), *source, file, *job, streamed.members[job->index].data_at))
                return false;
            missing.push_back(job);
            return true;
        });
    }
    check_space(missing, zip_path, dest);
    make_folders(to, jobs);
    write_files(zip_path, missing);
    for (const Job* job : covered)
        if (job->member.mode) platform::set_unix_mode(job->target, job->member.mode);
    return true;
}

}  // namespace quellvar::archive
