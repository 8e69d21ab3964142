/*
 * Wraps the Win32 calls for processes, files, installing and locking behind functions that mostly
 * take and return UTF-8 strings. Text passes through widen on the way in and narrow on the way
 * out, and most failures become a std::runtime_error with the text of last_error_text. The install
 * functions split a relative path with parts_of, turn each parent into a real folder, and then
 * move the finished item into place. Removal goes through remove_tree_w, which takes links away
 * without entering them; OutputFile and write_file_atomically rely on this before they create a
 * file.
 */
#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quellvar::platform {

namespace {

// The first call measures and the second fills the string. Malformed UTF-8 throws instead of being
// replaced, so a damaged name cannot turn into a different one. Empty input returns early because
// the API treats a length of 0 as an error.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) throw std::runtime_error("not valid UTF-8: " + s);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        w.data(), n);
    return w;
}

// Unlike widen, this does not reject bad input: an unpaired surrogate becomes a replacement
// character, and a failed conversion gives an empty string. That lets error messages use it, but
// such a name does not survive the trip back through widen.
std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n,
                            nullptr, nullptr);
    return s;
}

std::string last_error_text(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in buf, hence the cast
    // and the LocalFree. IGNORE_INSERTS is needed because no values are supplied for placeholders
    // in the message.
    DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // A code without a system message still gives readable text, such as "error 12345". Messages
    // usually end in a line break, which is cut so the text fits inside a longer sentence.
    std::wstring text = len ? std::wstring(buf, len) : L"error " + std::to_wstring(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return narrow(text);
}

// One owned HANDLE.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        // Both values mean no handle: CreateFileW fails with INVALID_HANDLE_VALUE, other calls
        // with null.
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    // Gives up ownership, so the destructor does nothing and the caller must close the handle.
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_;
};

// Quotes one argument so that the C runtime's command-line parser gives it
// back unchanged (backslashes before a quote are doubled).
std::wstring quote_argument(const std::wstring& arg) {
    // Backslashes alone need no quoting, so a plain path passes unchanged. An empty argument does
    // need quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        size_t backslashes = 0;
        // Counts a run of backslashes first, because their meaning depends on what follows them.
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Each backslash is doubled and one more escapes the quote itself, so a single
            // backslash before a quote becomes three.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            // Before any other character backslashes are literal and stay as they are.
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& a : argv) {
        // The test for an empty line is enough to find the first argument, since even an empty one
        // is written as two quotes.
        if (!line.empty()) line.push_back(L' ');
        line += quote_argument(widen(a));
    }
    return line;
}

}  // namespace

std::string os_name() { return "windows"; }

char path_separator() { return '\\'; }

std::string join_path(const std::string& a, const std::string& b) {
    return a + path_separator() + b;
}

// The path may be longer than MAX_PATH, so the buffer doubles until it fits: 260, 520, 1040
// characters and so on.
std::string executable_folder() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0)
            throw std::runtime_error("cannot find the program's own file: " +
                                     last_error_text(GetLastError()));
        // A path that was cut off returns the full buffer size, so only a smaller count proves
        // that all of it fitted. The count leaves out the closing null.
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    return narrow(std::filesystem::path(self).parent_path().wstring());
}

std::string current_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) throw std::runtime_error("cannot read the current directory: " + ec.message());
    return narrow(cwd.wstring());
}

std::string absolute_path(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(widen(path)), ec);
    if (ec) throw std::runtime_error("cannot make " + path + " absolute: " + ec.message());
    return narrow(abs.wstring());
}

std::string parent_path(const std::string& path) {
    return narrow(std::filesystem::path(widen(path)).parent_path().wstring());
}

// Looks at the entry itself, so a link counts as existing even when its target is gone. A failed
// lookup for another reason also reads as false.
bool exists(const std::string& path) {
    if (path.empty()) return false;
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_file(const std::string& path) {
    if (path.empty()) return false;
    DWORD attrs = GetFileAttributesW(widen(path).c_str());
    // A link to a folder carries the directory attribute too, so it does not count as a file.
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

void start_detached(const std::string& program, const std::string& working_dir) {
    std::wstring app = widen(program);
    // CreateProcessW may write into the command line, so it needs a string of its own that can be
    // changed. The program is named again here because the game expects its own name as first
    // argument.
    std::wstring line = command_line({program});
    std::wstring dir = widen(working_dir);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // bInheritHandles FALSE: the game gets none of the launcher's handles.
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        dir.c_str(), &si, &pi))
        throw std::runtime_error("cannot start " + program + ": " +
                                 last_error_text(GetLastError()));
    // Closing these handles does not end the game; it only gives up the launcher's references to
    // it.
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
}

