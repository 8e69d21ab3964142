#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <thread>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <utility>
#include <stdexcept>
#include <system_error>

namespace quellvar::platform {

namespace {

// The first call only measures, the second fills a string of exactly that size. The length is
// passed explicitly, so n counts no terminator and none ends up inside the result. Malformed UTF-8
// throws rather than being replaced, because a silently altered path would name a different file.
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

// The reverse of widen, but it does not throw on bad input: with flags 0 an unpaired surrogate
// becomes U+FFFD. A file name holding one therefore does not survive a trip through narrow and
// widen.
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

// Takes the code as a parameter, so a caller can save it before a cleanup call such as CloseHandle
// overwrites the thread's last error.
std::string last_error_text(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast of &buf and the LocalFree below. IGNORE_INSERTS is needed since no
    // arguments are passed for placeholders such as %1. A code without a message gives "error "
    // and the number.
    DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = len ? std::wstring(buf, len) : L"error " + std::to_wstring(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return narrow(text);
}

// A write to path refused: a full disk is no room, which the player can
// make.
[[noreturn]] void write_failed(const std::string& path, DWORD error) {
    const std::string message = "cannot write " + path + ": " + last_error_text(error);
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
        const std::string folder = parent_path(path).empty() ? "." : parent_path(path);
        std::uint64_t free = 0;
        try {
            free = free_space(folder);
        } catch (const std::exception&) {
        }
        throw NoRoom(message, 0, free, folder);
    }
    throw std::runtime_error(message);
}

// One owned HANDLE.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        // Both null and INVALID_HANDLE_VALUE count as holding nothing, because OpenProcess reports
        // failure with the first and CreateFileW with the second.
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    // A copy would close the same handle twice, and by then Windows may have given the value to
    // another object.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    // Gives up ownership: the destructor then does nothing and the caller must close the handle.
    // write_file_atomically uses this to close its file before moving it.
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_;
};

// The form of a path every call into Windows takes: absolute, backslashes
// between parts, and the "\\?\" prefix before it ("\\?\UNC\" for a share),
// so that no part of Windows cuts it at MAX_PATH (260 characters) and a game
// installed deep in a player's folders installs whole.
std::wstring win_path(const std::string& utf8) {
    std::wstring w = widen(utf8);
    // A path that already has a device prefix is returned untouched, so applying win_path twice is
    // harmless, but forward slashes in such a path stay as they are. An empty path stays empty
    // instead of turning into the working folder.
    if (w.empty() || w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    // GetFullPathNameW resolves ".", ".." and the working folder, which the
    // prefix turns off.
    std::wstring full(w.size() + MAX_PATH, L'\0');
    for (;;) {
        // The return value has two meanings: on success the length without the terminator, and
        // when the buffer is too small the size needed with it. Hence n < full.size() means done.
        // Otherwise the buffer grows to n and the call is repeated, in a loop because the working
        // folder may change in between.
        const DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) throw std::runtime_error("cannot make " + utf8 + " absolute: " + last_error_text(GetLastError()));
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    // A share drops its two leading backslashes before the prefix: "//server/share/x" becomes
    // "\\?\UNC\server\share\x", while "C:/games/../q" becomes "\\?\C:\q".
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Quotes one argument so that the C runtime's command-line parser gives it
// back unchanged (backslashes before a quote are doubled).
std::wstring quote_argument(const std::wstring& arg) {
    // An empty argument has to be quoted too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

// Set by use_bundled_tcl_library: the launcher's business, not the game's.
// What the player had under these names, if anything, is what the game gets.
bool tcl_variables_set = false;
// Filled by use_bundled_tcl_library and read by game_environment. An empty optional means there
// was no value to give back, so the name is left out of the game's environment altogether.
std::pair<const wchar_t*, std::optional<std::wstring>> tcl_variables[] = {
    {L"TCL_LIBRARY", std::nullopt}, {L"TK_LIBRARY", std::nullopt}};

// This process's environment as the game gets it: sorted by name, letter
// case aside, as CreateProcessW wants a block it is given.
std::wstring game_environment() {
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a row of null-terminated strings ended by an empty one, so each step skips a
    // string and its terminator.
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) entries.emplace_back(p);
    if (block) FreeEnvironmentStringsW(block);
    const auto name_of = [](const std::wstring& entry) {
        // "=C:=C:\\x" entries start with "="; their name runs to the second.
        return entry.substr(0, entry.find(L'=', 1));
    };
    const auto same = [](const std::wstring& a, const wchar_t* b) {
        return CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
    };
    if (tcl_variables_set) {
        // The launcher's own values are taken out first and the player's added after. The other
        // way round, the erase would remove the player's values as well.
        std::erase_if(entries, [&](const std::wstring& e) {
            const std::wstring name = name_of(e);
            return same(name, L"TCL_LIBRARY") || same(name, L"TK_LIBRARY");
        });
        for (const auto& [name, value] : tcl_variables)
            if (value) entries.push_back(std::wstring(name) + L"=" + *value);
    }
    std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
        const std::wstring na = name_of(a), nb = name_of(b);
        return CompareStringOrdinal(na.c_str(), -1, nb.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring out;
    // Each entry ends in a null and one more null ends the block. With no entries there is no
    // entry terminator to count on, so a second null is added to make the required pair.
    for (const auto& e : entries) out += e + L'\0';
    out += L'\0';
    if (entries.empty()) out += L'\0';
    return out;
}

// Joins the quoted arguments with single spaces: {"tar", "a b"} becomes tar "a b". An empty
// argument still adds two quote characters, so testing whether line is empty is enough to place
// the spaces.
std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& a : argv) {
        if (!line.empty()) line.push_back(L' ');
        line += quote_argument(widen(a));
    }
    return line;
}

}  // namespace

std::string system_ca_file(const std::string&) { return ""; }

std::string os_name() { return "windows"; }

bool stderr_is_terminal() noexcept {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so it fails when the error output is
    // redirected to a file or a pipe, or is absent.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// Ignores the parameters and parses the process's UTF-16 command line, since the char** form is in
// the ANSI code page and could lose characters. The loop starts at 1 to leave out the program
// name. CommandLineToArgvW returns a single block, so one LocalFree releases the array and its
// strings.
std::vector<std::string> arguments(int, char**) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) throw std::runtime_error("cannot read the command line: " + last_error_text(GetLastError()));
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) out.push_back(narrow(wide[i]));
    LocalFree(wide);
    return out;
}

