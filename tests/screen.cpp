#include "screen.h"

#include <stdexcept>

namespace testsupport {

// The pointer leaves afterwards: a button under it shows its hover colour.
void click(ScreenView& screen, Window w, int x, int y) {
    auto [ox, oy] = screen.origin(w);
    TempDir scratch;
    Child xdotool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(ox + x),
                   std::to_string(oy + y), "click", "1", "mousemove", "0", "0"},
                  scratch.path(), scratch / "out", scratch / "err");
    int code = -1;
    if (!xdotool.wait(code) || code != 0)
        throw std::runtime_error("xdotool failed: " + read_file(scratch / "err"));
}

void keys(const std::vector<std::string>& names) {
    TempDir scratch;
    std::vector<std::string> argv{"/usr/bin/xdotool", "key", "--delay", "30"};
    argv.insert(argv.end(), names.begin(), names.end());
    Child xdotool(argv, scratch.path(), scratch / "out", scratch / "err");
    int code = -1;
    if (!xdotool.wait(code) || code != 0)
        throw std::runtime_error("xdotool failed: " + read_file(scratch / "err"));
}

void hover(ScreenView& screen, Window w, int x, int y) {
    auto [ox, oy] = screen.origin(w);
    TempDir scratch;
    Child xdotool({"/usr/bin/xdotool", "mousemove", std::to_string(ox + x), std::to_string(oy + y)},
                  scratch.path(), scratch / "out", scratch / "err");
    int code = -1;
    if (!xdotool.wait(code) || code != 0)
        throw std::runtime_error("xdotool failed: " + read_file(scratch / "err"));
}

}  // namespace testsupport
