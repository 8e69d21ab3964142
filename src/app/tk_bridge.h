// A thin, safe layer over the Tcl/Tk C API. Every command is built as an
// array of Tcl objects and run with Tcl_EvalObjv, so a word is a value and is
// never parsed as script again: text from the server, paths and versions can
// hold brackets, braces, "$" or backslashes and still show literally.
#pragma once

#include <tcl.h>
#include <tk.h>

#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config.h"

namespace quellvar::tk {

// Owns one reference to a Tcl object.
class Obj {
public:
    Obj() = default;
    explicit Obj(Tcl_Obj* p) : p_(p) {
        if (p_) Tcl_IncrRefCount(p_);
    }
    Obj(const Obj& o) : Obj(o.p_) {}
    Obj(Obj&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Obj& operator=(Obj o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Obj() {
        if (p_) Tcl_DecrRefCount(p_);
    }

    Tcl_Obj* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    std::string str() const;

private:
    Tcl_Obj* p_ = nullptr;
};

// One word of a command; converts from the usual C++ values.
struct Word {
    Obj obj;
    Word(Obj o) : obj(std::move(o)) {}
    Word(std::string_view s);
    Word(const char* s) : Word(std::string_view(s)) {}
    Word(const std::string& s) : Word(std::string_view(s)) {}
    Word(int v);
    Word(double v);
};

// A Tcl list built from words (each stays one element whatever it holds).
Obj list(std::initializer_list<Word> words);

// A Tk font description object: {family size ?style?}.
Obj font(const Font& f);

// A Tcl command that failed; what() names the command and gives Tcl's word.
class TclError : public std::runtime_error {
public:
    TclError(const std::string& command, const std::string& result)
        : std::runtime_error(command + ": " + result), result_(result) {}
    // Tcl's own message, without the command.
    const std::string& result() const { return result_; }

private:
    std::string result_;
};

// A Tcl interpreter with Tk loaded, on the calling thread. Tk's main window
// is ".". Only the thread that made it may use it.
class Interp {
public:
    // Starts Tcl and Tk. Throws std::runtime_error when Tk cannot start (no
    // display, for one).
    Interp();
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    Tcl_Interp* raw() const { return interp_; }

    // Runs one command, every word passed as its own object, at global level.
    // Returns the result; throws TclError on failure.
    Obj call(std::initializer_list<Word> words);
    Obj call(const std::vector<Obj>& words);
    // The same, the result as a string.
    std::string str(std::initializer_list<Word> words) { return call(words).str(); }

    // Makes a C++ callable a Tcl command. It receives the words after the
    // command name. Exceptions are caught here and become a Tcl error, so none
    // ever unwinds through Tcl's C frames.
    using Command = std::function<void(std::span<Tcl_Obj* const> args)>;
    void create_command(const std::string& name, Command fn);

    // Global variables.
    void set_var(const std::string& name, Word value);
    Obj get_var(const std::string& name);

    // Runs every pending event and idle handler without waiting.
    void update();

    // True while Tk's main window exists.
    bool has_main_window() const;

private:
    Tcl_Interp* interp_ = nullptr;
};

// A Tcl global variable that widgets are bound to (-textvariable, -variable).
class Var {
public:
    Var(Interp& interp, std::string name, Word initial);
    const std::string& name() const { return name_; }
    void set(Word value) { interp_.set_var(name_, std::move(value)); }
    Obj get() const { return interp_.get_var(name_); }

private:
    Interp& interp_;
    std::string name_;
};

}  // namespace quellvar::tk