char path_separator() { return '\\'; }

std::string join_path(const std::string& a, const std::string& b) {
    return a + path_separator() + b;
}

std::string executable_folder() { return parent_path(executable_path()); }

std::string executable_path() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        // When the buffer is too small the path is cut and the return value equals the buffer
        // size, so only n < self.size() proves it whole. Otherwise the buffer doubles, from 260 to
        // 520 and on.
        const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0)
            throw std::runtime_error("cannot find the program's own file: " +
                                     last_error_text(GetLastError()));
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    return narrow(self);
}

std::string current_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) throw std::runtime_error("cannot read the current directory: " + ec.message());
    return narrow(cwd.wstring());
}

// Unlike win_path this adds no "\\?\" prefix, so the result stays readable in messages and usable
// by other programs.
std::string absolute_path(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(widen(path)), ec);
    if (ec) throw std::runtime_error("cannot make " + path + " absolute: " + ec.message());
    return narrow(abs.wstring());
}

// Works on the text alone and does not touch the disk: "C:\a\b" gives "C:\a", and a bare name
// gives an empty string.
std::string parent_path(const std::string& path) {
    return narrow(std::filesystem::path(widen(path)).parent_path().wstring());
}

bool exists(const std::string& path) {
    if (path.empty()) return false;
    // The attributes are those of the entry itself, so a link whose target is gone still counts as
    // existing.
    return GetFileAttributesW(win_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A link to a file passes here, while kind_of reports the same entry as Kind::Link. Use kind_of
// where links must be told apart.
bool is_file(const std::string& path) {
    if (path.empty()) return false;
    DWORD attrs = GetFileAttributesW(win_path(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// Starts program as start_detached says; its process handle.
HANDLE spawn(const std::string& program, const std::string& working_dir) {
    // Passing the program as the application name starts exactly that file, with no search of the
    // path. It is repeated as the first word of the command line because the program expects its
    // own name there.
    std::wstring app = widen(program);
    std::wstring line = command_line({program});
    std::wstring dir = widen(working_dir);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring environment = game_environment();
    // bInheritHandles FALSE: the game gets none of the launcher's handles.
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), dir.c_str(), &si, &pi))
        throw std::runtime_error("cannot start " + program + ": " +
                                 last_error_text(GetLastError()));
    // The thread handle is closed here. The process handle passes to the caller, who must close
    // it.
    Handle thread(pi.hThread);
    return pi.hProcess;
}

}  // namespace

void start_detached(const std::string& program, const std::string& working_dir) {
    // Closing the handle does not end the process; it only gives up the means to wait for it or
    // ask for its exit code.
    Handle process(spawn(program, working_dir));
}

Process::Process(const std::string& program, const std::string& working_dir)
    : handle_(reinterpret_cast<std::intptr_t>(spawn(program, working_dir))) {}

Process::~Process() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// A wait of zero milliseconds asks without blocking. Once the end has been seen, ended_ stays true
// and later calls skip the system; the exit code is stored in code_ at that same moment.
bool Process::running() {
    if (ended_) return false;
    ended_ = WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0;
    DWORD code = 0;
    if (ended_ && GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code)) code_ = static_cast<int>(code);
    return !ended_;
}

void Process::kill() noexcept {
    if (ended_) return;
    TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
    // TerminateProcess only starts the ending, so the wait is what lets a caller count on the
    // process being gone, along with its hold on files.
    WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE);
    ended_ = true;
}

