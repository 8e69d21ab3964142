// The launcher window and its controller, in this process, on a real Tk
// window under a private Xvfb.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "settings/config.h"
#include "app/main.h"
#include "app/strip.h"
#include "net/http.h"
#include "net/manifest.h"
#include "platform/platform.h"
#include "zip/member_writer.h"
#include "support.h"

namespace q = quellvar;
using namespace testsupport;
using quellvar::tk::Word;

namespace {

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_unique<q::tk::Interp>();
        launcher = std::make_unique<q::QuellvarLauncher>(*root, q::LauncherOptions{{}, q::LauncherOptions::Update::Never});
        root->call({"update"});
    }

    std::string tk(std::initializer_list<Word> words) { return root->str(words); }
    int tk_int(std::initializer_list<Word> words) { return std::stoi(tk(words)); }
    q::UIBuilder& ui() { return launcher->ui; }

    std::unique_ptr<q::tk::Interp> root;
    std::unique_ptr<q::QuellvarLauncher> launcher;
};

TEST_F(Launcher, WindowIsFixedAt850By600) {
    EXPECT_EQ(tk({"wm", "title", "."}), "Quellvar");
    EXPECT_EQ(tk_int({"winfo", "width", "."}), 850);
    EXPECT_EQ(tk_int({"winfo", "height", "."}), 600);
    EXPECT_EQ(tk({"wm", "resizable", "."}), "0 0");
    EXPECT_EQ(tk({".", "cget", "-bg"}), q::BG_MAIN);
}

TEST_F(Launcher, BlocksSitAtTheirPixelPositions) {
    struct Block {
        std::string path;
        int x, y, w, h;
    };
    const std::vector<Block> blocks = {
        {ui().banner, 20, 20, 400, 480},
        {ui().card, 440, 20, 390, 480},
        {ui().pbar, 20, 540, 600, 25},
        {ui().btn_start, 640, 515, 190, 60},
        {".status", 20, 515, tk_int({"winfo", "reqwidth", ".status"}),
         tk_int({"winfo", "reqheight", ".status"})},
        // Inside the card: 1 px border and 2 px of padding around the container.
        {ui().container, 3, 3, 384, 474},
    };
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.path);
        EXPECT_EQ(tk_int({"winfo", "x", b.path}), b.x);
        EXPECT_EQ(tk_int({"winfo", "y", b.path}), b.y);
        EXPECT_EQ(tk_int({"winfo", "width", b.path}), b.w);
        EXPECT_EQ(tk_int({"winfo", "height", b.path}), b.h);
    }
    // The scrollbar stands at the right over the full height; the canvas
    // takes the rest.
    const int bar_w = tk_int({"winfo", "width", ui().scrollbar});
    EXPECT_EQ(tk_int({"winfo", "x", ui().scrollbar}), 384 - bar_w);
    EXPECT_EQ(tk_int({"winfo", "height", ui().scrollbar}), 474);
    EXPECT_EQ(tk_int({"winfo", "width", ui().canvas}), 384 - bar_w);
    EXPECT_EQ(tk_int({"winfo", "height", ui().canvas}), 474);
    EXPECT_EQ(tk_int({"winfo", "width", ui().info_inner}), 355);
}

