// The built program from the outside: started in a scratch folder under a
// private Xvfb, looked at through the X server's pixels, closed like a user
// closes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support.h"

// After gtest: Xlib's macros (None, Bool, Status) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace testsupport;

namespace {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return os << buf;
}

Rgb hex(const char* s) {
    unsigned r, g, b;
    std::sscanf(s, "#%2x%2x%2x", &r, &g, &b);
    return {static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)};
}

const Rgb kAccent = hex("#e94560"), kCard = hex("#16213e"), kMain = hex("#1a1a2e"),
          kGrey = hex("#444444");

// One connection to the test's X server.
class Screen {
public:
    Screen() : d_(XOpenDisplay(nullptr)) {
        if (!d_) throw std::runtime_error("cannot open the test display");
    }
    ~Screen() { XCloseDisplay(d_); }

    // The top-level window titled name, or 0.
    Window find(const std::string& name) {
        Window root_ret, parent, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n)) {
            for (unsigned i = 0; i < n && !found; ++i) {
                char* title = nullptr;
                if (XFetchName(d_, children[i], &title) && title) {
                    if (name == title) found = children[i];
                    XFree(title);
                }
            }
            if (children) XFree(children);
        }
        return found;
    }

    // The window's pixels, as the screen shows them.
    class Shot {
    public:
        explicit Shot(XImage* img) : img_(img) {}
        ~Shot() {
            if (img_) XDestroyImage(img_);
        }
        Rgb at(int x, int y) const {
            unsigned long p = XGetPixel(img_, x, y);
            return {static_cast<int>((p & img_->red_mask) >> 16),
                    static_cast<int>((p & img_->green_mask) >> 8),
                    static_cast<int>(p & img_->blue_mask)};
        }
        int width() const { return img_->width; }
        int height() const { return img_->height; }
        // A binary PPM, for a person to look at.
        void save(const fs::path& p) const {
            std::ofstream f(p, std::ios::binary);
            f << "P6\n" << width() << " " << height() << "\n255\n";
            for (int y = 0; y < height(); ++y)
                for (int x = 0; x < width(); ++x) {
                    Rgb c = at(x, y);
                    f.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(
                        static_cast<char>(c.b));
                }
        }

    private:
        XImage* img_;
    };

    std::unique_ptr<Shot> shoot(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(d_, w, &a);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(a.width),
                                static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (!img) throw std::runtime_error("XGetImage failed");
        return std::make_unique<Shot>(img);
    }

    // What a window manager sends when the user clicks the close box.
    void close(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &ev);
        XFlush(d_);
    }

private:
    Display* d_;
};

class Program : public ::testing::TestWithParam<bool> {};

TEST_P(Program, DrawsTheWindowAndEndsWithZeroWhenClosed) {
    const bool with_picture = GetParam();
    TempDir dir;
    if (with_picture) fs::copy(assets_dir(), dir / "assets");

    Child program({QUELLVAR_BINARY}, dir.path(), dir / "out.txt", dir / "err.txt");
    Screen screen;
    Window w = 0;
    ASSERT_TRUE(wait_until([&] { return (w = screen.find("Quellvar")) != 0; }))
        << read_file(dir / "err.txt");
    struct Pixel {
        const char* what;
        int x, y;
        Rgb colour;
    };
    const std::vector<Pixel> pixels = {
        {"window background", 5, 5, kMain},
        {"banner border, left", 20, 250, kAccent},
        {"banner border, top", 200, 21, kAccent},
        {"card border, left", 440, 250, kAccent},
        {"card border, bottom", 600, 499, kAccent},
        {"card, inside its border", 441, 250, kCard},
        {"panel", 600, 400, kMain},
        {"progress trough", 300, 552, kCard},
        {"start button", 650, 570, kGrey},
        {"below the bar", 300, 590, kMain},
    };
    // Tk draws in idle time after mapping: wait until the picture is whole.
    std::unique_ptr<Screen::Shot> shot;
    wait_until([&] {
        shot = screen.shoot(w);
        if (shot->width() != 850) return false;
        for (const auto& p : pixels)
            if (!(shot->at(p.x, p.y) == p.colour)) return false;
        return true;
    });
    shot->save(fs::path(QUELLVAR_BINARY).parent_path() /
               (with_picture ? "screenshot.ppm" : "screenshot-fallback.ppm"));

    EXPECT_EQ(shot->height(), 600);
    for (const auto& p : pixels) EXPECT_EQ(shot->at(p.x, p.y), p.colour) << p.what;

    // Accent pixels across the banner's middle: the fallback text's letters.
    int accent_inside = 0;
    for (int x = 30; x < 410; ++x)
        for (int y = 200; y < 280; ++y) accent_inside += shot->at(x, y) == kAccent;
    // This build's server is not reachable from here: the update fails and
    // says so on a line of its own, which is not what this test is about.
    std::string out;
    {
        std::istringstream lines(read_file(dir / "out.txt"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Error: ", 0) != 0) out += line + "\n";
    }
    if (with_picture) {
        EXPECT_EQ(out, "");
        EXPECT_NE(shot->at(200, 240), kCard) << "no picture in the banner";
    } else {
        EXPECT_GT(accent_inside, 200) << "no QUELLVAR text";
        const std::string prefix = "[ERROR] No se pudo cargar la imagen: ";
        EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find((dir / "assets/img.png").string()), std::string::npos) << out;
    }

    screen.close(w);
    int code = -2;
    ASSERT_TRUE(program.wait(code)) << "still running after close";
    EXPECT_EQ(code, 0) << read_file(dir / "err.txt");
}

INSTANTIATE_TEST_SUITE_P(Banner, Program, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Picture" : "Fallback"; });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
    return RUN_ALL_TESTS();
}