namespace {

// Gives the creation time as one 64-bit number. The high half is cast before the shift because a
// DWORD has only 32 bits. Zero means the time could not be read, and wait_for_end takes a stored
// zero as "unknown" and skips the comparison.
std::uint64_t started_of(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

ProcessRef this_process() {
    // GetCurrentProcess returns a pseudo-handle that needs no closing, so it is not wrapped in a
    // Handle.
    return {static_cast<std::int64_t>(GetCurrentProcessId()), started_of(GetCurrentProcess())};
}

// Returns false only when the wait does not see the process end within limit. An id of zero or
// below, or one that cannot be opened, counts as ended. While the handle is open Windows does not
// reuse the id, so the start time checked here holds for the whole wait.
bool wait_for_end(const ProcessRef& p, std::chrono::milliseconds limit) {
    if (p.id <= 0) return true;
    Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p.id)));
    if (!process.get()) return true;
    // Windows hands a freed id out again soon: another process by it is
    // not the one asked about.
    if (p.started != 0 && started_of(process.get()) != p.started) return true;
    return WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

namespace {

// The event the starter waits on beside the program it started, named by
// that program's id: set by the program, it lets the starter end.
std::wstring starter_event_name(DWORD program_id) {
    return L"Local\\quellvar-starter-" + std::to_wstring(program_id);
}

// This process's standard handle, as one a child inherits; null where there
// is none.
HANDLE inheritable_std(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

}  // namespace

int run_as_starter(const std::string& program, const std::string& working_dir) {
    // The program lives in a job that ends it when this process ends (killed
    // by whoever watches it, say), and that nothing it starts belongs to:
    // the game outlives the launcher.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.get()) throw std::runtime_error("cannot make a job for " + program + ": " + last_error_text(GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
        throw std::runtime_error("cannot set up the job for " + program + ": " + last_error_text(GetLastError()));
    Handle in(inheritable_std(STD_INPUT_HANDLE)), out(inheritable_std(STD_OUTPUT_HANDLE)),
        err(inheritable_std(STD_ERROR_HANDLE));
    std::wstring app = widen(program);
    std::wstring line = command_line({program});
    std::wstring dir = widen(working_dir);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.get();
    si.hStdOutput = out.get();
    si.hStdError = err.get();
    PROCESS_INFORMATION pi{};
    // The only handles this process lets be inherited are those three.
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, dir.c_str(),
                        &si, &pi))
        throw std::runtime_error("cannot start " + program + ": " + last_error_text(GetLastError()));
    Handle process(pi.hProcess), thread(pi.hThread);
    Handle release(CreateEventW(nullptr, TRUE, FALSE, starter_event_name(pi.dwProcessId).c_str()));
    if (!AssignProcessToJobObject(job.get(), process.get()) || !release.get()) {
        const DWORD e = GetLastError();
        TerminateProcess(process.get(), 1);
        throw std::runtime_error("cannot watch " + program + ": " + last_error_text(e));
    }
    ResumeThread(thread.get());
    const HANDLE waits[] = {process.get(), release.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        // Let go: the program goes on without this process.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
        return 0;
    }
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    return static_cast<int>(code);
}

void alert(const std::string& headline, const std::string& detail) noexcept {
    try {
        const std::wstring text = widen(headline + "\n\n" + detail);
        MessageBoxW(nullptr, text.c_str(), L"Quellvar", MB_OK | MB_ICONERROR);
    } catch (...) {
    }
}

void release_starter() noexcept {
    Handle release(OpenEventW(EVENT_MODIFY_STATE, FALSE, starter_event_name(GetCurrentProcessId()).c_str()));
    if (release.get()) SetEvent(release.get());
}

// Returns the program's exit code, or -1 when it could not be started or waited for. The null
// environment means the child inherits this process's variables, including the bundled Tcl ones,
// unlike spawn, which passes game_environment.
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
    return static_cast<int>(code);
}

// Gives the extended form, which is what OutputFile needs: it hands its path to Windows as it is.
std::filesystem::path native_path(const std::string& utf8) { return win_path(utf8); }

ReadOnlyFile::ReadOnlyFile(const std::string& utf8) : path_(utf8) {
    // Others may go on writing, or replace it: an archive is read while it
    // downloads.
    HANDLE h = CreateFileW(win_path(utf8).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + utf8 + ": " + last_error_text(GetLastError()));
    handle_ = reinterpret_cast<std::intptr_t>(h);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        // The message is fetched before CloseHandle, which may change the last error. The handle
        // is closed by hand because a destructor does not run for an object whose constructor
        // throws.
        std::string why = last_error_text(GetLastError());
        CloseHandle(h);
        throw std::runtime_error("cannot read " + utf8 + ": " + why);
    }
    // The size is taken once, at opening. If the file grows afterwards, size_ does not follow.
    size_ = static_cast<std::uint64_t>(size.QuadPart);
}