// Waits without a time limit. Returns -1 when there is nothing to run or when starting, waiting or
// reading the exit code fails.
int run_and_wait(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::wstring line = command_line(argv);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // No application name: the first word is looked up on the search path.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return -1;
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return -1;
    // Windows exit codes have 32 bits, so a crash code can come out negative: 0xC0000005 becomes
    // -1073741819. A program that ends with 0xFFFFFFFF looks the same as a failure here.
    return static_cast<int>(code);
}

std::filesystem::path native_path(const std::string& utf8) { return widen(utf8); }

ReadOnlyFile::ReadOnlyFile(const std::string& utf8) : path_(utf8) {
    // Others may go on writing, or replace it: an archive is read while it
    // downloads.
    HANDLE h = CreateFileW(widen(utf8).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + utf8 + ": " + last_error_text(GetLastError()));
    handle_ = reinterpret_cast<std::intptr_t>(h);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        // The reason is read before CloseHandle can change the last error. The handle is closed by
        // hand because a throwing constructor gets no destructor call.
        std::string why = last_error_text(GetLastError());
        CloseHandle(h);
        throw std::runtime_error("cannot read " + utf8 + ": " + why);
    }
    // The size at opening; read_at can still reach bytes added afterwards.
    size_ = static_cast<std::uint64_t>(size.QuadPart);
}

ReadOnlyFile::~ReadOnlyFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, void* into, std::size_t len) {
    // The offset travels in the OVERLAPPED structure, split in two halves, so the read does not
    // depend on the file pointer. Offset 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit length, so one call reads at most 1 GiB. Callers that need more must
    // loop, as read_file does.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), into, want, &got, &at)) {
        DWORD e = GetLastError();
        // A positioned read at or past the end fails with this code; it is turned into 0, the same
        // answer pread gives.
        if (e == ERROR_HANDLE_EOF) return 0;
        throw std::runtime_error("cannot read " + path_ + ": " + last_error_text(e));
    }
    return got;
}

