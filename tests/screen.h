// Looking at the test's X server from outside: finding the launcher's
// window, reading its pixels, closing it and clicking in it as a user would.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"

// After gtest: Xlib's macros (None, Bool, Status) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace testsupport {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return os << buf;
}

inline Rgb hex(const char* s) {
    unsigned r, g, b;
    std::sscanf(s, "#%2x%2x%2x", &r, &g, &b);
    return {static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)};
}

inline const Rgb kAccent = hex("#e94560"), kCard = hex("#16213e"), kMain = hex("#1a1a2e"),
          kGrey = hex("#444444");

// A point of the launcher's window and the colour it must have.
struct Pixel {
    const char* what;
    int x, y;
    Rgb colour;
};

// The layout's points that look the same whatever the update does; a test
// adds the progress bar and the start button as it expects them.
inline std::vector<Pixel> layout_pixels(Pixel progress_bar, Pixel start_button) {
    return {{"window background", 5, 5, kMain},
            {"banner border, left", 20, 250, kAccent},
            {"banner border, top", 200, 21, kAccent},
            {"card border, left", 440, 250, kAccent},
            {"card border, bottom", 600, 499, kAccent},
            {"card, inside its border", 441, 250, kCard},
            {"panel", 600, 400, kMain},
            progress_bar,
            start_button,
            {"below the bar", 300, 590, kMain}};
}

// One connection to the test's X server.
class ScreenView {
public:
    ScreenView() : d_(XOpenDisplay(nullptr)) {
        if (!d_) throw std::runtime_error("cannot open the test display");
        // A window can go away between two requests (the program ends);
        // Xlib's default handler would end the test process for that.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~ScreenView() { XCloseDisplay(d_); }

    // The top-level windows titled name; with pid, only those of that process
    // where the window says (wine does, Tk on X11 does not): a window of a
    // program that just ended can linger.
    std::vector<Window> find_all(const std::string& name, long pid = 0) {
        Window root_ret, parent, *children = nullptr;
        unsigned n = 0;
        std::vector<Window> found;
        if (XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                char* title = nullptr;
                if (XFetchName(d_, children[i], &title) && title) {
                    const long owner = pid ? pid_of(children[i]) : -1;
                    if (name == title && (owner == -1 || owner == pid)) found.push_back(children[i]);
                    XFree(title);
                }
            }
            if (children) XFree(children);
        }
        return found;
    }
    // The first of them, or 0.
    Window find(const std::string& name, long pid = 0) {
        const auto all = find_all(name, pid);
        return all.empty() ? 0 : all.front();
    }

    // The window's pixels, as the screen shows them; empty when the window
    // could not be read (not mapped yet, or gone).
    class Shot {
    public:
        explicit Shot(XImage* img) : img_(img) {}
        ~Shot() {
            if (img_) XDestroyImage(img_);
        }
        // {-1, -1, -1} outside the picture.
        Rgb at(int x, int y) const {
            if (x < 0 || y < 0 || x >= width() || y >= height()) return {-1, -1, -1};
            unsigned long p = XGetPixel(img_, x, y);
            return {static_cast<int>((p & img_->red_mask) >> 16),
                    static_cast<int>((p & img_->green_mask) >> 8),
                    static_cast<int>(p & img_->blue_mask)};
        }
        int width() const { return img_ ? img_->width : 0; }
        int height() const { return img_ ? img_->height : 0; }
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
        if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable)
            return std::make_unique<Shot>(nullptr);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return std::make_unique<Shot>(XGetImage(d_, DefaultRootWindow(d_), x, y,
                                                static_cast<unsigned>(a.width),
                                                static_cast<unsigned>(a.height), AllPlanes, ZPixmap));
    }

    // A top-level window titled name whose pixel at (x, y) has colour; 0
    // while there is none.
    Window find_with(const std::string& name, int x, int y, const Rgb& colour) {
        for (Window w : find_all(name))
            if (shoot(w)->at(x, y) == colour) return w;
        return 0;
    }

    // Where the window's top-left corner is on the screen.
    std::pair<int, int> origin(Window w) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return {x, y};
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
    long pid_of(Window w) {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
            data && n == 1)
            pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return pid;
    }

    Display* d_;
};

// A left click at (x, y) inside window w, through xdotool.
void click(ScreenView& screen, Window w, int x, int y);

// Keys pressed and let go, one after another, where the keyboard's focus is
// (a menu the program posted, say): xdotool's names ("Down", "Return").
void keys(const std::vector<std::string>& names);

// Moves the pointer to (x, y) inside window w.
void hover(ScreenView& screen, Window w, int x, int y);

// The enabled start button under the pointer.
inline const Rgb kHover = hex("#ed6a80");

}  // namespace testsupport
