#include "main.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "config.h"
#include "platform.h"

namespace quellvar {

namespace {

int delta_arg(std::span<Tcl_Obj* const> args) {
    int delta = 0;
    if (args.size() != 1 || Tcl_GetIntFromObj(nullptr, args[0], &delta) != TCL_OK)
        throw std::runtime_error("wheel handler expects one integer delta");
    return delta;
}

}  // namespace

QuellvarLauncher::QuellvarLauncher(tk::Interp& root_)
    : root((root_.call({"wm", "title", ".", "Quellvar"}),
            root_.call({"wm", "geometry", ".", WINDOW_SIZE}),
            root_.call({".", "configure", "-bg", BG_MAIN}),
            root_.call({"wm", "resizable", ".", 0, 0}), root_)),
      status_var(root_, "::quellvar_status", "Conectando..."),
      progress_var(root_, "::quellvar_progress", 0.0),
      ui(root_, status_var, progress_var, [this] { launch_game(); }) {
    root.create_command("::quellvar_on_scroll",
                        [this](std::span<Tcl_Obj* const> args) { on_scroll(delta_arg(args)); });
    root.call({"bind", "all", "<MouseWheel>", "::quellvar_on_scroll %D"});
    // Tk 8.6 on X11 reports a wheel as buttons 4 (away from the user) and 5
    // (toward), never as <MouseWheel>; give them the deltas a Windows wheel
    // notch has so the wheel scrolls the panel there too.
    root.call({"bind", "all", "<Button-4>", "::quellvar_on_scroll 120"});
    root.call({"bind", "all", "<Button-5>", "::quellvar_on_scroll -120"});
}

void QuellvarLauncher::on_scroll(int delta) {
    const int units = static_cast<int>(std::trunc(-static_cast<double>(delta) / 120.0));
    if (units != 0) root.call({ui.canvas, "yview", "scroll", units, "units"});
}

void QuellvarLauncher::launch_game() {
    if (!platform::exists(exe_final_path)) {
        root.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-type", "ok", "-title",
                   "Error", "-message", "No se encontró el archivo del juego."});
        return;
    }
    const std::string program = platform::absolute_path(exe_final_path);
    const std::string game_dir = platform::parent_path(program);
    // Archives do not always keep the execute bit; how chmod ends is not our
    // concern, starting the game will tell.
    if (platform::os_name() == "linux") platform::run_and_wait({"chmod", "+x", program});
    try {
        platform::start_detached(program, game_dir);
    } catch (const std::exception& e) {
        // The player can still close the launcher or try again.
        std::cerr << e.what() << std::endl;
        return;
    }
    root.call({"destroy", "."});
}

void run_until_closed() {
    Tk_MainLoop();
    // Leave without unwinding: the update worker may be in the middle of a
    // transfer, and nothing is to wait for it. An unfinished update is redone
    // at the next start.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace quellvar
