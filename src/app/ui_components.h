// The launcher's window: every widget it will ever have, built once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/tk_bridge.h"

namespace quellvar {

// Fills the main window at fixed pixel positions. After construction it does
// nothing more; the controller uses the public widget paths directly.
class UIBuilder {
public:
    // status_var and progress_var are the variables the status label and the
    // progress bar show; launch_cmd runs when the start button is pressed.
    // detail_var is what the strip below the bar says; retry_cmd runs when
    // "Reintentar" is pressed, which is placed only when there is
    // something to try again.
    UIBuilder(tk::Interp& root, const tk::Var& status_var, const tk::Var& progress_var,
              std::function<void()> launch_cmd, const tk::Var& detail_var, std::function<void()> retry_cmd);

    // What the player steers, placed in the strip's right end as the
    // controller says: the pause, the bandwidth limit (a menu of the steps
    // limits gives, in bytes a second, 0 for none), the check of every
    // file. Each command runs on the main
    // thread.
    struct Steering {
        std::function<void()> pause;
        std::function<void(std::uint64_t)> limit;
        std::function<void()> verify;
    };
    // The variables they show: the pause's and the check's texts, the
    // limit's value and its text. They outlive the window.
    struct SteeringVars {
        tk::Var& pause_text;
        tk::Var& verify_text;
        tk::Var& limit;
        tk::Var& limit_text;
    };
    void add_steering(const SteeringVars& vars, const std::vector<std::uint64_t>& limits, Steering commands);

    tk::Interp& root;
    std::string banner = ".banner";
    std::string img_banner;  // the photo image's name, empty when it did not load
    std::string lbl_img;     // the label showing it, empty when it did not load
    std::string card = ".card";
    std::string container = ".card.container";
    std::string scrollbar = ".card.container.scrollbar";
    std::string canvas = ".card.container.canvas";
    std::string info_inner = ".card.container.canvas.info_inner";
    std::string news_box;
    std::string patch_box;
    std::string feat_box;
    std::string pbar = ".pbar";
    std::string btn_start = ".btn_start";
    // The free space: the strip below the bar (y 567 to 598, x 20 to 620)
    // and the status row's right end (up to x 620).
    std::string lbl_detail = ".detail";
    std::string btn_retry = ".retry";
    std::string btn_pause = ".pause";
    std::string btn_limit = ".limit";
    std::string btn_verify = ".verify";

    // Builds the left-hand banner: the picture, or "QUELLVAR" when it cannot
    // be loaded (one line on standard output says why).
    void setup_banner();

private:
    // Adds a titled section below the earlier ones; returns its content frame.
    std::string _create_section(const std::string& title);

    int sections_ = 0;
};

}  // namespace quellvar