ReadOnlyFile::~ReadOnlyFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// Reads at an explicit offset, whatever the handle's current position is. May return fewer bytes
// than asked, so callers loop as read_file does; 0 means the end of the file.
std::size_t ReadOnlyFile::read_at(std::uint64_t offset, void* into, std::size_t len) {
    OVERLAPPED at{};
    // The offset is split into two 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so one call asks for at most 2^30 bytes. Casting len directly
    // would cut a large value to its low 32 bits.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), into, want, &got, &at)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF) return 0;
        throw std::runtime_error("cannot read " + path_ + ": " + last_error_text(e));
    }
    return got;
}

namespace {

// Writes len bytes at offset through h, a synchronous handle (whose own
// position moves past them). Throws naming path.
void write_at_offset(HANDLE h, std::uint64_t offset, const void* data, std::size_t len, const std::string& path) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, &at)) write_failed(path, GetLastError());
        p += written;
        len -= written;
        offset += written;
    }
}

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path, bool append, bool durable)
    : path_(path), handle_(0), durable_(durable) {
    // Whatever stands at the name goes first, so a link there is replaced
    // and never written through; one kept to append to must be no link.
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (append && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        throw std::runtime_error("cannot write " + narrow(path.wstring()) + ": it is a link");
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
    // Zero means finish has already closed the handle. Errors from closing are not reported here,
    // so a caller who needs to know about them must call finish.
    if (handle_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void OutputFile::write(const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), p, chunk, &written, nullptr))
            write_failed(narrow(path_.wstring()), GetLastError());
        p += written;
        len -= written;
    }
}

void OutputFile::write_at(std::uint64_t offset, const void* data, std::size_t len) {
    // A synchronous handle writes at the offset given and moves its own
    // position past it: it is put back after.
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER here{}, zero{};
    if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT))
        throw std::runtime_error("cannot write " + narrow(path_.wstring()) + ": " + last_error_text(GetLastError()));
    write_at_offset(h, offset, data, len, narrow(path_.wstring()));
    if (!SetFilePointerEx(h, here, nullptr, FILE_BEGIN))
        throw std::runtime_error("cannot write " + narrow(path_.wstring()) + ": " + last_error_text(GetLastError()));
}

// SetEndOfFile cuts the file at the current position, so the pointer has to be moved first. After
// 100 bytes, rewind_to(60) leaves 60, and the next write continues from there.
void OutputFile::rewind_to(std::uint64_t offset) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        throw std::runtime_error("cannot write " + narrow(path_.wstring()) + ": " + last_error_text(GetLastError()));
}

void OutputFile::finish(unsigned) {
    // flush_tree makes it durable when that is wanted.
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // Cleared before closing, so that the destructor does not close the handle a second time when
    // the throw below happens.
    handle_ = 0;
    if (!CloseHandle(h))
        throw std::runtime_error("cannot write " + narrow(path_.wstring()) + ": " +
                                 last_error_text(GetLastError()));
}