OutputFile::OutputFile(const std::filesystem::path& path, bool append, bool durable)
    : path_(path), handle_(0), durable_(durable) {
    // Whatever stands at the name goes first, so a link there is replaced
    // and never written through; one kept to append to must be no link.
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (append && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        throw std::runtime_error("cannot write " + narrow(path.wstring()) + ": it is a link");
    // Removes a folder at the name with everything in it. CREATE_NEW below then fails if something
    // has appeared there again, while appending needs a file that already exists.
    if (!append) remove_tree(narrow(path.wstring()));
    // Readable meanwhile: an archive is unpacked while it downloads.
    HANDLE h = append ? CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                      : CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot write " + narrow(path.wstring()) + ": " +
                                 last_error_text(GetLastError()));
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

OutputFile::~OutputFile() {
    // Covers an object dropped without finish, for example during an exception; finish sets
    // handle_ to 0 first.
    if (handle_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void OutputFile::write(const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // WriteFile also takes a 32-bit length, so a larger block goes out in steps of at most 1
        // GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), p, chunk, &written, nullptr))
            throw std::runtime_error("cannot write " + narrow(path_.wstring()) + ": " +
                                     last_error_text(GetLastError()));
        p += written;
        len -= written;
    }
}

void OutputFile::finish(unsigned) {
    // flush_tree makes it durable when that is wanted.
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // Cleared before the close, so the destructor does not close the handle again even when this
    // throws. No write may follow.
    handle_ = 0;
    if (!CloseHandle(h))
        throw std::runtime_error("cannot write " + narrow(path_.wstring()) + ": " +
                                 last_error_text(GetLastError()));
}

void flush_tree(const std::string& folder) {
    // Windows flushes file by file: each file under folder, opened again.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(widen(folder), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        // FlushFileBuffers needs a handle opened for writing. The reparse flag opens a link itself
        // and not the file it points to.
        Handle h(CreateFileW(it->path().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (h.get() == INVALID_HANDLE_VALUE || !FlushFileBuffers(h.get()))
            throw std::runtime_error("cannot flush " + narrow(it->path().wstring()) + ": " +
                                     last_error_text(GetLastError()));
    }
    // An error in listing the folder ends the loop just as reaching the end does, so it is told
    // apart only here.
    if (ec) throw std::runtime_error("cannot flush " + folder + ": " + ec.message());
}

// NTFS journals its names itself; the moves are made write-through.
void flush_folders(const std::vector<std::string>&) {}

namespace {

// True for symbolic links and junctions, and for any other entry that carries a reparse point.
bool is_link(DWORD attrs) { return attrs & FILE_ATTRIBUTE_REPARSE_POINT; }

// Removes the entry at path itself: a file, a link or junction (never its
// target), or an empty folder. Read-only files too.
void remove_entry(const std::wstring& path, DWORD attrs) {
    // Clears the read-only attribute, which would make the removal fail. Its result is not needed,
    // since the removal below reports the real problem.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL | (attrs & FILE_ATTRIBUTE_DIRECTORY));
    // A junction or a link to a folder has the directory attribute, so RemoveDirectoryW takes it
    // away and leaves the target alone.
    const bool ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                       : DeleteFileW(path.c_str());
    // An entry that is already gone counts as removed.
    if (!ok && GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
        throw std::runtime_error("cannot remove " + narrow(path) + ": " +
                                 last_error_text(GetLastError()));
}

// Works from the inside out, because Windows removes only empty folders. A missing path is no
// error, so callers need not check first.
void remove_tree_w(const std::wstring& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !is_link(attrs)) {
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            // The names are gathered and the search closed before anything is removed: an open
            // search handle would keep the folder in use and its removal from completing.
            std::vector<std::wstring> names;
            do {
                const std::wstring n = found.cFileName;
                if (n != L"." && n != L"..") names.push_back(n);
            } while (FindNextFileW(h, &found));
            FindClose(h);
            for (const auto& n : names) remove_tree_w(path + L"\\" + n);
        }
    }
    // If the folder could not be listed, a folder that still has content fails here and throws.
    remove_entry(path, attrs);
}

// path made a real folder: a link, junction or file there is removed first.
// Returns true when it was made.
bool real_folder(const std::wstring& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        // A real folder already in place is kept with its contents.
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !is_link(attrs)) return false;
        remove_entry(path, attrs);
    }
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw std::runtime_error("cannot create " + narrow(path) + ": " +
                                 last_error_text(GetLastError()));
    return true;
}

std::vector<std::wstring> parts_of(const std::string& rel) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    // Empty parts are skipped: "data/maps/" gives "data" and "maps", and the last round, with
    // start at 10, finds nothing to add. A path with no parts at all throws, so callers can use
    // parts.back().
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start) parts.push_back(widen(rel.substr(start, end - start)));
        start = end + 1;
    }
    if (parts.empty()) throw std::runtime_error("no path to install under: \"" + rel + "\"");
    return parts;
}

// root\part\part... for all but the last part, each made a real folder.
std::wstring parent_folder(const std::string& root, const std::vector<std::wstring>& parts) {
    // For the root C:\game and the parts data, maps and a.txt this returns C:\game\data\maps,
    // creating both folders as needed. The root itself is not created and must exist.
    std::wstring dir = widen(root);
    // Written as i + 1 < size so that an empty list cannot wrap around below zero.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        dir += L"\\" + parts[i];
        real_folder(dir);
    }
    return dir;
}

}  // namespace

// Returns false when a real folder was already there, true when one had to be made.
bool install_folder(const std::string& root, const std::string& rel) {
    const auto parts = parts_of(rel);
    return real_folder(parent_folder(root, parts) + L"\\" + parts.back());
}

