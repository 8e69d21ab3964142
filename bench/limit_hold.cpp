// How closely one budget holds N transfers to a bandwidth limit: N threads
// fetch ranges of one file from the benchmark's nginx, each body taken from
// the same Budget as the launcher's transfers take theirs, for a while.
//   limit_hold URL CA_FILE FILE_SIZE RATE N SECONDS
// Prints, on one line: the seconds the run took, the bytes read, and the
// worst 10 s window's rate from the third second on as a ratio of RATE
// (the one furthest from 1). The host's count is the caller's to read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/budget.h"
#include "net/http.h"

namespace q = quellvar;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: limit_hold URL CA_FILE FILE_SIZE RATE N SECONDS\n");
        return 2;
    }
    const std::string url = argv[1], ca = argv[2];
    const std::uint64_t size = std::stoull(argv[3]), rate = std::stoull(argv[4]);
    const int n = std::stoi(argv[5]);
    const double seconds = std::stod(argv[6]);
    q::http::global_init();
    q::Budget budget;
    budget.limit(rate);
    // Bytes read, by tenth of a second since the start.
    constexpr double kTick = 0.1;
    std::vector<std::atomic<std::uint64_t>> ticks(static_cast<std::size_t>(seconds / kTick) + 600);
    const auto began = Clock::now();
    const auto deadline = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Each range about half a second of one transfer's share.
    const std::uint64_t piece = std::max<std::uint64_t>(64 << 10, rate / static_cast<std::uint64_t>(n) / 2);
    std::atomic<bool> failed{false};
    {
        std::vector<std::jthread> lanes;
        for (int i = 0; i < n; ++i)
            lanes.emplace_back([&, i] {
                std::mt19937_64 random(static_cast<unsigned>(i));
                q::http::Session session;
                q::http::Options options;
                options.ca_file = ca;
                options.budget = &budget;
                options.http1 = true;
                while (Clock::now() < deadline && !failed) {
                    const std::uint64_t first = random() % (size - piece);
                    options.headers = {"Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + piece - 1)};
                    try {
                        session.get(url, options, nullptr, [&](std::string_view data) {
                            const double at = std::chrono::duration<double>(Clock::now() - began).count();
                            const auto slot = std::min(ticks.size() - 1, static_cast<std::size_t>(at / kTick));
                            ticks[slot] += data.size();
                        });
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "limit_hold: %s\n", e.what());
                        failed = true;
                    }
                }
            });
    }
    if (failed) return 1;
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    std::uint64_t total = 0;
    for (const auto& t : ticks) total += t;
    // Every 10 s window that starts from the third second and ends by the
    // deadline, a tenth of a second apart.
    const std::size_t width = static_cast<std::size_t>(10 / kTick);
    double worst = 1;
    for (std::size_t from = static_cast<std::size_t>(2 / kTick); from + width <= static_cast<std::size_t>(seconds / kTick);
         ++from) {
        std::uint64_t in = 0;
        for (std::size_t i = from; i < from + width; ++i) in += ticks[i];
        const double ratio = static_cast<double>(in) / (static_cast<double>(rate) * 10);
        if (std::abs(ratio - 1) > std::abs(worst - 1)) worst = ratio;
    }
    std::printf("%.3f %llu %.4f\n", took, static_cast<unsigned long long>(total), worst);
    return 0;
}
