#include "app/tk_bridge.h"

#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace quellvar::tk {

namespace {

std::string describe(const std::vector<Obj>& words) {
    // The first two words name the command well enough ("ttk::style configure",
    // ".pbar configure"); the rest may be long or come from outside.
    std::string out;
    for (size_t i = 0; i < words.size() && i < 2; ++i) {
        if (i) out += ' ';
        out += words[i].str();
    }
    return out;
}

int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* fn = static_cast<Interp::Command*>(data);
    try {
        (*fn)(std::span<Tcl_Obj* const>(objv + 1, static_cast<size_t>(objc - 1)));
        return TCL_OK;
    } catch (const std::exception& e) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(e.what(), -1));
    } catch (...) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unknown failure", -1));
    }
    return TCL_ERROR;
}

void delete_command(ClientData data) { delete static_cast<Interp::Command*>(data); }

}  // namespace

std::string Obj::str() const {
    if (!p_) return {};
    int len = 0;
    const char* s = Tcl_GetStringFromObj(p_, &len);
    return std::string(s, static_cast<size_t>(len));
}

Word::Word(std::string_view s) : obj(Tcl_NewStringObj(s.data(), static_cast<int>(s.size()))) {}
Word::Word(int v) : obj(Tcl_NewIntObj(v)) {}
Word::Word(double v) : obj(Tcl_NewDoubleObj(v)) {}

Obj list(std::initializer_list<Word> words) {
    Obj l(Tcl_NewListObj(0, nullptr));
    for (const auto& w : words) Tcl_ListObjAppendElement(nullptr, l.get(), w.obj.get());
    return l;
}

Obj font(const Font& f) {
    if (f.style.empty()) return list({f.family, f.size});
    return list({f.family, f.size, f.style});
}

Interp::Interp() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::use_bundled_tcl_library();
        Tcl_FindExecutable(nullptr);
    });

    interp_ = Tcl_CreateInterp();
    // Tk names the application and its window class after argv0.
    Tcl_SetVar2Ex(interp_, "argv0", nullptr, Tcl_NewStringObj("quellvar", -1), TCL_GLOBAL_ONLY);
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        std::string why = Tcl_GetStringResult(interp_);
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
        throw std::runtime_error("cannot start Tcl/Tk: " + why);
    }
}

Interp::~Interp() {
    if (interp_) Tcl_DeleteInterp(interp_);
}

Obj Interp::call(std::initializer_list<Word> words) {
    std::vector<Obj> objs;
    objs.reserve(words.size());
    for (const auto& w : words) objs.push_back(w.obj);
    return call(objs);
}

Obj Interp::call(const std::vector<Obj>& words) {
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const auto& w : words) objv.push_back(w.get());
    if (Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) !=
        TCL_OK)
        throw TclError(describe(words), Tcl_GetStringResult(interp_));
    return Obj(Tcl_GetObjResult(interp_));
}

void Interp::create_command(const std::string& name, Command fn) {
    auto holder = std::make_unique<Command>(std::move(fn));
    Tcl_CreateObjCommand(interp_, name.c_str(), run_command, holder.get(), delete_command);
    holder.release();
}

void Interp::set_var(const std::string& name, Word value) {
    if (!Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, value.obj.get(),
                       TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw TclError("set " + name, Tcl_GetStringResult(interp_));
}

Obj Interp::get_var(const std::string& name) {
    Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (!v) throw TclError("set " + name, Tcl_GetStringResult(interp_));
    return Obj(v);
}

void Interp::update() {
    while (Tcl_DoOneEvent(TCL_DONT_WAIT)) {
    }
}

bool Interp::has_main_window() const { return Tk_GetNumMainWindows() > 0; }

Var::Var(Interp& interp, std::string name, Word initial)
    : interp_(interp), name_(std::move(name)) {
    set(std::move(initial));
}

}  // namespace quellvar::tk