void install_file(const std::string& root, const std::string& rel, const std::string& from) {
    const auto parts = parts_of(rel);
    const std::wstring target = parent_folder(root, parts) + L"\\" + parts.back();
    // Whatever stands there goes first: a folder whole, a link itself.
    remove_tree_w(target);
    // The file is moved, not copied, so from is gone afterwards. Without the flag that allows
    // copying, the move fails between volumes, so from must lie on the same volume as root.
    if (!MoveFileExW(widen(from).c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw std::runtime_error("cannot install " + root + "\\" + rel + ": " +
                                 last_error_text(GetLastError()));
}

// Never replaces anything: if the target name is taken, even by a link, it returns false and
// leaves from where it is. The parent folders have been made by then.
bool install_new_folder(const std::string& root, const std::string& rel, const std::string& from) {
    const auto parts = parts_of(rel);
    const std::wstring target = parent_folder(root, parts) + L"\\" + parts.back();
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    // Without the replace flag, a target that appears after the check makes the move fail and
    // throw instead of being overwritten.
    if (!MoveFileExW(widen(from).c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
        throw std::runtime_error("cannot install " + root + "\\" + rel + ": " +
                                 last_error_text(GetLastError()));
    return true;
}

void remove_tree(const std::string& path) { remove_tree_w(widen(path)); }

std::uint64_t free_space(const std::string& path) {
    // This is the space the current user may use, which a disk quota can make smaller than what
    // the volume has free.
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(widen(path).c_str(), &available, nullptr, nullptr))
        throw std::runtime_error("cannot measure the free space of " + path + ": " +
                                 last_error_text(GetLastError()));
    return available.QuadPart;
}

// Waits until no one else holds the lock, since LockFileEx is not told to fail at once. The file
// is created when missing, and it stays on disk after the lock is released.
FileLock::FileLock(const std::string& path) : handle_(0) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path + ": " + last_error_text(GetLastError()));
    OVERLAPPED whole{};
    // The range covers the largest possible length. Windows allows locking beyond the end of a
    // file, so an empty lock file works too.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        throw std::runtime_error("cannot lock " + path + ": " + last_error_text(e));
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

// Closing the handle also releases the lock, and Windows does the same when the process ends.
FileLock::~FileLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void make_executable(const std::string&) {}

std::string read_file(const std::string& path) {
    ReadOnlyFile file(path);
    std::string out(static_cast<size_t>(file.size()), '\0');
    size_t done = 0;
    while (done < out.size()) {
        size_t n = file.read_at(done, out.data() + done, out.size() - done);
        // The file may have become shorter since its size was read; the text is then cut to what
        // was really there. Bytes added after opening are not read.
        if (n == 0) break;
        done += n;
    }
    out.resize(done);
    return out;
}

// Writes and flushes a neighbour file, then moves it over path, so a failure before the move
// leaves the old content in place. CREATE_NEW refuses a temporary name that has been taken again
// since the removal.
void write_file_atomically(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    // A link left at either name is replaced, never written through.
    remove_tree(temp);
    Handle h(CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot write " + temp + ": " + last_error_text(GetLastError()));
    DWORD written = 0;
    if (!WriteFile(h.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
        written != content.size() || !FlushFileBuffers(h.get()))
        throw std::runtime_error("cannot write " + temp + ": " + last_error_text(GetLastError()));
    // The file was opened without sharing, so it must be closed before it can be moved.
    CloseHandle(h.release());
    const DWORD attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && is_link(attrs)) remove_tree(path);
    if (!MoveFileExW(widen(temp).c_str(), widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw std::runtime_error("cannot write " + path + ": " + last_error_text(GetLastError()));
}

void set_unix_mode(const std::string&, unsigned) {}

// Windows has no SIGPIPE; writing to a closed connection only returns an error.
void ignore_broken_pipe() noexcept {}

// Must run before a Tcl interpreter is created, because Tcl looks at TCL_LIBRARY when it starts
// up.
void use_bundled_tcl_library() noexcept {
    std::filesystem::path lib;
    try {
        lib = native_path(executable_folder()) / L"lib";
    } catch (const std::exception&) {
        // The function is noexcept, so an exception from finding the folder must end here, or the
        // program would be terminated.
        return;
    }
    std::error_code ec;
    // Without the bundled init.tcl the environment stays as it was, and Tcl searches in its usual
    // places.
    if (!std::filesystem::exists(lib / L"tcl8.6" / L"init.tcl", ec)) return;
    // Ours win over whatever Tcl another program installed for the player.
    SetEnvironmentVariableW(L"TCL_LIBRARY", (lib / L"tcl8.6").c_str());
    SetEnvironmentVariableW(L"TK_LIBRARY", (lib / L"tk8.6").c_str());
}

void hide_folder(const std::string& path) noexcept {
    try {
        // The hidden attribute alone: the folder's other attributes are not kept.
        SetFileAttributesW(widen(path).c_str(), FILE_ATTRIBUTE_HIDDEN);
    } catch (...) {
    }
}

}  // namespace quellvar::platform