TEST_F(Launcher, BlocksHaveTheirColoursAndFonts) {
    struct Option {
        std::string path, option, value;
    };
    const std::string accent(q::ACCENT_COLOR), card(q::BG_CARD), main_bg(q::BG_MAIN),
        white(q::TEXT_WHITE);
    const std::vector<Option> options = {
        {ui().banner, "-bg", card},
        {ui().banner, "-highlightthickness", "2"},
        {ui().banner, "-highlightbackground", accent},
        {ui().banner, "-highlightcolor", accent},
        {ui().card, "-bg", card},
        {ui().card, "-highlightthickness", "1"},
        {ui().card, "-highlightbackground", accent},
        {ui().container, "-bg", main_bg},
        {ui().canvas, "-bg", main_bg},
        {ui().canvas, "-highlightthickness", "0"},
        {ui().info_inner, "-bg", main_bg},
        {".status", "-fg", white},
        {".status", "-bg", main_bg},
        {".status", "-font", "Arial 10"},
        {ui().btn_start, "-text", "GAME START"},
        {ui().btn_start, "-bg", "#444"},
        {ui().btn_start, "-fg", white},
        {ui().btn_start, "-font", "Arial 16 bold"},
        {ui().btn_start, "-state", "disabled"},
        {ui().btn_start, "-cursor", "hand2"},
        {ui().scrollbar, "-style", "Vertical.TScrollbar"},
        {ui().scrollbar, "-orient", "vertical"},
        {ui().pbar, "-style", "TProgressbar"},
        {ui().pbar, "-orient", "horizontal"},
        {ui().pbar, "-maximum", "100"},
        {ui().pbar, "-variable", launcher->progress_var.name()},
    };
    for (const auto& o : options)
        EXPECT_EQ(tk({o.path, "cget", o.option}), o.value) << o.path << " " << o.option;
}

TEST_F(Launcher, ThemedStylesUseTheAltTheme) {
    EXPECT_EQ(tk({"ttk::style", "theme", "use"}), "alt");
    struct Style {
        std::string style, option, value;
    };
    const std::vector<Style> styles = {
        {"Vertical.TScrollbar", "-troughcolor", std::string(q::BG_MAIN)},
        {"Vertical.TScrollbar", "-background", std::string(q::ACCENT_COLOR)},
        {"Vertical.TScrollbar", "-arrowcolor", std::string(q::TEXT_WHITE)},
        {"Vertical.TScrollbar", "-width", "15"},
        {"TProgressbar", "-thickness", "20"},
        {"TProgressbar", "-troughcolor", std::string(q::BG_CARD)},
        {"TProgressbar", "-background", std::string(q::ACCENT_COLOR)},
    };
    for (const auto& s : styles)
        EXPECT_EQ(tk({"ttk::style", "configure", s.style, s.option}), s.value)
            << s.style << " " << s.option;
}

TEST_F(Launcher, ArialResolvesToAMetricCompatibleFont) {
    // Without Arial or Liberation Sans, Tk falls back to a font of other
    // widths and the fixed layout no longer fits its texts.
    const std::string family = tk({"font", "actual", q::tk::font(q::FONT_TITLE), "-family"});
    EXPECT_TRUE(family == "Arial" || family == "Liberation Sans") << family;
}

TEST_F(Launcher, ShowsThreeEmptySectionsAndTheStartState) {
    const std::vector<std::string> expected_titles = {"NOTICIAS", "PATCH NOTES", "PRÓXIMAMENTE"};
    const std::vector<std::string> boxes = {ui().news_box, ui().patch_box, ui().feat_box};
    // Packed title, content, title, content, ...
    const std::string slaves = tk({"pack", "slaves", ui().info_inner});
    std::vector<std::string> order;
    for (size_t i = 0; i < 3; ++i) {
        const std::string title = tk({"lindex", slaves, static_cast<int>(2 * i)});
        EXPECT_EQ(tk({title, "cget", "-text"}), expected_titles[i]);
        EXPECT_EQ(tk({title, "cget", "-fg"}), q::ACCENT_COLOR);
        EXPECT_EQ(tk({title, "cget", "-font"}), "Arial 12 bold");
        EXPECT_EQ(tk({"lindex", slaves, static_cast<int>(2 * i + 1)}), boxes[i]);
        EXPECT_EQ(tk({"winfo", "children", boxes[i]}), "");
    }
    EXPECT_EQ(tk({"llength", slaves}), "6");

    EXPECT_EQ(tk({".status", "cget", "-textvariable"}), launcher->status_var.name());
    EXPECT_EQ(launcher->status_var.get().str(), "Conectando...");
    EXPECT_EQ(std::stod(launcher->progress_var.get().str()), 0.0);
    EXPECT_EQ(launcher->exe_final_path, "");
    // With no entries, nothing scrolls.
    EXPECT_EQ(tk({ui().canvas, "yview"}), "0.0 1.0");
}

