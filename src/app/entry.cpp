#include <iostream>

#include "app/main.h"
#include "platform/platform.h"

int main() {
    quellvar::platform::restrict_library_search();
    quellvar::platform::ignore_broken_pipe();
    quellvar::platform::refresh_desktop_entry();
    try {
        quellvar::tk::Interp root;
        quellvar::QuellvarLauncher launcher(root);
        quellvar::run_until_closed();
    } catch (const std::exception& e) {
        // No display, or a window that cannot be built: one line, not an abort.
        std::cerr << "quellvar: " << e.what() << std::endl;
        return 1;
    }
}
