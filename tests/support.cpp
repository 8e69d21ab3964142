// The helpers that work the same on every system.
#include "support.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
    static std::mt19937_64 gen(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, "quellvar-test-%016llx",
                      static_cast<unsigned long long>(gen()));
        const fs::path p = fs::temp_directory_path() / name;
        if (fs::create_directory(p)) {
            path_ = fs::canonical(p);
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() { fs::current_path(old_); }

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::string uudecode(const fs::path& uu) {
    std::istringstream lines(read_file(uu));
    std::string line, out;
    std::getline(lines, line);  // "begin MODE NAME"
    const auto six = [](char c) { return static_cast<unsigned>((c - ' ') & 0x3f); };
    while (std::getline(lines, line) && line != "end") {
        if (line.empty()) continue;
        const std::size_t n = six(line[0]);
        std::string bytes;
        for (std::size_t at = 1; at + 3 < line.size() + 1 && bytes.size() < n; at += 4) {
            const auto c = [&](std::size_t i) { return at + i < line.size() ? six(line[at + i]) : 0u; };
            const unsigned v = c(0) << 18 | c(1) << 12 | c(2) << 6 | c(3);
            bytes += static_cast<char>(v >> 16);
            bytes += static_cast<char>(v >> 8 & 0xff);
            bytes += static_cast<char>(v & 0xff);
        }
        bytes.resize(std::min(bytes.size(), n));
        out += bytes;
    }
    return out;
}

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(every);
    }
    return true;
}

fs::path assets_dir() { return fs::path(QUELLVAR_SOURCE_DIR) / "assets"; }

std::uint64_t parts_came(const fs::path& dir) {
    try {
        const auto j = nlohmann::json::parse(read_file(dir / ".game_data.staging.parts"));
        std::uint64_t n = 0;
        for (const auto& [path, m] : j["members"].items())
            for (const auto& p : m["done"]) n += p[1].get<std::uint64_t>();
        return n;
    } catch (const std::exception&) {
        return 0;
    }
}

std::vector<WindowValue> window_log(const fs::path& dir) {
    std::istringstream lines(read_file(dir / ".quellvar.test-window"));
    std::vector<WindowValue> out;
    for (std::string line; std::getline(lines, line);) {
        const auto a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        out.push_back({std::stol(line.substr(0, a)), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
}

std::vector<std::string> values_of(const std::vector<WindowValue>& log, const std::string& name, long pid) {
    std::vector<std::string> out;
    for (const auto& v : log)
        if (v.name == name && (pid == 0 || v.pid == pid)) out.push_back(v.value);
    return out;
}

}  // namespace testsupport