TEST_F(Launcher, BannerShowsThePictureCentred) {
    ASSERT_FALSE(ui().img_banner.empty());
    EXPECT_EQ(tk({"winfo", "manager", ui().lbl_img}), "place");
    EXPECT_EQ(tk({ui().lbl_img, "cget", "-image"}), ui().img_banner);
    EXPECT_EQ(tk({ui().lbl_img, "cget", "-bg"}), q::BG_CARD);
    const int w = tk_int({"winfo", "width", ui().lbl_img});
    const int h = tk_int({"winfo", "height", ui().lbl_img});
    EXPECT_EQ(tk_int({"winfo", "x", ui().lbl_img}) + w / 2, 200);
    EXPECT_EQ(tk_int({"winfo", "y", ui().lbl_img}) + h / 2, 240);
    // The frame keeps its size whatever it holds.
    EXPECT_EQ(tk_int({"winfo", "width", ui().banner}), 400);
}

// A wheel notch anywhere in the window scrolls the panel by -delta/120
// units, truncated toward zero.
TEST_F(Launcher, WheelScrollsThePanelFromAnywhere) {
    for (int i = 0; i < 80; ++i)
        root->call({"pack",
                    root->str({"label", ui().news_box + ".l" + std::to_string(i), "-text",
                               "line " + std::to_string(i)}),
                    "-anchor", "w"});
    root->call({"update"});
    ASSERT_NE(tk({ui().canvas, "yview"}), "0.0 1.0") << "panel does not overflow";
    root->call({"focus", "-force", "."});
    root->call({"update"});
    // Where Tk itself puts the view after scrolling n units from the start.
    auto expected_y = [&](int n) {
        root->call({ui().canvas, "yview", "moveto", 0.3});
        root->call({ui().canvas, "yview", "scroll", n, "units"});
        return tk_int({ui().canvas, "canvasy", 0});
    };
    ASSERT_NE(expected_y(1), expected_y(0));

    struct Case {
        std::string name;
        std::string widget;
        std::string event;
        int delta;
        int units;
    };
    const std::vector<Case> cases = {
        {"notch away", ui().canvas, "<MouseWheel>", 120, -1},
        {"notch toward", ui().canvas, "<MouseWheel>", -120, 1},
        {"two notches", ui().canvas, "<MouseWheel>", 240, -2},
        {"fine +119", ui().canvas, "<MouseWheel>", 119, 0},
        {"fine -119", ui().canvas, "<MouseWheel>", -119, 0},
        {"-239 truncates", ui().canvas, "<MouseWheel>", -239, 1},
        {"over banner", ui().banner, "<MouseWheel>", -120, 1},
        {"over button", ui().btn_start, "<MouseWheel>", 120, -1},
        {"X11 button 4", ui().canvas, "<Button-4>", 0, -1},
        {"X11 button 5", ui().canvas, "<Button-5>", 0, 1},
        {"button 4 over banner", ui().banner, "<Button-4>", 0, -1},
        {"button 5 over button", ui().btn_start, "<Button-5>", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int want = expected_y(c.units);
        root->call({ui().canvas, "yview", "moveto", 0.3});
        if (c.event == "<MouseWheel>") {
            root->call({"event", "generate", c.widget, c.event, "-delta", c.delta});
        } else {
            const std::string button = c.event == "<Button-4>" ? "4" : "5";
            root->call({"event", "generate", c.widget, "<ButtonPress-" + button + ">", "-x", 5,
                        "-y", 5});
            root->call({"event", "generate", c.widget, "<ButtonRelease-" + button + ">", "-x", 5,
                        "-y", 5});
        }
        EXPECT_EQ(tk_int({ui().canvas, "canvasy", 0}), want);
    }
}

TEST_F(Launcher, PanelScrollsToTheLastEntryAndNoFurther) {
    for (int i = 0; i < 80; ++i)
        root->call({"pack",
                    root->str({"label", ui().feat_box + ".l" + std::to_string(i), "-text", "x"}),
                    "-anchor", "w"});
    root->call({"update"});
    launcher->on_scroll(-120 * 1000);
    const int inner_h = tk_int({"winfo", "height", ui().info_inner});
    const int view_h = tk_int({"winfo", "height", ui().canvas});
    EXPECT_EQ(tk_int({ui().canvas, "canvasy", 0}), inner_h - view_h);
    EXPECT_EQ(tk({"lindex", tk({ui().canvas, "yview"}), 1}), "1.0");
}

// Closes the error box as soon as it shows, recording its title and text.
void dismiss_message_box(q::tk::Interp& root) {
    root.call({"proc", "dismiss_box", "", R"(
        set w .__tk__messagebox
        if {[winfo exists $w]} {
            set ::box [list [wm title $w] [$w.msg cget -text]]
            $w.ok invoke
        } else {
            after 5 dismiss_box
        }
    )"});
    root.call({"after", 5, "dismiss_box"});
}

TEST_F(Launcher, LaunchWithoutAGameShowsTheErrorBoxAndStaysOpen) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    for (const std::string path : {"", ".game_data/game.x86_64"}) {
        SCOPED_TRACE("exe_final_path=" + path);
        launcher->exe_final_path = path;
        dismiss_message_box(*root);
        launcher->launch_game();
        EXPECT_EQ(root->get_var("box").str(), "Error {No se encontró el archivo del juego.}");
        EXPECT_TRUE(root->has_main_window());
        EXPECT_EQ(tk({"winfo", "exists", ui().btn_start}), "1");
        root->call({"unset", "box"});
    }
}

TEST_F(Launcher, LaunchMakesTheGameExecutableStartsItInItsFolderAndCloses) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    // Not executable as unpacked: the launcher must set the bit.
    write_file(dir / ".game_data/game.x86_64", "#!/bin/sh\npwd > started.txt\n");
    fs::permissions(dir / ".game_data/game.x86_64",
                    fs::perms::owner_read | fs::perms::owner_write);
    launcher->exe_final_path = ".game_data/game.x86_64";
    launcher->launch_game();
    EXPECT_FALSE(root->has_main_window());
    // The file exists before the game has written its line into it.
    ASSERT_TRUE(wait_until([&] {
        const std::string line = read_file(dir / ".game_data/started.txt");
        return !line.empty() && line.back() == '\n';
    }));
    EXPECT_EQ(read_file(dir / ".game_data/started.txt"), (dir / ".game_data").string() + "\n");
    EXPECT_NE(fs::status(dir / ".game_data/game.x86_64").permissions() & fs::perms::owner_exec,
              fs::perms::none);
}

