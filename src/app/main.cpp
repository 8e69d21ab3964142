#include "app/main.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "settings/config.h"
#include "settings/test_hooks.h"
#include "platform/platform.h"
#include "net/manifest.h"

namespace quellvar {

namespace {

int delta_arg(std::span<Tcl_Obj* const> args) {
    int delta = 0;
    if (args.size() != 1 || Tcl_GetIntFromObj(nullptr, args[0], &delta) != TCL_OK)
        throw std::runtime_error("wheel handler expects one integer delta");
    return delta;
}

// The window's fixed properties, set before anything is built in it.
tk::Interp& fixed_window(tk::Interp& root) {
    root.call({"wm", "title", ".", "Quellvar"});
    root.call({"wm", "geometry", ".", WINDOW_SIZE});
    root.call({".", "configure", "-bg", BG_MAIN});
    root.call({"wm", "resizable", ".", 0, 0});
    return root;
}

}  // namespace

QuellvarLauncher::QuellvarLauncher(tk::Interp& root_, LauncherOptions options)
    : root(fixed_window(root_)),
      status_var(root_, "::quellvar_status", "Conectando..."),
      progress_var(root_, "::quellvar_progress", 0.0),
      detail_var(root_, "::quellvar_detail", ""),
      limit_var(root_, "::quellvar_limit", "0"),
      pause_text_var(root_, "::quellvar_pause_text", "Pausar"),
      verify_text_var(root_, "::quellvar_verify_text", "Verificar archivos"),
      limit_text_var(root_, "::quellvar_limit_text", ""),
      ui(root_, status_var, progress_var, [this] { launch_game(); }, detail_var, [this] { retry(); }),
      options_(std::move(options)),
      choices_(std::string(SETTINGS_FILE)),
      ui_queue_(root_) {
    // Every transfer takes from the one budget, at the limit the player
    // chose last.
    options_.endpoint.budget = &budget_;
    budget_.limit(choices_.limit());
    limit_var.set(std::to_string(choices_.limit()));
    ui.add_steering({pause_text_var, verify_text_var, limit_var, limit_text_var}, {std::begin(Choices::kLimits), std::end(Choices::kLimits)},
                    {[this] { on_pause(); }, [this](std::uint64_t v) { on_limit(v); }, [this] { on_verify(); }});
    try {
        program_ = platform::executable_path();
    } catch (const std::exception&) {
        // Then there is nothing to hand over to, nor to restart.
    }
    // A new build on trial that the player closes before it reached the
    // server (or found it could not) proved nothing: no try is counted.
    root.create_command("::quellvar_closing", [this](auto) {
        std::shared_ptr<Updater> trial;
        {
            std::lock_guard hold(trial_mutex_);
            trial = trial_updater_;
        }
        if (trial && !trial_over_.exchange(true)) trial->launcher_void_try();
    });
    root.call({"bind", ".", "<Destroy>", "if {\"%W\" eq \".\"} ::quellvar_closing"});
    root.create_command("::quellvar_tick", [this](auto) {
        tick_scheduled_ = false;
        tick();
    });
    // The tests' own programs write down every value the window's variables
    // take, read from the variables themselves, as the widgets show them.
    if (const std::string log = hooks::window_log(); !log.empty()) {
        const std::string pid = std::to_string(platform::this_process().id);
        root.create_command("::quellvar_log_var", [this, log, pid](std::span<Tcl_Obj* const> args) {
            if (args.empty()) return;
            const std::string name = Tcl_GetString(args[0]);
            std::ofstream(platform::native_path(log), std::ios::app | std::ios::binary)
                << pid << " " << name << " " << root.get_var(name).str() << "\n";
        });
        for (const tk::Var* var :
             {&status_var, &progress_var, &detail_var, &pause_text_var, &verify_text_var, &limit_text_var})
            root.call({"trace", "add", "variable", var->name(), "write", "::quellvar_log_var"});
        // The steering's texts stood before the log began.
        for (const tk::Var* var : {&pause_text_var, &verify_text_var, &limit_text_var})
            root.call({"::quellvar_log_var", var->name()});
    }
    root.create_command("::quellvar_on_scroll",
                        [this](std::span<Tcl_Obj* const> args) { on_scroll(delta_arg(args)); });
    root.call({"bind", "all", "<MouseWheel>", "::quellvar_on_scroll %D"});
    // Tk 8.6 on X11 reports a wheel as buttons 4 (away from the user) and 5
    // (toward), never as <MouseWheel>; give them the deltas a Windows wheel
    // notch has so the wheel scrolls the panel there too.
    root.call({"bind", "all", "<Button-4>", "::quellvar_on_scroll 120"});
    root.call({"bind", "all", "<Button-5>", "::quellvar_on_scroll -120"});

    switch (options_.update) {
        case LauncherOptions::Update::AfterFirstFrame:
            // The first frame needs neither the worker nor libcurl: they
            // start once the window is mapped, or after a second if it
            // never is.
            root.create_command("::quellvar_start_update", [this](auto) { start_update(); });
            root.call({"bind", ".", "<Map>",
                       "if {\"%W\" eq \".\"} {after idle ::quellvar_start_update}"});
            root.call({"after", 1000, "::quellvar_start_update"});
            break;
        case LauncherOptions::Update::AtOnce:
            start_update();
            break;
        case LauncherOptions::Update::Never:
            worker_done_ = true;
            break;
    }
}

void QuellvarLauncher::start_update() {
    if (update_started_) return;
    update_started_ = true;
    start_worker();
}

void QuellvarLauncher::start_worker() {
    worker_done_.store(false, std::memory_order_release);
    // While a worker runs, the game folder may change under it: nothing
    // starts until the worker says what may.
    root.call({ui.btn_start, "configure", "-state", "disabled", "-bg", BUTTON_DISABLED});
    // A road says what it will fetch before its first byte: the strip says
    // so at once, whatever the tick would see by then.
    meter_->on_road = [this](std::uint64_t fetch, std::uint64_t room) {
        if (fetch == 0) return;
        ui_queue_.post([this, fetch, room] {
            if (strip_ == Strip::Working) detail_var.set(fitted(strip::before_first_byte(fetch, room), 600));
        });
    };
    std::thread([this] {
        run_logic();
        worker_done_.store(true, std::memory_order_release);
    }).detach();
    tick();
}

void QuellvarLauncher::tick() {
    const Meter::Reading r = meter_->read();
    rate_.sample(r, std::chrono::steady_clock::now());
    if (r.begun) show_progress(r.share * 100.0);
    const int width = place_controls(r);
    if (strip_ == Strip::Working || strip_ == Strip::Verifying) {
        const std::string line = fitted(strip::working_line(r, rate_), width);
        if (detail_var.get().str() != line) detail_var.set(line);
    }
    // Four times a second: enough to follow, and the worker's changes
    // still run between.
    if (!update_finished() && !tick_scheduled_) {
        tick_scheduled_ = true;
        root.call({"after", 250, "::quellvar_tick"});
    }
}

void QuellvarLauncher::show_now() {
    auto shown = std::make_shared<std::promise<void>>();
    std::future<void> done = shown->get_future();
    ui_queue_.post([this, shown] {
        tick();
        shown->set_value();
    });
    // The main thread never waits for the worker, so this ends; a window
    // already gone drops the change, and the promise with it.
    done.wait_for(std::chrono::seconds(5));
}

void QuellvarLauncher::show_progress(double percent) {
    if (percent <= shown_) return;
    shown_ = std::min(percent, 100.0);
    progress_var.set(shown_);
}

std::string QuellvarLauncher::fitted(const std::string& text, int width) {
    const tk::Obj font = tk::font(FONT_STATUS);
    const auto measure = [&](const std::string& s) { return std::stoi(root.str({"font", "measure", font, s})); };
    if (text.empty() || measure(text) <= width) return text;
    // The longest start, cut at a character's edge, that fits with "…".
    const std::string ellipsis = "…";
    std::size_t fits = 0, lo = 0, hi = text.size();
    while (lo < hi) {
        std::size_t mid = (lo + hi + 1) / 2;
        while (mid > 0 && (static_cast<unsigned char>(text[mid]) & 0xC0) == 0x80) --mid;
        if (mid <= lo) break;
        if (measure(text.substr(0, mid) + ellipsis) <= width) {
            fits = lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    std::string cut = text.substr(0, fits);
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + ellipsis;
}

void QuellvarLauncher::retry() {
    // Never two workers at once: the last must have ended.
    if (!update_started_ || !update_finished() || strip_ != Strip::Failed) return;
    root.call({"place", "forget", ui.btn_retry});
    strip_ = Strip::Working;
    detail_var.set("");
    status_var.set("Conectando...");
    meter_ = std::make_shared<Meter>();
    rate_.reset();
    start_worker();
}

void QuellvarLauncher::show_failure(const std::string& line, const std::string& program) {
    // One change: by the time "Reintentar" can be pressed, GAME START is as
    // this worker leaves it, and nothing of this worker's comes after a
    // new one has begun.
    ui_queue_.post([this, line, program] {
        strip_ = Strip::Failed;
        if (paused_) on_pause();
        detail_var.set(fitted(line, place_controls(meter_->read())));
        root.call({"place", ui.btn_retry, "-x", 620, "-y", 515, "-anchor", "ne"});
        if (!program.empty()) let_start(program);
    });
}

void QuellvarLauncher::show_done() {
    ui_queue_.post([this] {
        strip_ = Strip::Done;
        if (paused_) on_pause();
        detail_var.set("");
        show_progress(100.0);
        place_controls(meter_->read());
    });
}

int QuellvarLauncher::place_controls(const Meter::Reading& r) {
    std::vector<std::string> want;
    // A host without ranges sends it all again after a pause that loses
    // the connection: the player is told first.
    const std::string pause_text = paused_ ? "Reanudar" : r.resumable ? "Pausar" : "Pausar (empezará de nuevo)";
    switch (strip_) {
        case Strip::Working:
            if (paused_ || (r.begun && r.doing == Meter::Doing::Fetching && r.fetched < r.fetch))
                want.push_back(ui.btn_pause);
            want.push_back(ui.btn_limit);
            break;
        case Strip::Verifying:
            want.push_back(ui.btn_verify);
            break;
        case Strip::Done:
        case Strip::Failed:
            // Only a build that may start has files to check; the limit
            // holds for the next start too.
            if (can_start_) want.push_back(ui.btn_verify);
            want.push_back(ui.btn_limit);
            break;
    }
    if (pause_text_var.get().str() != pause_text) pause_text_var.set(pause_text);
    const std::string verify_text = strip_ == Strip::Verifying ? "Detener" : "Verificar archivos";
    if (verify_text_var.get().str() != verify_text) verify_text_var.set(verify_text);
    // From the strip's right end leftwards, a gap between them; the detail
    // has what is left, short of the first by a gap.
    constexpr int kRight = 620, kGap = 14, kLeft = 20;
    int x = kRight;
    for (const std::string& w : want) {
        if (x != kRight) x -= kGap;
        root.call({"place", w, "-x", x, "-y", 572, "-anchor", "ne"});
        x -= std::stoi(root.str({"winfo", "reqwidth", w}));
    }
    for (const std::string& w : placed_)
        if (std::find(want.begin(), want.end(), w) == want.end()) root.call({"place", "forget", w});
    placed_ = want;
    return (x == kRight ? kRight : x - kGap) - kLeft;
}

void QuellvarLauncher::on_pause() {
    paused_ = !paused_;
    // A rate over a pause says nothing: it starts afresh either way.
    rate_.reset();
    if (paused_) {
        budget_.pause();
        status_var.set("En pausa");
    } else {
        budget_.resume();
        // The worker's last word, which may have come meanwhile (ready, or
        // why it failed).
        if (!worker_status_.empty()) status_var.set(worker_status_);
    }
    place_controls(meter_->read());
}

void QuellvarLauncher::on_limit(std::uint64_t bytes_per_second) {
    budget_.limit(bytes_per_second);
    choices_.set_limit(bytes_per_second);
}

void QuellvarLauncher::on_verify() {
    if (strip_ == Strip::Verifying) {
        stop_verify_ = true;
        return;
    }
    // Only once the last worker has ended, and on a build that may start.
    if (!update_finished() || !can_start_ || (strip_ != Strip::Done && strip_ != Strip::Failed)) return;
    // A failure's Reintentar comes back after the check.
    verify_from_ = strip_;
    strip_ = Strip::Verifying;
    stop_verify_ = false;
    can_start_ = false;
    root.call({ui.btn_start, "configure", "-state", "disabled", "-bg", "#444"});
    root.call({"place", "forget", ui.btn_retry});
    detail_var.set("");
    // The bar follows the check from its start.
    shown_ = 0;
    progress_var.set(0.0);
    meter_ = std::make_shared<Meter>();
    rate_.reset();
    worker_done_.store(false, std::memory_order_release);
    const std::string parent = platform::parent_path(exe_final_path);
    std::thread([this, program = parent.empty() ? "" : exe_final_path.substr(parent.size() + 1)] {
        // Handed over to a repair, whose worker says when it is done.
        if (verify_worker(program)) worker_done_.store(true, std::memory_order_release);
    }).detach();
    tick();
}

bool QuellvarLauncher::verify_worker(const std::string& program) {
    verify::Result result;
    std::string why;
    {
        try {
            const platform::FileLock lock{std::string(LOCK_FILE)};
            const std::shared_ptr<Updater> updater = open_updater();
            result = updater->verify(meter_.get(), stop_verify_);
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    if (!why.empty()) std::cout << "Error: " << why << std::endl;
    const bool program_damaged =
        std::find(result.damaged.begin(), result.damaged.end(), program) != result.damaged.end();
    // Damage found while the server answers is repaired at once (a check
    // stopped part-way included), by the usual road: only what is damaged
    // is fetched. The main thread swaps the meter and starts that worker:
    // the tick reads the meter meanwhile.
    if (!result.damaged.empty() && online_) {
        ui_queue_.post([this] {
            strip_ = Strip::Working;
            detail_var.set("");
            shown_ = 0;
            progress_var.set(0.0);
            meter_ = std::make_shared<Meter>();
            rate_.reset();
            start_worker();
        });
        return false;
    }
    std::string line;
    if (!why.empty()) {
        line = "No se pudieron verificar los archivos.";
    } else if (!result.checked) {
        line = "No hay una versión instalada entera que verificar.";
    } else if (!result.damaged.empty()) {
        line = std::to_string(result.damaged.size()) + (result.damaged.size() == 1 ? " archivo dañado" : " archivos dañados") +
               " (" + result.damaged.front() + (result.damaged.size() > 1 ? ", …" : "") +
               "): se repararán en cuanto haya conexión con el servidor.";
    } else {
        line = result.stopped ? "Verificación detenida: nada dañado hasta ahí." : "Todos los archivos están bien.";
    }
    ui_queue_.post([this, line, program_damaged] {
        strip_ = verify_from_;
        if (strip_ == Strip::Failed) root.call({"place", ui.btn_retry, "-x", 620, "-y", 515, "-anchor", "ne"});
        detail_var.set(fitted(line, place_controls(meter_->read())));
        if (!program_damaged && platform::exists(exe_final_path)) {
            let_start(exe_final_path);
        } else {
            place_controls(meter_->read());
        }
    });
    return true;
}

std::string executable_file_name(const std::string& exe_name, const std::string& sistema) {
    std::string base;
    for (size_t i = 0; i < exe_name.size();) {
        if (exe_name.compare(i, 4, ".exe") == 0) {
            i += 4;
        } else {
            base += exe_name[i++];
        }
    }
    // The name comes from the server and becomes a path that is started:
    // it may only name a file at the top of the game folder.
    const bool drive = base.size() >= 2 && base[1] == ':' &&
                       std::isalpha(static_cast<unsigned char>(base[0]));
    if (base.find_first_of(std::string("/\\\0", 3)) != std::string::npos || drive ||
        base == "..")
        throw std::runtime_error("the executable's name \"" + exe_name +
                                 "\" must be a plain file name");
    return base + (sistema == "linux" ? ".x86_64" : ".exe");
}

const std::string& manifest_string(const nlohmann::json& data, const char* name) {
    auto it = data.find(name);
    if (it == data.end()) throw std::runtime_error(std::string("the manifest has no \"") + name + "\"");
    if (!it->is_string())
        throw std::runtime_error(std::string("\"") + name + "\" in the manifest is not a string");
    return it->get_ref<const std::string&>();
}

std::vector<std::string> manifest_list(const nlohmann::json& data, const char* field,
                                       const std::string& prefix) {
    if (!data.is_object()) throw std::runtime_error("the manifest's \"data\" is not an object");
    std::vector<std::string> texts;
    auto it = data.find(field);
    if (it == data.end()) return texts;
    if (!it->is_array())
        throw std::runtime_error(std::string("\"") + field + "\" in the manifest is not a list");
    for (size_t i = 0; i < it->size(); ++i) {
        if (!(*it)[i].is_string())
            throw std::runtime_error("entry " + std::to_string(i + 1) + " of \"" + field +
                                     "\" in the manifest is not a string");
        texts.push_back(prefix + (*it)[i].get<std::string>());
    }
    return texts;
}

namespace {

// The server could not be reached at all, or is in trouble (it answers 5xx):
// whatever a new launcher on trial does then proves nothing about it. A
// refusal (4xx), a certificate refused or a manifest refused is an answer
// the old build would not have had.
bool no_answer(const std::exception& e) {
    if (dynamic_cast<const http::NoAnswer*>(&e)) return true;
    const auto* status = dynamic_cast<const http::ErrorStatus*>(&e);
    return status && status->status >= 500;
}

std::string trimmed(const std::string& s) {
    const char* space = " \t\n\r\f\v";
    const size_t first = s.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

void QuellvarLauncher::hand_over(Updater& updater, std::optional<platform::FileLock>& lock) {
    // The bar and the strip as the launcher's road left them, on screen
    // before the new program may take this one's place.
    show_now();
    // The new program takes the folder's lock for the game's update.
    lock.reset();
    std::optional<platform::Process> next;
    try {
        next.emplace(program_, platform::current_directory());
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
    }
    bool came_up = false;  // its window is on screen
    const auto until = std::chrono::steady_clock::now() + hooks::trial_limit();
    while (next) {
        const Trial trial = updater.launcher_trial();
        if (trial == Trial::Confirmed || trial == Trial::Absent) {
            // It is up, and has the manifest: this program's part is over.
            leave();
        }
        if (trial == Trial::Started && !came_up) {
            // Its window is on screen: it replaces this one.
            ui_queue_.post([this] { root.call({"wm", "withdraw", "."}); });
            came_up = true;
        }
        if (!next->running()) break;
        if (std::chrono::steady_clock::now() >= until) {
            next->kill();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // What it said last, in case it ended right after saying it.
    const Trial last = updater.launcher_trial();
    if (last == Trial::Confirmed || last == Trial::Absent) leave();
    if (last == Trial::Started) came_up = true;
    // It did not come up: the old build comes back, and this program, which
    // is the old build, goes on. Ending or hanging before its window is the
    // build's own fault. After it, the failure is the build's only where
    // this program, asking the server now, is answered.
    const bool closed = came_up && next && next->exit_code() == 0;
    Blame blame = came_up ? Blame::Unknown : Blame::Build;
    if (came_up && !closed) {
        try {
            (void)updater.get_version_data(options_.endpoint);
            blame = Blame::Build;
        } catch (const std::exception& e) {
            if (no_answer(e)) blame = Blame::Offline;
        }
    }
    lock.emplace(std::string(LOCK_FILE));
    std::string why;
    try {
        why = updater.roll_back_launcher(blame);
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) std::cout << "Error: " << why << std::endl;
    // The player closed the new window: the launcher is closed.
    if (closed) leave();
    if (came_up) ui_queue_.post([this] { root.call({"wm", "deiconify", "."}); });
}

void QuellvarLauncher::watch_own_trial(std::shared_ptr<Updater> updater) {
    // Nothing else watches this new build: unless it has come up within
    // the trial's limit, the old build comes back and is started in its
    // place, as its watcher would have done. The rollback, under the
    // folder's lock, does nothing once this build has said it came up. The
    // thread shares the updater: the worker may be long gone by then.
    std::thread([this, updater = std::move(updater), until = std::chrono::steady_clock::now() + hooks::trial_limit()] {
        while (std::chrono::steady_clock::now() < until) {
            if (trial_over_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Whoever ends the trial first ends it: this, or the start
        // reaching the server, or finding it cannot, or being closed.
        if (trial_over_.exchange(true)) return;
        std::string why;
        try {
            why = updater->roll_back_launcher(Blame::Unknown);
        } catch (const std::exception& e) {
            std::cout << "Error: " << e.what() << std::endl;
            return;
        }
        if (why.empty()) return;
        std::cout << "Error: " << why << std::endl;
        restart();
    }).detach();
}

void QuellvarLauncher::leave() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(on_trial_ ? kOnTrialFailed : 0);
}

void QuellvarLauncher::restart() {
    std::fflush(stdout);
    try {
        // What a player's shortcut starts, where there is a starter: after a
        // rollback to a build from before it, that is the old program itself.
        const std::string starter = platform::join_path(platform::parent_path(program_), std::string(STARTER_NAME));
        platform::Process next(platform::is_file(starter) ? starter : program_, platform::current_directory());
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
        return;
    }
    std::fflush(stderr);
    std::_Exit(0);
}

void QuellvarLauncher::run_logic() {
    // Held to the end, failure path included: whether the game folder holds
    // a whole build is asked under it.
    std::optional<platform::FileLock> lock;
    std::shared_ptr<Updater> updater;
    const std::shared_ptr<Meter> meter = meter_;
    bool manifest_had = false;
    // The game's program this worker may let the player start, handed to
    // the window with the button.
    std::string program;
    hooks::at("start");
    try {
        // One launcher per folder updates at a time; a second one waits here,
        // still "Conectando...", and then finds the build the first installed.
        lock.emplace(std::string(LOCK_FILE));
        updater = open_updater();
        // The launcher's own build first, once a start: a new one handed
        // over to, or one that did not come up, is dealt with before
        // anything else.
        if (first_run_) {
            first_run_ = false;
            start_ = options_.update_itself ? updater->launcher_begin() : LauncherStart{};
            const LauncherStart& start = start_;
            on_trial_ = start.kind == LauncherStart::OnTrial && start.watched;
            if (!start.error.empty()) std::cout << "Error: " << start.error << std::endl;
            if (start.kind == LauncherStart::Leave) leave();
            if (start.kind == LauncherStart::Restart) restart();
            if (start.kind == LauncherStart::HandOver) hand_over(*updater, lock);
            if (start.kind == LauncherStart::OnTrial && !start.watched) {
                watch_own_trial(updater);
                std::lock_guard hold(trial_mutex_);
                trial_updater_ = updater;
            }
        }
        const bool on_trial = start_.kind == LauncherStart::OnTrial && !confirmed_;
        // Before anything else, and offline: an installation cut short is
        // finished or undone. One that cannot be finished now is the update's
        // to finish, once the server has been asked.
        bool whole = updater->recover();
        nlohmann::json data;
        try {
            data = updater->get_version_data(options_.endpoint);
        } catch (const std::exception& e) {
            if (on_trial && !start_.watched && no_answer(e) && !trial_over_.exchange(true)) {
                // Offline, as any start may be: no fault of this new build,
                // which stays on trial for the next start that reaches the
                // server to decide.
                updater->launcher_void_try();
                trial_voided_ = true;
            }
            throw;
        }
        manifest_had = true;
        online_ = true;
        // A new launcher on trial has come up: the old one ends, and so
        // does the way back.
        if (on_trial) {
            hooks::hang_at("confirm");
            // Whoever ends the trial first ends it: a watch that has begun
            // to roll this build back restarts the program, and nothing is
            // to be begun under it. A start before this one that found the
            // server away left the trial to this one.
            if (trial_over_.exchange(true) && !trial_voided_)
                throw std::runtime_error("this launcher's trial ended before it reached the server: the build "
                                         "before it comes back");
            updater->launcher_confirmed();
            confirmed_ = true;
        }
        on_trial_ = false;
        update_ui_content(data);
        // Shown: what an offline start shows next.
        updater->keep_texts(data);
        if (options_.update_itself) update_launcher(*updater, data, lock);
        const std::string sistema = platform::os_name();
        const std::string version_file(VERSION_FILE);
        // A manifest fetched again, where the host holds a newer build than
        // the one this start began with: its texts and its launcher wait for
        // the next start.
        nlohmann::json current = data;
        std::string announced;  // the version the status names
        std::string file_name;
        for (int fetched_again = 0;; ++fetched_again) {
            // Trimmed as the installed one is, before it is compared, shown
            // or written: "1.4.0\n" is 1.4.0.
            const std::string remote_ver = trimmed(manifest_string(current, "version"));
            if (remote_ver.empty()) throw std::runtime_error("\"version\" in the manifest is empty");
            file_name = executable_file_name(manifest_string(current, "exe_name"), sistema);
            program = platform::join_path(std::string(GAME_DIR), file_name);

            std::string local_ver = "0.0.0";
            // Anything but a file there (a folder a player made, say) counts
            // as no version: the update then writes a file in its place.
            if (platform::is_file(version_file)) local_ver = trimmed(platform::read_file(version_file));

            // Equal versions still look at every recorded file's size and
            // time: one deleted or changed is fetched again.
            if (remote_ver == local_ver && whole && updater->intact()) break;
            if (remote_ver != announced) set_status("Actualizando a v" + remote_ver + "...");
            announced = remote_ver;
            try {
                // The archive is unpacked as it arrives; what is left after
                // the last byte is the installing. The version is recorded
                // last, inside the installation, so a kill can never leave
                // it standing over a build that is not whole.
                updater->install(remote_ver, sistema, current, options_.endpoint, file_name, meter.get(),
                                 [this] { set_status("Instalando..."); });
                break;
            } catch (const manifest::Overtaken& e) {
                // The studio published while this start fetched: the build
                // the manifest names now is the one to go on with, and what
                // is staged of it is kept.
                if (fetched_again == MANIFEST_REFETCHES)
                    throw manifest::Overtaken(std::string(e.what()) + " (the manifest was fetched again " +
                                              std::to_string(MANIFEST_REFETCHES) +
                                              " times, and the host still held another build)");
                // Where the manifest still names this build and it was
                // tried whole already, the host serves bytes no manifest
                // names.
                auto next = updater->after_overtaken(current, sistema, options_.endpoint);
                whole = updater->whole();
                if (!next) throw;
                current = std::move(*next);
            }
        }
        // The build in place names its program, where no commit of this
        // launcher's did (one an older launcher installed): an offline
        // start may start it.
        updater->keep_program(file_name);
        meter->finished();
        set_status("¡Listo para jugar!");
        show_done();
        enable_start(program);
    } catch (...) {
        std::string why = "unknown failure", line = strip::failure_line(std::runtime_error(""));
        try {
            throw;
        } catch (const manifest::Expired& e) {
            why = e.what();
            line = strip::failure_line(e);
            // Stale, but the studio's: the installed game it names can start.
            try {
                program = platform::join_path(std::string(GAME_DIR),
                                              executable_file_name(e.exe_name, platform::os_name()));
            } catch (const std::exception&) {
            }
        } catch (const std::exception& e) {
            why = e.what();
            line = strip::failure_line(e);
        } catch (...) {
        }
        // A new build that has not come up yet: the old program watching it
        // judges why, says so, and undoes it.
        if (on_trial_) leave();
        std::cout << "Error: " << why << std::endl;
        set_status("Modo Offline / Error");
        if (!manifest_had && updater) {
            // No manifest at all (no server, or one refused): the texts the
            // last one showed, and the program of the build in place, which
            // its record vouches for.
            if (const auto texts = updater->last_texts()) {
                try {
                    update_ui_content(*texts);
                } catch (const std::exception&) {
                }
            }
            if (program.empty()) program = updater->offline_program();
        }
        // An installation that stopped part-way may have left a mix of two
        // builds: that is never started.
        // Nor a program a check found damaged and no road has mended yet.
        if (program.empty() || !platform::exists(program) || !updater || !updater->whole() ||
            !updater->program_stands(program.substr(platform::parent_path(program).size() + 1)))
            program.clear();
        show_failure(line, program);
    }
}

void QuellvarLauncher::update_launcher(Updater& updater, const nlohmann::json& data,
                                       std::optional<platform::FileLock>& lock) {
    try {
        if (!updater.update_launcher(data, platform::os_name(), options_.endpoint, meter_.get(),
                                     [this](const std::string& version) {
                                         set_status("Actualizando el launcher a v" + version + "...");
                                     }))
            return;
    } catch (const std::exception& e) {
        // The launcher stays as it is; the game's update goes on.
        std::cout << "Error: " << e.what() << std::endl;
        return;
    }
    // Back from a new build that did not come up: the game's update goes on.
    hand_over(updater, lock);
}

void QuellvarLauncher::update_ui_content(const nlohmann::json& data) {
    struct Section {
        const char* field;
        const std::string& box;
        const char* prefix;
        std::string_view colour;
    };
    const Section sections[] = {
        {"noticias", ui.news_box, "", TEXT_WHITE},
        {"patch_notes", ui.patch_box, "", TEXT_WHITE},
        {"proximas_caracteristicas", ui.feat_box, "• ", TEXT_DIM},
    };
    for (const auto& section : sections) {
        // Each list is checked before its labels go: a bad later list leaves
        // the earlier ones shown.
        // An empty or missing list empties its section.
        std::vector<std::string> texts = manifest_list(data, section.field, section.prefix);
        ui_queue_.post([this, box = section.box, colour = std::string(section.colour),
                        texts = std::move(texts)] {
            // A section shows one manifest's entries: those of an earlier
            // one (a try before, the texts an offline start showed) go.
            const tk::Obj children = root.call({"winfo", "children", box});
            Tcl_Obj** kids = nullptr;
            int count = 0;
            if (Tcl_ListObjGetElements(nullptr, children.get(), &count, &kids) == TCL_OK) {
                std::vector<tk::Obj> old(kids, kids + count);
                for (const tk::Obj& child : old) root.call({"destroy", child});
            }
            int n = 0;
            for (const auto& text : texts) {
                const std::string label = box + ".entry" + std::to_string(n++);
                // Anchored west: a line longer than the panel keeps its start
                // and is cut at the panel's right edge.
                root.call({"label", label, "-text", text, "-fg", colour, "-bg", BG_MAIN,
                           "-font", tk::font(FONT_CONTENT), "-anchor", "w", "-justify", "left"});
                root.call({"pack", label, "-anchor", "w"});
            }
        });
    }
}

void QuellvarLauncher::set_status(const std::string& text) {
    // Up to the status row's right end: a long version is cut, never run
    // under GAME START. Paused, the status says so until the player resumes.
    ui_queue_.post([this, text] {
        worker_status_ = fitted(text, 600);
        if (!paused_) status_var.set(worker_status_);
    });
}

void QuellvarLauncher::enable_start(const std::string& program) {
    ui_queue_.post([this, program] { let_start(program); });
}

void QuellvarLauncher::let_start(const std::string& program) {
    exe_final_path = program;
    root.call({ui.btn_start, "configure", "-state", "normal", "-bg", ACCENT_COLOR});
    can_start_ = true;
    place_controls(meter_->read());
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
    // Archives do not always keep the execute bit. Whether that works is not
    // our concern here: starting the game will tell.
    if (platform::os_name() == "linux") {
        try {
            platform::make_executable(program);
        } catch (const std::exception&) {
        }
    }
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
