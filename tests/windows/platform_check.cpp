// The Windows side of the platform layer, checked on Windows (or wine). No
// GoogleTest here: Debian has none built for mingw. Ends with the line
// "N passed, N failed".
//
// Also plays the game for the start test: started in a folder holding
// "be-a-game.txt", it writes its working folder to "started.txt" and ends;
// started with "--echo-args OUT ...", it writes the arguments it received.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace p = quellvar::platform;

namespace {

int passed = 0, failed = 0;

void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

template <typename A, typename B>
void check_eq(const A& a, const B& b, const std::string& what) {
    std::ostringstream s;
    s << what << ": got [" << a << "], want [" << b << "]";
    check(a == b, s.str());
}

std::wstring self_path() {
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return buf;
}

std::string narrow(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
    return s;
}

std::string slurp(const std::string& path) {
    std::ifstream f(p::native_path(path), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool wait_for(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        if (p::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int act_as_child() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc >= 3 && std::wstring(argv[1]) == L"--echo-args") {
        std::ofstream out(argv[2], std::ios::binary);
        for (int i = 3; i < argc; ++i) out << narrow(argv[i]) << '\n';
        return 0;
    }
    // "--is-hidden PATH": 0 when PATH carries the hidden attribute, 1 when
    // not, 2 when it cannot be read; for tests driving the launcher from
    // outside.
    if (argc == 3 && std::wstring(argv[1]) == L"--is-hidden") {
        const DWORD attrs = GetFileAttributesW(argv[2]);
        if (attrs == INVALID_FILE_ATTRIBUTES) return 2;
        return (attrs & FILE_ATTRIBUTE_HIDDEN) ? 0 : 1;
    }
    // "--hold PATH": holds PATH open sharing nothing, as a running game or
    // a virus scanner does, says so in PATH.held, and waits to be killed.
    if (argc == 3 && std::wstring(argv[1]) == L"--hold") {
        HANDLE held = CreateFileW(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (held == INVALID_HANDLE_VALUE) return 2;
        std::ofstream(std::filesystem::path(std::wstring(argv[2]) + L".held")) << "held";
        Sleep(120000);
        CloseHandle(held);
        return 0;
    }
    // "--shortcut LNK OUT": the shortcut's target and working folder, read
    // back through the shell as Explorer reads them, a line each in OUT.
    if (argc == 4 && std::wstring(argv[1]) == L"--shortcut") {
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
        IShellLinkW* link = nullptr;
        IPersistFile* file = nullptr;
        wchar_t target[MAX_PATH] = {}, folder[MAX_PATH] = {};
        const bool ok =
            SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IShellLinkW, reinterpret_cast<void**>(&link))) &&
            SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
            SUCCEEDED(file->Load(argv[2], STGM_READ)) &&
            SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
            SUCCEEDED(link->GetWorkingDirectory(folder, MAX_PATH));
        if (file) file->Release();
        if (link) link->Release();
        CoUninitialize();
        if (!ok) return 1;
        std::ofstream(argv[3], std::ios::binary) << narrow(target) << '\n' << narrow(folder) << '\n';
        return 0;
    }
    // "--known-folders OUT": the player's desktop, Start-menu programs and
    // local application data folders, a line each in OUT.
    if (argc == 3 && std::wstring(argv[1]) == L"--known-folders") {
        std::ofstream out(argv[2], std::ios::binary);
        for (const auto& id : {FOLDERID_Desktop, FOLDERID_Programs, FOLDERID_LocalAppData}) {
            PWSTR path = nullptr;
            if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &path))) return 1;
            out << narrow(path) << '\n';
            CoTaskMemFree(path);
        }
        return 0;
    }
    // "--starter PROGRAM DIR": stands in for PROGRAM, as the launcher's
    // starter does.
    if (argc == 4 && std::wstring(argv[1]) == L"--starter")
        return p::run_as_starter(narrow(argv[2]), narrow(argv[3]));
    // Started by a starter, as its program: by the file in its folder, it
    // ends with a code, or starts a long game and sleeps, or lets its
    // starter go and sleeps.
    if (p::exists("exit-with.txt")) return std::stoi(slurp("exit-with.txt"));
    if (p::exists("be-a-long-game.txt")) {
        std::ofstream("long-game.pid") << GetCurrentProcessId();
        Sleep(60000);
        return 0;
    }
    if (p::exists("be-a-sleeper.txt")) {
        p::start_detached(narrow(self_path()), p::current_directory() + "\\game");
        std::ofstream("sleeper.pid") << GetCurrentProcessId();
        Sleep(60000);
        return 0;
    }
    if (p::exists("be-a-releaser.txt")) {
        p::release_starter();
        std::ofstream("releaser.pid") << GetCurrentProcessId();
        Sleep(60000);
        return 0;
    }
    if (p::exists("be-a-game.txt")) {
        // Its folder, then what it sees of Tcl's variables: the launcher's
        // own must not reach it.
        std::string text = p::current_directory() + "\n";
        for (const char* name : {"TCL_LIBRARY", "TK_LIBRARY"})
            if (const char* value = std::getenv(name)) text += std::string(name) + "=" + value + "\n";
        std::ofstream out("started.txt", std::ios::binary);
        out << text;
        return 0;
    }
    return -1;
}

}  // namespace