TEST_F(Launcher, StartingTheGameChangesNothingOutsideTheGameFolder) {
    // The game's file a link to a file elsewhere (a mod, a player, an
    // attacker with the folder): the execute bit is never set through it.
    TempDir dir;
    ScopedCwd cwd(dir.path());
    write_file(dir / "outside/tool", "#!/bin/sh\necho started > started.txt\n");
    fs::permissions(dir / "outside/tool", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(dir / ".game_data");
    fs::create_symlink(dir / "outside/tool", dir / ".game_data/game.x86_64");
    launcher->exe_final_path = ".game_data/game.x86_64";
    testing::internal::CaptureStderr();
    launcher->launch_game();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::status(dir / "outside/tool").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Launcher, AGameThatCannotStartLeavesTheLauncherOpen) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    write_file(dir / ".game_data/game.x86_64", "not a program\n");
    launcher->exe_final_path = ".game_data/game.x86_64";
    testing::internal::CaptureStderr();
    launcher->launch_game();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(root->has_main_window());
    EXPECT_NE(err.find((dir / ".game_data/game.x86_64").string()), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Still usable: the panel scrolls and the window answers.
    root->call({"update"});
    EXPECT_EQ(tk({"winfo", "exists", ui().canvas}), "1");
}

// What the strip says, in Spanish number forms: sizes in decimal units to
// three figures with a decimal comma, rates, times that never say "0 s",
// and the line of each moment of a road.
TEST(StripText, AmountsRatesAndTimesAsAStoreShowsThem) {
    const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
        {0, "0 B"},           {999, "999 B"},           {1000, "1,00 kB"},      {1234, "1,23 kB"},
        {99949, "99,9 kB"},   {812000000, "812 MB"},    {999499, "999 kB"},     {999500, "1,00 MB"},
        {1570000000, "1,57 GB"}, {21000000, "21,0 MB"}, {1604320089, "1,60 GB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(q::strip::size_text(bytes), text) << bytes;
    EXPECT_EQ(q::strip::rate_text(21.04e6), "21,0 MB/s");
    const std::vector<std::pair<double, std::string>> times = {
        {0.2, "1 s"}, {36, "36 s"}, {90, "90 s"}, {90.5, "2 min"}, {240, "4 min"},
        {3599, "1 h"}, {3600, "1 h"}, {4320, "1 h 12 min"}, {4330, "1 h 13 min"}};
    for (const auto& [seconds, text] : times) EXPECT_EQ(q::strip::time_text(seconds), text) << seconds;
    // Whatever a rate gives, a time says something whole.
    for (const double odd : {1e54, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(q::strip::time_text(odd), q::strip::time_text(1e9)) << odd;
}

TEST(StripText, TheLineFollowsTheRoadAndTheRateIsSmoothed) {
    using R = q::Meter::Reading;
    q::strip::Rate rate;
    R r;
    EXPECT_EQ(q::strip::working_line(r, rate), "");  // no road yet
    r.begun = true;
    r.doing = q::Meter::Doing::Fetching;
    r.fetch = 1570000000;
    r.room = 1600000000;
    EXPECT_EQ(q::strip::working_line(r, rate), "1,57 GB por descargar · 1,60 GB en disco");
    // A host's archive with no manifest's numbers: how much it takes is
    // not known before its members come.
    r.room = 0;
    EXPECT_EQ(q::strip::working_line(r, rate), "1,57 GB por descargar");
    r.room = 1600000000;
    // 21 MB a second for ten seconds, sampled four times a second; a burst
    // of one sample moves the rate little.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i <= 40; ++i) {
        r.all_fetched = r.fetched = static_cast<std::uint64_t>(i) * 5250000;
        if (i == 40) r.all_fetched = r.fetched += 10000000;
        rate.sample(r, t0 + std::chrono::milliseconds(250 * i));
        if (i == 4) {
            EXPECT_FALSE(rate.bytes_per_second()) << "a rate after one second";
        }
    }
    ASSERT_TRUE(rate.bytes_per_second());
    EXPECT_GT(*rate.bytes_per_second(), 21e6);
    EXPECT_LT(*rate.bytes_per_second(), 24e6);
    r.fetched = 812000000;
    const std::string line = q::strip::working_line(r, rate);
    EXPECT_EQ(line.rfind("812 MB de 1,57 GB · ", 0), 0u) << line;
    EXPECT_NE(line.find(" MB/s · quedan "), std::string::npos) << line;
    EXPECT_NE(line.find(" s"), std::string::npos) << line;
    r.fetched = r.fetch - 1;  // a byte left: never "0 s"
    EXPECT_NE(q::strip::working_line(r, rate).find("quedan 1 s"), std::string::npos);
    // Nothing comes for a while: no rate, nor a time left, is said, rather
    // than one that only decays; bytes again, and both come back. A trickle
    // under a byte a second says none either.
    r.fetched = 812000000;
    auto t = t0 + std::chrono::seconds(10);
    for (int i = 1; i <= 24; ++i) rate.sample(r, t += std::chrono::milliseconds(250));
    EXPECT_EQ(q::strip::working_line(r, rate), "812 MB de 1,57 GB");
    r.all_fetched += 5250000;
    rate.sample(r, t += std::chrono::milliseconds(250));
    EXPECT_NE(q::strip::working_line(r, rate).find(" · quedan "), std::string::npos);
    q::strip::Rate trickle;
    R slow = r;
    for (int i = 0; i <= 2; ++i) {
        slow.all_fetched = r.all_fetched + static_cast<std::uint64_t>(i);
        trickle.sample(slow, t0 + std::chrono::seconds(2 * i));
    }
    EXPECT_FALSE(trickle.bytes_per_second());
    EXPECT_EQ(q::strip::working_line(slow, trickle), "812 MB de 1,57 GB");
    r.fetched = r.fetch;
    r.placed = 800000000;
    EXPECT_EQ(q::strip::working_line(r, rate), "Aplicando cambios: 800 MB de 1,60 GB");
    r.doing = q::Meter::Doing::Installing;
    r.placed = r.room;
    EXPECT_EQ(q::strip::working_line(r, rate), "Instalando 1,60 GB…");
}

TEST(StripText, EachFailureSaysWhyInThePlayersWords) {
    const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
        {std::make_exception_ptr(q::http::NoAnswer("GET x failed")), "No se puede conectar con el servidor"},
        {std::make_exception_ptr(q::http::ErrorStatus(503, "HTTP 503")), "respondió con un error (HTTP 503)"},
        {std::make_exception_ptr(q::platform::NoRoom("no room", 1604320089, 838840320, "/juegos")),
         "hacen falta 1,60 GB y hay 839 MB libres en /juegos"},
        {std::make_exception_ptr(q::platform::NoRoom("full", 0, 0, "/juegos")),
         "El disco se llenó: libera espacio y pulsa Reintentar (en /juegos)."},
        {std::make_exception_ptr(q::http::CutShort("bytes 0-9 of x were cut short after 4")),
         "Se cortó la conexión con el servidor"},
        {std::make_exception_ptr(q::platform::FileHeld("held", ".game_data/Drovle.exe")),
         "Otro programa está usando .game_data/Drovle.exe"},
        {std::make_exception_ptr(q::road::MemberFailed("bad bytes")), "pulsa Reintentar para descargarlo de nuevo"},
        {std::make_exception_ptr(q::manifest::Overtaken("moved on")), "pulsa Reintentar para descargarlo de nuevo"},
        {std::make_exception_ptr(q::manifest::Refused(q::manifest::Refused::Why::Signature, "sig")),
         "La firma de la actualización no es válida"},
        {std::make_exception_ptr(std::runtime_error("something else")), "No se pudo completar la actualización"},
    };
    for (const auto& [failure, words] : cases) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            const std::string line = q::strip::failure_line(e);
            EXPECT_NE(line.find(words), std::string::npos) << line;
            EXPECT_EQ(line.find('\n'), std::string::npos);
        }
    }
    // No room in the working folder: named as the player finds it.
    const std::string here = q::strip::failure_line(q::platform::NoRoom("no room", 1, 0, "."));
    EXPECT_EQ(here.substr(here.rfind(" en ") + 4), q::platform::current_directory());
}

