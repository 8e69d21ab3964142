// The built program from the outside: started in a scratch folder under a
// private Xvfb, looked at through the X server's pixels, closed like a user
// closes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "screen.h"
#include "support.h"

using namespace testsupport;

namespace {

class Program : public ::testing::TestWithParam<bool> {};

TEST_P(Program, DrawsTheWindowAndEndsWithZeroWhenClosed) {
    const bool with_picture = GetParam();
    TempDir dir;
    if (with_picture) fs::copy(assets_dir(), dir / "assets");

    Child program({QUELLVAR_BINARY}, dir.path(), dir / "out.txt", dir / "err.txt");
    ScreenView screen;
    Window w = 0;
    ASSERT_TRUE(wait_until([&] { return (w = screen.find("Quellvar")) != 0; }))
        << read_file(dir / "err.txt");
    const std::vector<Pixel> pixels = layout_pixels({"progress trough", 300, 552, kCard},
                                                    {"start button", 650, 570, kGrey});
    // Accent pixels across the banner's middle: the fallback text's letters.
    auto accent_inside = [](const ScreenView::Shot& s) {
        int n = 0;
        for (int x = 30; x < 410; ++x)
            for (int y = 200; y < 280; ++y) n += s.at(x, y) == kAccent;
        return n;
    };
    auto banner_shown = [&](const ScreenView::Shot& s) {
        return with_picture ? !(s.at(200, 240) == kCard) : accent_inside(s) > 200;
    };
    // Tk draws in idle time after mapping, block by block: wait until the
    // picture is whole, the banner's content included.
    std::unique_ptr<ScreenView::Shot> shot;
    wait_until([&] {
        shot = screen.shoot(w);
        if (shot->width() != 850) return false;
        for (const auto& p : pixels)
            if (!(shot->at(p.x, p.y) == p.colour)) return false;
        return banner_shown(*shot);
    });
    shot->save(fs::path(QUELLVAR_BINARY).parent_path() /
               (with_picture ? "screenshot.ppm" : "screenshot-fallback.ppm"));

    EXPECT_EQ(shot->height(), 600);
    for (const auto& p : pixels) EXPECT_EQ(shot->at(p.x, p.y), p.colour) << p.what;

    if (with_picture) {
        EXPECT_NE(shot->at(200, 240), kCard) << "no picture in the banner";
    } else {
        EXPECT_GT(accent_inside(*shot), 200) << "no QUELLVAR text";
    }

    screen.close(w);
    int code = -2;
    ASSERT_TRUE(program.wait(code)) << "still running after close";
    EXPECT_EQ(code, 0) << read_file(dir / "err.txt");

    // Read once the program has ended, so every line is whole. This build's
    // server is not reachable from here: the update fails and says so on a
    // line of its own, which is not what this test is about.
    const std::string all = read_file(dir / "out.txt");
    std::string out;
    {
        std::istringstream lines(all);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Error: ", 0) != 0) out += line + "\n";
    }
    if (with_picture) {
        EXPECT_EQ(out, "") << all;
    } else {
        const std::string prefix = "[ERROR] No se pudo cargar la imagen: ";
        EXPECT_EQ(out.rfind(prefix, 0), 0u) << all;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << all;
        EXPECT_NE(out.find((dir / "assets/img.png").string()), std::string::npos) << all;
    }
}

TEST(Program, WithoutADisplayItSaysSoOnOneLineAndEndsWithOne) {
    TempDir dir;
    Child program({"/usr/bin/env", "-u", "DISPLAY", QUELLVAR_BINARY}, dir.path(), dir / "out.txt",
                  dir / "err.txt");
    int code = -2;
    ASSERT_TRUE(program.wait(code));
    EXPECT_EQ(code, 1);
    const std::string err = read_file(dir / "err.txt");
    EXPECT_EQ(err.rfind("quellvar: cannot start Tcl/Tk: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(read_file(dir / "out.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Banner, Program, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Picture" : "Fallback"; });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<Xvfb>(test_display));
    return RUN_ALL_TESTS();
}
