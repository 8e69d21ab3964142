// The launcher's controller: owns the window's state and starts the game.
#pragma once

#include <string>

#include "tk_bridge.h"
#include "ui_components.h"

namespace quellvar {

class QuellvarLauncher {
public:
    // Sets up the fixed window on root's main window and builds its widgets.
    explicit QuellvarLauncher(tk::Interp& root);
    QuellvarLauncher(const QuellvarLauncher&) = delete;
    QuellvarLauncher& operator=(const QuellvarLauncher&) = delete;

    // Wheel handler for the whole application: scrolls the information panel
    // by -delta/120 units, truncated toward zero.
    void on_scroll(int delta);

    // The start button: makes the game executable, starts it in the game
    // folder and closes the window. Shows an error box when the game file is
    // missing; writes one line to standard error when it cannot be started.
    void launch_game();

    tk::Interp& root;
    tk::Var status_var;
    tk::Var progress_var;
    std::string exe_final_path;
    UIBuilder ui;
};

// Runs the window's main loop. When the window is gone the process ends at
// once with exit code 0, whatever other threads are doing; never returns.
[[noreturn]] void run_until_closed();

}  // namespace quellvar
