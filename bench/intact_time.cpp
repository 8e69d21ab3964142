// What a start adds before "¡Listo para jugar!" when the versions agree: the
// look at every recorded file's size and time. Run in the player's folder.
//   intact_time [ROUNDS]     prints: intact <0|1> first <ms> median <ms>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "install/road.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    std::vector<double> ms;
    bool intact = false;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        intact = quellvar::road::intact();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    std::printf("intact %d first %.2f median %.2f\n", intact ? 1 : 0, first, ms[ms.size() / 2]);
    return intact ? 0 : 1;
}