namespace {

bool is_link(DWORD attrs) { return attrs & FILE_ATTRIBUTE_REPARSE_POINT; }

// What another program's hold makes Windows answer; an antivirus lets go
// within moments, so a refusal like this is tried again.
bool held(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// Runs act (a move or a removal, true when it succeeded) until it succeeds,
// fails for another reason than a hold, or HELD_FILE_RETRY has passed.
template <typename Act>
bool retrying(Act act) {
    const auto until = std::chrono::steady_clock::now() + HELD_FILE_RETRY;
    std::chrono::milliseconds pause{20};
    for (;;) {
        if (act()) return true;
        const DWORD error = GetLastError();
        if (!held(error) || std::chrono::steady_clock::now() + pause > until) {
            // Reading the clock may disturb the last error, so it is set again for callers, who
            // build their message or decision from GetLastError.
            SetLastError(error);
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
}

// The names in folder (an extended path), without "." and "..".
std::vector<WIN32_FIND_DATAW> entries_of(const std::wstring& folder) {
    std::vector<WIN32_FIND_DATAW> out;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        // An empty result, not a failure: nothing matched the pattern.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;
        throw std::runtime_error("cannot read " + narrow(folder) + ": " +
                                 last_error_text(GetLastError()));
    }
    do {
        const std::wstring n = found.cFileName;
        if (n != L"." && n != L"..") out.push_back(found);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return out;
}

// Puts a folder before what it holds and joins names with "/", as in "data", "data/maps",
// "data/maps/a.bin". A link is listed with folder false and not entered, which keeps the walk
// inside the tree and out of link cycles.
void list_below(const std::wstring& folder, const std::string& rel, std::vector<TreeEntry>& out) {
    for (const auto& e : entries_of(folder)) {
        const std::string name = narrow(e.cFileName);
        const std::string below = rel.empty() ? name : rel + "/" + name;
        const bool real_folder = (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                 !is_link(e.dwFileAttributes);
        out.push_back({below, real_folder});
        if (real_folder) list_below(folder + L"\\" + e.cFileName, below, out);
    }
}

// Removes the entry at path itself: a file, a link or junction (never its
// target), or an empty folder. Read-only files too.
void remove_entry(const std::wstring& path, DWORD attrs) {
    // Windows refuses to delete a read-only file, so the attribute is cleared first. The result is
    // not checked, because the removal itself will show whether it worked.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL | (attrs & FILE_ATTRIBUTE_DIRECTORY));
    const bool ok = retrying([&] {
        return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                  : DeleteFileW(path.c_str());
    });
    // An entry that is already gone counts as removed, so a second program clearing the same path
    // causes no failure.
    if (!ok && GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
        throw std::runtime_error("cannot remove " + narrow(path) + ": " +
                                 last_error_text(GetLastError()));
}

// Empties a folder before removing it, as RemoveDirectoryW takes only empty ones. A link to a
// folder is not entered: its target's contents stay and just the link goes. A path that does not
// exist is no error.
void remove_tree_w(const std::wstring& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !is_link(attrs))
        for (const auto& e : entries_of(path)) remove_tree_w(path + L"\\" + e.cFileName);
    remove_entry(path, attrs);
}

// True when path is a plain file a rename may replace now: no running
// program maps it (a running program's file refuses being written, though
// not being renamed), nobody else holds it, and it is not read-only.
bool replaceable_now(const std::wstring& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) ||
        is_link(attrs))
        return false;
    Handle h(CreateFileW(path.c_str(), DELETE | FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return h.get() != INVALID_HANDLE_VALUE;
}

}  // namespace

std::vector<TreeEntry> list_tree(const std::string& root) {
    std::vector<TreeEntry> out;
    list_below(win_path(root), "", out);
    return out;
}

Kind kind_of(const std::string& path) {
    const DWORD attrs = GetFileAttributesW(win_path(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Kind::Missing;
    if (is_link(attrs)) return Kind::Link;
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File;
}


void remove_file(const std::string& path) {
    const std::wstring w = win_path(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return;
    remove_entry(w, attrs);
}

// Compares volume serial numbers, and throws if either path cannot be opened, so both must exist.
// It matters for the moves here: they do not allow copying, so MoveFileExW fails between volumes.
bool same_volume(const std::string& a, const std::string& b) {
    const auto volume = [](const std::string& path) {
        // Folders open only with backup semantics; a link is looked at itself.
        Handle h(CreateFileW(win_path(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (h.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h.get(), &info))
            throw std::runtime_error("cannot look at " + path + ": " +
                                     last_error_text(GetLastError()));
        return info.dwVolumeSerialNumber;
    };
    return volume(a) == volume(b);
}

bool in_use(const std::string& path, bool renaming) {
    const std::wstring w = win_path(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // Opened as a move or a removal would open it, sharing everything: only
    // another program's hold refuses that. A running program refuses being
    // written as well, but not being renamed.
    const DWORD access =
        DELETE | ((attrs & FILE_ATTRIBUTE_READONLY) || renaming ? 0 : FILE_WRITE_DATA);
    Handle h(CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() != INVALID_HANDLE_VALUE) return false;
    const DWORD error = GetLastError();
    // Narrower than held: ERROR_ACCESS_DENIED is not counted, as it may come from missing rights
    // and not from another program.
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

void make_folders(const std::string& path) {
    // From the deepest missing folder up, then made downwards.
    std::vector<std::wstring> missing;
    std::wstring w = win_path(path);
    // For C:\a\b\c where only C:\a exists, missing collects C:\a\b\c and then C:\a\b, and the
    // reverse loop below makes C:\a\b first. CreateDirectoryW makes one level at a time, so this
    // order is required.
    while (!w.empty() && GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
        missing.push_back(w);
        const size_t slash = w.rfind(L'\\');
        if (slash == std::wstring::npos || slash < 7) break;  // "\\?\C:\" stays
        w.resize(slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("cannot create folder " + narrow(*it) + ": " +
                                     last_error_text(GetLastError()));
}

void flush_tree(const std::string& folder) {
    // Windows flushes file by file: each file under folder, opened again.
    const std::wstring root = win_path(folder);
    for (const auto& entry : list_tree(folder)) {
        if (entry.folder) continue;
        // list_tree joins with "/", but under the "\\?\" prefix Windows does not translate
        // slashes, so they are replaced here.
        std::wstring path = root + L"\\" + widen(entry.rel);
        for (auto& c : path)
            if (c == L'/') c = L'\\';
        // FlushFileBuffers needs a handle with write access, though nothing is written.
        Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (h.get() == INVALID_HANDLE_VALUE || !FlushFileBuffers(h.get()))
            throw std::runtime_error("cannot flush " + narrow(path) + ": " +
                                     last_error_text(GetLastError()));
    }
}

// NTFS journals its names itself; the moves are made write-through.
void flush_folders(const std::vector<std::string>&) {}

namespace {

// path made a real folder: a link, junction or file there is removed first.
// Returns true when it was made.
bool real_folder(const std::wstring& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        // False tells the caller that the folder was there before, so its contents are not new.
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !is_link(attrs)) return false;
        remove_entry(path, attrs);
    }
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw std::runtime_error("cannot create " + narrow(path) + ": " +
                                 last_error_text(GetLastError()));
    return true;
}

// Splits at "/" and drops empty pieces: "a//b/" gives "a" and "b". At least one part is guaranteed
// on return, which is why callers can use parts.back() without checking.
std::vector<std::wstring> parts_of(const std::string& rel) {
    std::vector<std::wstring> parts;
    size_t start = 0;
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
    std::wstring dir = win_path(root);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        dir += L"\\" + parts[i];
        real_folder(dir);
    }
    return dir;
}

// The path as messages show it: the folder the launcher was given, then the
// member's parts.
std::string shown(const std::string& root, const std::string& rel) {
    std::string out = root + "\\" + rel;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// A move of file refused: by a hold that outlasted the retries, which
// names the file another program holds, or for another reason.
[[noreturn]] void refused(const std::string& what, const std::string& file, DWORD error) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
        throw FileHeld(what + ": another program is using it", file);
    throw std::runtime_error(what + ": " + last_error_text(error));
}

}  // namespace

namespace {

// root\part\part... for all but the last part, when each is a real
// folder; nothing when one is not.
std::optional<std::wstring> real_folders_to(const std::string& root, const std::vector<std::wstring>& parts) {
    std::wstring dir = win_path(root);
    for (size_t i = 0;; ++i) {
        const DWORD attrs = GetFileAttributesW(dir.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || is_link(attrs))
            return std::nullopt;
        if (i + 1 >= parts.size()) return dir;
        dir += L"\\" + parts[i];
    }
}

// Size and last write time, each joined from two 32-bit halves, with the third value fixed at 0.
// Folders, links and absent files give nothing, so a stamp describes a plain file.
std::optional<Stamp> stamp_w(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || is_link(data.dwFileAttributes))
        return std::nullopt;
    return Stamp{(static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                 static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                           data.ftLastWriteTime.dwLowDateTime),
                 0};
}

}  // namespace

// Deletes the file only if its size and write time still equal stamp, so one changed since is
// kept. Returns false, with nothing removed, when the file is absent, differs or is reached
// through a link.
bool remove_unchanged(const std::string& root, const std::string& rel, const Stamp& stamp) {
    const auto parts = parts_of(rel);
    const auto folder = real_folders_to(root, parts);
    if (!folder) return false;
    const std::wstring file = *folder + L"\\" + parts.back();
    const auto now = stamp_w(file);
    if (!now || !(*now == stamp)) return false;
    remove_entry(file, GetFileAttributesW(file.c_str()));
    // Folders left empty go, deepest first; the first that holds anything
    // (or cannot go) ends it.
    std::wstring dir = *folder;
    // For "a/b/c.txt" i runs 1, 0: root\a\b is tried, then "\b" is cut off and root\a is tried.
    // The root is never removed, and with a single part the loop does not run. RemoveDirectoryW
    // refuses a folder that holds anything, which is what ends the climb.
    for (size_t i = parts.size() - 1; i-- > 0;) {
        if (!RemoveDirectoryW(dir.c_str())) break;
        dir.resize(dir.size() - parts[i].size() - 1);
    }
    return true;
}

std::optional<Stamp> stamp_of(const std::string& path) { return stamp_w(win_path(path)); }

bool install_folder(const std::string& root, const std::string& rel) {
    const auto parts = parts_of(rel);
    return real_folder(parent_folder(root, parts) + L"\\" + parts.back());
}

void install_file(const std::string& root, const std::string& rel, const std::string& from) {
    const auto parts = parts_of(rel);
    const std::wstring target = parent_folder(root, parts) + L"\\" + parts.back();
    const std::wstring source = win_path(from);
    // A file that may be replaced now is, in one rename: its name never
    // names nothing, whenever the power goes.
    if (replaceable_now(target) &&
        retrying([&] { return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); }))
        return;
    // Whatever else stands there goes first: a folder whole, a link itself,
    // a read-only file.
    remove_tree_w(target);
    if (!retrying([&] {
            return MoveFileExW(source.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        }))
        refused("cannot install " + shown(root, rel), shown(root, rel), GetLastError());
}

bool install_new_folder(const std::string& root, const std::string& rel, const std::string& from) {
    const auto parts = parts_of(rel);
    const std::wstring target = parent_folder(root, parts) + L"\\" + parts.back();
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const std::wstring source = win_path(from);
    if (!retrying([&] { return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH); }))
        refused("cannot install " + shown(root, rel), shown(root, rel), GetLastError());
    return true;
}

void remove_tree(const std::string& path) { remove_tree_w(win_path(path)); }

PartFile::PartFile(const std::string& path) : path_(path), handle_(0) {
    const std::wstring w = win_path(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && ((attrs & FILE_ATTRIBUTE_DIRECTORY) || is_link(attrs))) remove_tree_w(w);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot write " + path + ": " + last_error_text(GetLastError()));
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

PartFile::~PartFile() {
    if (handle_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void PartFile::write_at(std::uint64_t offset, const void* data, std::size_t len) {
    write_at_offset(reinterpret_cast<HANDLE>(handle_), offset, data, len, path_);
}

// NTFS has no call to start writeback on a range; the flush at the end
// does it all.
void PartFile::start_writeback(std::uint64_t, std::uint64_t) noexcept {}

std::uint64_t PartFile::size() const {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &n))
        throw std::runtime_error("cannot look at " + path_ + ": " + last_error_text(GetLastError()));
    return static_cast<std::uint64_t>(n.QuadPart);
}

bool PartFile::sync_data() noexcept { return FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) != 0; }

// Files written here are not sparse: what was never written past the end
// is told by the length alone.
std::vector<std::pair<std::uint64_t, std::uint64_t>> PartFile::data_in(std::uint64_t offset,
                                                                       std::uint64_t len) const {
    const std::uint64_t end = std::min(offset + len, size());
    if (end <= offset) return {};
    return {{offset, end - offset}};
}

void PartFile::resize(std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), FileEndOfFileInfo, &end, sizeof(end)))
        throw std::runtime_error("cannot write " + path_ + ": " + last_error_text(GetLastError()));
}

void keep_aside(const std::string& path, const std::string& aside) {
    make_folders(parent_path(aside));
    const std::wstring from = win_path(path), to = win_path(aside);
    remove_tree_w(to);
    // A file that can be replaced in place keeps its name: aside becomes a
    // second link to it, or, on a file system without links, a durable copy.
    if (replaceable_now(from)) {
        if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return;
        if (CopyFileW(from.c_str(), to.c_str(), FALSE)) {
            Handle copy(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            if (copy.get() != INVALID_HANDLE_VALUE && FlushFileBuffers(copy.get())) return;
        }
        remove_tree_w(to);
    }
    // A running program's file cannot be replaced, only renamed: its name is
    // free until the caller moves another file in.
    if (!retrying([&] { return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH); }))
        refused("cannot move " + path + " aside to " + aside, path, GetLastError());
}

bool move_file(const std::string& from, const std::string& to) noexcept {
    try {
        make_folders(parent_path(to));
        const std::wstring source = win_path(from), target = win_path(to);
        remove_tree_w(target);
        // No MOVEFILE_COPY_ALLOWED: a rename or nothing.
        return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

void link_file(const std::string& from, const std::string& to) {
    const std::wstring source = win_path(from), temp = win_path(to + ".tmp"), target = win_path(to);
    remove_tree_w(temp);
    if (!CreateHardLinkW(temp.c_str(), source.c_str(), nullptr) && !CopyFileW(source.c_str(), temp.c_str(), TRUE))
        throw std::runtime_error("cannot link " + from + " to " + to + ": " + last_error_text(GetLastError()));
    if (!retrying([&] { return MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); }))
        refused("cannot name " + to, to, GetLastError());
}

bool same_file(const std::string& a, const std::string& b) noexcept {
    const auto id = [](const std::string& path) -> std::optional<std::pair<DWORD, std::uint64_t>> {
        try {
            Handle h(CreateFileW(win_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            BY_HANDLE_FILE_INFORMATION info{};
            if (h.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
            return std::pair{info.dwVolumeSerialNumber,
                             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const auto x = id(a), y = id(b);
    return x && y && *x == *y;
}

std::optional<std::string> resolved_path(const std::string& path) noexcept {
    try {
        // Opened through every link on the way (a link that dangles, or a
        // loop, opens nothing); the system names what it opened.
        Handle h(CreateFileW(win_path(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
        std::wstring name(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetFinalPathNameByHandleW(h.get(), name.data(), static_cast<DWORD>(name.size()),
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (n == 0) return std::nullopt;
            if (n < name.size()) {
                name.resize(n);
                break;
            }
            name.resize(n);
        }
        return narrow(name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

std::atomic<int> interrupt_signal{0};

BOOL WINAPI on_console_event(DWORD event) {
    interrupt_signal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    // Closing the console ends the process once this returns: the moment
    // between is the program's to undo what it did.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(4000);
    return TRUE;
}

}  // namespace

void catch_interrupts() noexcept { SetConsoleCtrlHandler(on_console_event, TRUE); }

int interrupted() noexcept { return interrupt_signal; }

// For cleanup where a failure must not matter, such as while another error is on its way. What
// could not be removed stays behind.
void discard(const std::string& path) noexcept {
    try {
        remove_tree(path);
    } catch (const std::exception&) {
    }
}

std::uint64_t free_space(const std::string& path) {
    // The folder, with a separator at its end, as GetDiskFreeSpaceExW wants.
    ULARGE_INTEGER available{};
    // The first result is what the calling user may use, which can be less than the volume's free
    // space where quotas apply.
    if (!GetDiskFreeSpaceExW((win_path(path) + L"\\").c_str(), &available, nullptr, nullptr))
        throw std::runtime_error("cannot measure the free space of " + path + ": " +
                                 last_error_text(GetLastError()));
    return available.QuadPart;
}

FileLock::FileLock(const std::string& path) : handle_(0) {
    HANDLE h = CreateFileW(win_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path + ": " + last_error_text(GetLastError()));
    OVERLAPPED whole{};
    // Without LOCKFILE_FAIL_IMMEDIATELY this blocks until the present holder lets go. The range
    // starts at 0 and has the largest length, and a range beyond the end may be locked, so an
    // empty file works too.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        throw std::runtime_error("cannot lock " + path + ": " + last_error_text(e));
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

// Closing the handle releases the lock. The file stays, ready for the next holder.
FileLock::~FileLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void make_executable(const std::string&) {}

std::string read_file(const std::string& path) {
    ReadOnlyFile file(path);
    std::string out(static_cast<size_t>(file.size()), '\0');
    size_t done = 0;
    while (done < out.size()) {
        size_t n = file.read_at(done, out.data() + done, out.size() - done);
        // The file may have become shorter since its size was taken; the result is then cut to
        // what was read.
        if (n == 0) break;
        done += n;
    }
    out.resize(done);
    return out;
}

void write_file_atomically(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    // A link or a folder left at either name is replaced, never written
    // through.
    remove_tree(temp);
    const std::wstring wtemp = win_path(temp), wpath = win_path(path);
    Handle h(CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot write " + temp + ": " + last_error_text(GetLastError()));
    DWORD written = 0;
    if (!WriteFile(h.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
        written != content.size() || !FlushFileBuffers(h.get()))
        write_failed(temp, GetLastError());
    CloseHandle(h.release());
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (is_link(attrs) || (attrs & FILE_ATTRIBUTE_DIRECTORY)))
        remove_tree(path);
    if (!retrying([&] {
            return MoveFileExW(wtemp.c_str(), wpath.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        }))
        refused("cannot write " + path, path, GetLastError());
}

void set_unix_mode(const std::string&, unsigned) {}

void ignore_broken_pipe() noexcept {}

// Points this process at the Tcl and Tk files beside the program, after saving what the player
// had. Call it once: a second call would save the bundled paths as the player's. If the bundled
// init.tcl is not found, nothing changes.
void use_bundled_tcl_library() noexcept {
    std::filesystem::path lib;
    try {
        lib = std::filesystem::path(widen(executable_folder())) / L"lib";
    } catch (const std::exception&) {
        return;
    }
    std::error_code ec;
    if (!std::filesystem::exists(lib / L"tcl8.6" / L"init.tcl", ec)) return;
    // Ours win over whatever Tcl another program installed for the player.
    for (auto& [name, value] : tcl_variables) {
        // An environment value holds at most 32767 characters with its terminator, so one call is
        // enough. A result of 0 covers both an unset and an empty variable, and value then stays
        // empty.
        std::wstring held(32767, L'\0');
        const DWORD n = GetEnvironmentVariableW(name, held.data(), static_cast<DWORD>(held.size()));
        if (n > 0 && n < held.size()) value = held.substr(0, n);
    }
    SetEnvironmentVariableW(L"TCL_LIBRARY", (lib / L"tcl8.6").c_str());
    SetEnvironmentVariableW(L"TK_LIBRARY", (lib / L"tk8.6").c_str());
    tcl_variables_set = true;
}

void refresh_desktop_entry() noexcept {}

void restrict_library_search() noexcept {
    // DLLs only from Windows' own folder: not from the working folder, where
    // a download lands, nor from the program's folder, which players write.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Updates the uninstall entry's version and size, but only if the entry exists and names this same
// folder. The key is opened, not created, so a copy without an installer's entry adds none, and a
// second copy elsewhere does not change the first one's.
void register_version(const std::string& folder, const std::string& version, std::uint64_t kib) noexcept {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quellvar",
                      0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    wchar_t place[32768];
    // One character is held back for the terminator written below, since a registry string may be
    // stored without one. A longer value makes the query fail, and the entry is then left alone.
    DWORD bytes = sizeof(place) - sizeof(wchar_t);
    DWORD type = 0;
    const bool named = RegQueryValueExW(key, L"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(place),
                                        &bytes) == ERROR_SUCCESS &&
                       type == REG_SZ;
    if (named) {
        place[bytes / sizeof(wchar_t)] = L'\0';
        // The same folder, however its path is spelled.
        std::error_code ec;
        if (std::filesystem::equivalent(std::filesystem::path(place), win_path(folder), ec) && !ec) {
            const std::wstring v = widen(version);
            // The byte count of a REG_SZ includes the terminator: "1.2" is 4 characters, so 8
            // bytes.
            RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
            // A REG_DWORD has 32 bits, so a larger size is held at the maximum and does not wrap
            // round to a small one.
            const DWORD size = static_cast<DWORD>(std::min<std::uint64_t>(kib, 0xffffffffu));
            RegSetValueExW(key, L"EstimatedSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&size), sizeof(size));
        }
    }
    RegCloseKey(key);
}

void hide_folder(const std::string& path) noexcept {
    try {
        // The hidden attribute alone: the folder's other attributes are not kept.
        SetFileAttributesW(win_path(path).c_str(), FILE_ATTRIBUTE_HIDDEN);
    } catch (...) {
    }
}

}  // namespace quellvar::platform