int main() {
    if (int rc = act_as_child(); rc >= 0) return rc;

    check_eq(p::os_name(), std::string("windows"), "os_name");
    check_eq(p::path_separator(), '\\', "path_separator");
    check_eq(p::join_path(".game_data", "version.txt"), std::string(".game_data\\version.txt"),
             "join_path");
    check_eq(p::join_path("base", "assets/img.png"), std::string("base\\assets/img.png"),
             "join_path keeps the relative part");

    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // Wine hands out the same process ids again: start from an empty folder.
    const std::string dir = narrow(tmp) + "quellvar-check-" + std::to_string(GetCurrentProcessId());
    std::error_code ec;
    std::filesystem::remove_all(p::native_path(dir), ec);
    CreateDirectoryW(p::native_path(dir).c_str(), nullptr);
    SetCurrentDirectoryW(p::native_path(dir).c_str());
    check_eq(p::current_directory(), dir, "current_directory");
    check_eq(p::absolute_path("x\\y.exe"), dir + "\\x\\y.exe", "absolute_path");
    check_eq(p::parent_path(dir + "\\x\\y.exe"), dir + "\\x", "parent_path");

    // The version record, replaced whole.
    p::write_file_atomically("v.txt", "1.4.0");
    p::write_file_atomically("v.txt", "1.5.0-ñ");
    check_eq(p::read_file("v.txt"), std::string("1.5.0-ñ"), "write_file_atomically replaces");
    check(!p::exists("v.txt.tmp"), "no temporary file left");
    check(p::is_file("v.txt") && !p::is_file("."), "is_file");

    {
        p::ReadOnlyFile f("v.txt");
        check_eq(f.size(), 8u, "ReadOnlyFile size");
        char buf[16] = {};
        check_eq(f.read_at(2, buf, sizeof buf), 6u, "read_at count");
        check_eq(std::string(buf, 6), std::string("5.0-ñ"), "read_at bytes");
        check_eq(f.read_at(8, buf, sizeof buf), 0u, "read_at at the end");
    }
    bool threw = false;
    try {
        p::ReadOnlyFile missing("missing.zip");
    } catch (const std::runtime_error& e) {
        threw = std::string(e.what()).find("missing.zip") != std::string::npos;
    }
    check(threw, "ReadOnlyFile names a missing file");

    // Hiding the game folder, a name outside ASCII included. The prefix must
    // not report dot-names as hidden by itself (ShowDotFiles), or this
    // proves nothing.
    const std::string game = ".game_data-ñ";
    CreateDirectoryW(p::native_path(game).c_str(), nullptr);
    check(p::exists(game), "exists with a UTF-8 name");
    check(!(GetFileAttributesW(p::native_path(game).c_str()) & FILE_ATTRIBUTE_HIDDEN),
          "a new folder is not hidden before hide_folder");
    p::hide_folder(game);
    const DWORD attrs = GetFileAttributesW(p::native_path(game).c_str());
    check(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN), "hide_folder");
    p::hide_folder("no\\such\\folder");  // swallowed
    ++passed;

    // Arguments reach a program exactly as given.
    const std::vector<std::string> args = {"plain", "two words", "q\"uote", "back\\slash\\",
                                           "trail\\\\", "", "ñandú"};
    std::vector<std::string> argv = {narrow(self_path()), "--echo-args", "echo.txt"};
    argv.insert(argv.end(), args.begin(), args.end());
    check_eq(p::run_and_wait(argv), 0, "run_and_wait exit code");
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    check_eq(slurp("echo.txt"), expected, "arguments survive quoting");
    check_eq(p::run_and_wait({"cmd", "/c", "exit 7"}), 7, "run_and_wait on the search path");
    check_eq(p::run_and_wait({"no-such-program-quellvar"}), -1, "run_and_wait of nothing");

    // Starting the game in its folder.
    const std::string game_dir = dir + "\\" + game;
    std::ofstream(p::native_path(game_dir + "\\be-a-game.txt")) << "x";
    CopyFileW(self_path().c_str(), p::native_path(game_dir + "\\Drovle.exe").c_str(), FALSE);
    p::start_detached(game_dir + "\\Drovle.exe", game_dir);
    check(wait_for(game_dir + "\\started.txt"), "the game started");
    check_eq(slurp(game_dir + "\\started.txt"), game_dir + "\n", "in its own folder");
    threw = false;
    try {
        p::start_detached(game_dir + "\\missing.exe", game_dir);
    } catch (const std::runtime_error& e) {
        threw = std::string(e.what()).find("missing.exe") != std::string::npos;
    }
    check(threw, "start_detached names what it cannot start");

    // The starter: the program's exit code is its own; ended, it ends the
    // program, not what the program started; let go, it ends at once and
    // leaves the program running.
    {
        const auto folder = [&](const std::string& name, const std::string& role, const std::string& text) {
            const std::string f = dir + "\\" + name;
            CreateDirectoryW(p::native_path(f).c_str(), nullptr);
            CreateDirectoryW(p::native_path(f + "\\game").c_str(), nullptr);
            CopyFileW(self_path().c_str(), p::native_path(f + "\\child.exe").c_str(), FALSE);
            std::ofstream(p::native_path(f + "\\" + role)) << text;
            std::ofstream(p::native_path(f + "\\game\\be-a-long-game.txt")) << "x";
            return f;
        };
        const auto process_of = [&](const std::string& pid_file) {
            return wait_for(pid_file)
                       ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(slurp(pid_file)))
                       : nullptr;
        };
        const std::string coded = folder("starter-code", "exit-with.txt", "7");
        check_eq(p::run_and_wait({narrow(self_path()), "--starter", coded + "\\child.exe", coded}), 7,
                 "the starter ends with its program's exit code");

        const std::string killed = folder("starter-killed", "be-a-sleeper.txt", "x");
        std::wstring line = L"\"" + self_path() + L"\" --starter \"" + p::native_path(killed + "\\child.exe").wstring() +
                            L"\" \"" + p::native_path(killed).wstring() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        check(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi),
              "a starter starts");
        HANDLE sleeper = process_of(killed + "\\sleeper.pid");
        HANDLE game = process_of(killed + "\\game\\long-game.pid");
        check(sleeper && game, "the starter's program and its game run");
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
        check(sleeper && WaitForSingleObject(sleeper, 5000) == WAIT_OBJECT_0, "a starter ended ends its program");
        check(game && WaitForSingleObject(game, 200) == WAIT_TIMEOUT, "what the program started goes on");
        if (game) TerminateProcess(game, 0);
        for (HANDLE h : {sleeper, game, pi.hProcess, pi.hThread})
            if (h) CloseHandle(h);

        const std::string released = folder("starter-released", "be-a-releaser.txt", "x");
        check_eq(p::run_and_wait({narrow(self_path()), "--starter", released + "\\child.exe", released}), 0,
                 "a starter let go ends at once");
        HANDLE releaser = process_of(released + "\\releaser.pid");
        check(releaser && WaitForSingleObject(releaser, 200) == WAIT_TIMEOUT, "and its program goes on");
        if (releaser) {
            TerminateProcess(releaser, 0);
            CloseHandle(releaser);
        }

        // A file kept aside keeps its name where it can be replaced in
        // place; a running program's file is renamed; install_file
        // replaces a file.
        std::ofstream(p::native_path("kept.txt")) << "old";
        p::keep_aside(dir + "\\kept.txt", dir + "\\aside\\kept.txt");
        check(p::is_file("kept.txt") && slurp("aside\\kept.txt") == "old", "keep_aside keeps the name");
        std::ofstream(p::native_path("new.txt")) << "new";
        p::install_file(dir, "kept.txt", dir + "\\new.txt");
        check(slurp("kept.txt") == "new" && slurp("aside\\kept.txt") == "old" && !p::exists("new.txt"),
              "install_file replaces a kept file");
        // move_file renames (the same file, not a copy of it), or does
        // nothing where it cannot.
        const auto file_id = [](const std::string& path) {
            HANDLE h = CreateFileW(p::native_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
            BY_HANDLE_FILE_INFORMATION info{};
            const bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            return ok ? (static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow) : 0ull;
        };
        std::ofstream(p::native_path("cut.pak")) << "chunks";
        const auto before = file_id(dir + "\\cut.pak");
        check(p::move_file(dir + "\\cut.pak", dir + "\\cut\\data\\cut.pak") && !p::exists("cut.pak") &&
                  slurp("cut\\data\\cut.pak") == "chunks" && file_id(dir + "\\cut\\data\\cut.pak") == before,
              "move_file renames a file into a new folder");
        std::ofstream(p::native_path("held.pak")) << "held";
        HANDLE held = CreateFileW(p::native_path("held.pak").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        check(!p::move_file(dir + "\\held.pak", dir + "\\cut\\held.pak") && slurp("held.pak") == "held" &&
                  !p::exists("cut\\held.pak"),
              "move_file leaves a file held open where it is");
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        const std::string running = dir + "\\starter-killed\\child.exe";
        const std::string sleeping = dir + "\\starter-killed";
        for (const char* pid : {"\\sleeper.pid", "\\game\\long-game.pid"})
            std::filesystem::remove(p::native_path(sleeping + pid), ec);
        p::Process child(running, sleeping);
        sleeper = process_of(sleeping + "\\sleeper.pid");
        game = process_of(sleeping + "\\game\\long-game.pid");
        p::keep_aside(running, dir + "\\aside\\child.exe");
        check(sleeper && !p::exists(running) && p::is_file(dir + "\\aside\\child.exe"),
              "keep_aside renames a running program's file");
        child.kill();
        for (HANDLE h : {sleeper, game})
            if (h) {
                TerminateProcess(h, 0);
                CloseHandle(h);
            }
    }

    // Every path handed to Windows in the form no part of it cuts at
    // MAX_PATH: absolute, backslashes, the "\\?\" prefix ("\\?\UNC\" for a
    // share). (Wine enforces no such limit, so this is shown here rather
    // than by a long path failing.)
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"C:\\a\\b.txt", "\\\\?\\C:\\a\\b.txt"},
        {"C:/a/b.txt", "\\\\?\\C:\\a\\b.txt"},
        {"C:\\a\\..\\b\\.\\c", "\\\\?\\C:\\b\\c"},
        {"\\\\server\\share\\x.dat", "\\\\?\\UNC\\server\\share\\x.dat"},
        {"//server/share/x.dat", "\\\\?\\UNC\\server\\share\\x.dat"},
        {"\\\\?\\C:\\already", "\\\\?\\C:\\already"},
        {"rel\\x.dat", "\\\\?\\" + dir + "\\rel\\x.dat"},
        {".game_data/version.txt", "\\\\?\\" + dir + "\\.game_data\\version.txt"},
    };
    for (const auto& [given, form] : forms)
        check_eq(narrow(p::native_path(given).wstring()), form, "native_path of " + given);

    // Libraries come from Windows' own folder only: one planted in the
    // working folder loads before, never after.
    CopyFileW((std::filesystem::path(self_path()).parent_path() / L"quellvar_probe.dll").c_str(),
              L"quellvar_probe.dll", FALSE);
    HMODULE probe = LoadLibraryW(L"quellvar_probe.dll");
    check(probe != nullptr, "a library in the working folder loads before the restriction");
    if (probe) FreeLibrary(probe);
    p::restrict_library_search();
    probe = LoadLibraryW(L"quellvar_probe.dll");
    check(probe == nullptr, "and not after it");
    if (probe) FreeLibrary(probe);

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