// The strip and "Reintentar" sit in the free space, clear of every block;
// a line too long for the strip is cut with "…"; with nothing to scroll,
// the scrollbar keeps the window's dark colours.
TEST_F(Launcher, TheStripSitsInTheFreeSpaceAndNothingScrollsDark) {
    EXPECT_EQ(tk_int({"winfo", "x", ui().lbl_detail}), 20);
    EXPECT_EQ(tk_int({"winfo", "y", ui().lbl_detail}), 572);
    EXPECT_LE(572 + tk_int({"winfo", "reqheight", ui().lbl_detail}), 598);
    EXPECT_EQ(tk({ui().lbl_detail, "cget", "-fg"}), q::TEXT_DIM);
    EXPECT_EQ(tk({"winfo", "ismapped", ui().btn_retry}), "0");
    EXPECT_EQ(tk({ui().btn_retry, "cget", "-fg"}), q::ACCENT_COLOR);
    EXPECT_EQ(tk({ui().btn_retry, "cget", "-cursor"}), "hand2");
    EXPECT_EQ(tk({"ttk::style", "map", "Vertical.TScrollbar", "-background"}),
              std::string("disabled ") + std::string(q::ACCENT_COLOR));
    EXPECT_EQ(tk({"ttk::style", "map", "Vertical.TScrollbar", "-troughcolor"}),
              std::string("disabled ") + std::string(q::BG_MAIN));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<Xvfb>(test_display));
    return RUN_ALL_TESTS();
}
