#include "app/ui_components.h"

#include <iostream>

#include "settings/config.h"

namespace quellvar {

UIBuilder::UIBuilder(tk::Interp& root_, const tk::Var& status_var, const tk::Var& progress_var,
                     std::function<void()> launch_cmd, const tk::Var& detail_var, std::function<void()> retry_cmd)
    : root(root_) {
    root.call({"ttk::style", "theme", "use", "alt"});
    root.call({"ttk::style", "configure", "Vertical.TScrollbar", "-troughcolor", BG_MAIN,
               "-background", ACCENT_COLOR, "-arrowcolor", TEXT_WHITE, "-width", SCROLL_WIDTH});
    // With nothing to scroll the theme greys the bar out (#d9d9d9), the one
    // light thing in the dark window: it keeps its colours.
    root.call({"ttk::style", "map", "Vertical.TScrollbar", "-background", tk::list({"disabled", ACCENT_COLOR}),
               "-troughcolor", tk::list({"disabled", BG_MAIN}), "-arrowcolor", tk::list({"disabled", TEXT_WHITE})});

    setup_banner();

    root.call({"frame", card, "-bg", BG_CARD, "-highlightthickness", 1, "-highlightbackground",
               ACCENT_COLOR, "-highlightcolor", ACCENT_COLOR});
    root.call({"place", card, "-x", 440, "-y", 20, "-width", 390, "-height", 480});

    root.call({"frame", container, "-bg", BG_MAIN});
    root.call({"pack", container, "-fill", "both", "-expand", 1, "-padx", 2, "-pady", 2});

    root.call({"ttk::scrollbar", scrollbar, "-orient", "vertical", "-style",
               "Vertical.TScrollbar", "-command", tk::list({canvas, "yview"})});
    root.call({"pack", scrollbar, "-side", "right", "-fill", "y"});

    root.call({"canvas", canvas, "-bg", BG_MAIN, "-highlightthickness", 0, "-yscrollcommand",
               tk::list({scrollbar, "set"})});
    root.call({"pack", canvas, "-side", "left", "-fill", "both", "-expand", 1});

    root.call({"frame", info_inner, "-bg", BG_MAIN});
    root.call({canvas, "create", "window", 0, 0, "-window", info_inner, "-anchor", "nw", "-width",
               355});
    // The scrollable length always equals the content's height.
    root.call({"bind", info_inner, "<Configure>",
               canvas + " configure -scrollregion [" + canvas + " bbox all]"});

    news_box = _create_section("NOTICIAS");
    patch_box = _create_section("PATCH NOTES");
    feat_box = _create_section("PRÓXIMAMENTE");

    root.call({"label", ".status", "-textvariable", status_var.name(), "-fg", TEXT_WHITE, "-bg",
               BG_MAIN, "-font", tk::font(FONT_STATUS)});
    root.call({"place", ".status", "-x", 20, "-y", 515});

    root.call({"ttk::style", "configure", "TProgressbar", "-thickness", 20, "-troughcolor",
               BG_CARD, "-background", ACCENT_COLOR});
    root.call({"ttk::progressbar", pbar, "-orient", "horizontal", "-style", "TProgressbar",
               "-variable", progress_var.name(), "-maximum", 100});
    root.call({"place", pbar, "-x", 20, "-y", 540, "-width", 600, "-height", PROGRESS_THICKNESS});

    const std::string launch = "::quellvar_launch_game";
    root.create_command(launch, [fn = std::move(launch_cmd)](auto) { fn(); });
    // Under the pointer it keeps to the launcher's colours instead of the
    // system's light grey, which white text does not stand out on.
    root.call({"button", btn_start, "-text", "GAME START", "-bg", BUTTON_DISABLED, "-fg", TEXT_WHITE,
               "-activebackground", ACCENT_HOVER, "-activeforeground", TEXT_WHITE, "-font",
               tk::font(FONT_BUTTON), "-state", "disabled", "-command", launch, "-cursor",
               "hand2"});
    root.call({"place", btn_start, "-x", 640, "-y", 515, "-width", 190, "-height", 60});
    // Tk gives a button its hover (active) state on X11 only: the same on
    // every system, so the player sees the button answer the pointer.
    root.call({"bind", btn_start, "<Enter>",
               "if {[%W cget -state] eq {normal}} {%W configure -state active}"});
    root.call({"bind", btn_start, "<Leave>",
               "if {[%W cget -state] eq {active}} {%W configure -state normal}"});

    // The strip: one line of detail in a dimmer grey, below the bar.
    root.call({"label", lbl_detail, "-textvariable", detail_var.name(), "-fg", TEXT_DIM, "-bg", BG_MAIN, "-font",
               tk::font(FONT_STATUS), "-anchor", "w", "-padx", 0, "-pady", 0, "-bd", 0});
    root.call({"place", lbl_detail, "-x", 20, "-y", 572});
    // What can be clicked is in the accent colour, with the hand; placed
    // (at the status row's right end) only while there is something to try
    // again.
    const std::string retry = "::quellvar_retry";
    root.create_command(retry, [fn = std::move(retry_cmd)](auto) { fn(); });
    root.call({"label", btn_retry, "-text", "Reintentar", "-fg", ACCENT_COLOR, "-bg", BG_MAIN, "-font",
               tk::font(FONT_STATUS), "-cursor", "hand2", "-padx", 0, "-pady", 0, "-bd", 0});
    root.call({"bind", btn_retry, "<Button-1>", retry});
}

namespace {

// "Sin límite", "5 MB/s".
std::string limit_text(std::uint64_t bytes_per_second) {
    return bytes_per_second == 0 ? "Sin límite" : std::to_string(bytes_per_second / 1000000) + " MB/s";
}

// The step the menu's variable holds; none (0) for anything else.
std::uint64_t chosen_limit(const tk::Var& limit) {
    const std::string v = limit.get().str();
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoull(v);
}

}  // namespace

void UIBuilder::add_steering(const SteeringVars& vars, const std::vector<std::uint64_t>& limits, Steering commands) {
    // Each is clicked: the accent colour and the hand, as "Reintentar".
    const auto link = [&](const std::string& path, const tk::Var& text, const std::string& command) {
        root.call({"label", path, "-textvariable", text.name(), "-fg", ACCENT_COLOR, "-bg", BG_MAIN, "-font",
                   tk::font(FONT_STATUS), "-cursor", "hand2", "-padx", 0, "-pady", 0, "-bd", 0});
        root.call({"bind", path, "<Button-1>", command});
    };
    root.create_command("::quellvar_pause", [fn = std::move(commands.pause)](auto) { fn(); });
    link(btn_pause, vars.pause_text, "::quellvar_pause");
    root.create_command("::quellvar_verify", [fn = std::move(commands.verify)](auto) { fn(); });
    link(btn_verify, vars.verify_text, "::quellvar_verify");
    // The limit: its choice shown, the steps in a menu of the window's
    // colours.
    const std::string menu = btn_limit + ".menu";
    root.call({"menubutton", btn_limit, "-textvariable", vars.limit_text.name(), "-menu", menu, "-fg", ACCENT_COLOR,
               "-bg", BG_MAIN, "-activeforeground", ACCENT_COLOR, "-activebackground", BG_MAIN, "-font",
               tk::font(FONT_STATUS), "-cursor", "hand2", "-relief", "flat", "-bd", 0, "-padx", 0, "-pady", 0,
               "-highlightthickness", 0, "-indicatoron", 0});
    root.call({"menu", menu, "-tearoff", 0, "-bg", BG_CARD, "-fg", TEXT_WHITE, "-activebackground", ACCENT_COLOR,
               "-activeforeground", TEXT_WHITE, "-selectcolor", TEXT_WHITE, "-font", tk::font(FONT_STATUS), "-bd", 1,
               "-relief", "solid"});
    const auto show = [vars](std::uint64_t v) { vars.limit_text.set("Límite: " + limit_text(v)); };
    root.create_command("::quellvar_set_limit", [fn = std::move(commands.limit), limit = &vars.limit, show](auto) {
        const std::uint64_t v = chosen_limit(*limit);
        show(v);
        fn(v);
    });
    for (const std::uint64_t v : limits)
        root.call({menu, "add", "radiobutton", "-label", limit_text(v), "-variable", vars.limit.name(), "-value",
                   std::to_string(v), "-command", "::quellvar_set_limit"});
    show(chosen_limit(vars.limit));
}

void UIBuilder::setup_banner() {
    root.call({"frame", banner, "-width", 400, "-height", 480, "-bg", BG_CARD,
               "-highlightthickness", 2, "-highlightbackground", ACCENT_COLOR, "-highlightcolor",
               ACCENT_COLOR});
    root.call({"place", banner, "-x", 20, "-y", 20});

    try {
        std::string image =
            root.str({"image", "create", "photo", "-format", "png", "-file", PATH_BANNER_IMG});
        const std::string label = banner + ".img";
        root.call({"label", label, "-image", image, "-bg", BG_CARD});
        root.call({"place", label, "-relx", 0.5, "-rely", 0.5, "-anchor", "center"});
        img_banner = image;
        lbl_img = label;
    } catch (const tk::TclError& e) {
        std::cout << "[ERROR] No se pudo cargar la imagen: " << e.result() << std::endl;
        const std::string label = banner + ".text";
        root.call({"label", label, "-text", "QUELLVAR", "-fg", ACCENT_COLOR, "-bg", BG_CARD,
                   "-font", tk::font(FONT_BANNER)});
        root.call({"place", label, "-relx", 0.5, "-rely", 0.5, "-anchor", "center"});
    }
}

std::string UIBuilder::_create_section(const std::string& title) {
    const std::string n = std::to_string(sections_++);
    const std::string title_label = info_inner + ".title" + n;
    const std::string content = info_inner + ".section" + n;
    root.call({"label", title_label, "-text", title, "-fg", ACCENT_COLOR, "-bg", BG_MAIN, "-font",
               tk::font(FONT_TITLE)});
    root.call({"pack", title_label, "-anchor", "w", "-padx", 10, "-pady", tk::list({5, 5})});
    root.call({"frame", content, "-bg", BG_MAIN});
    root.call({"pack", content, "-anchor", "w", "-fill", "x", "-padx", 15, "-pady",
               tk::list({0, 15})});
    return content;
}

}  // namespace quellvar
