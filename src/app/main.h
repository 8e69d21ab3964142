// The launcher's controller: owns the window's state, runs the update in the
// background and starts the game.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/choices.h"
#include "app/strip.h"
#include "app/tk_bridge.h"
#include "app/ui_components.h"
#include "app/ui_queue.h"
#include "platform/platform.h"
#include "install/updater.h"
#include "net/budget.h"
#include "net/meter.h"

namespace quellvar {

struct LauncherOptions {
    enum class Update {
        AfterFirstFrame,  // the worker starts once the window is on screen
        AtOnce,           // tests of the worker that do not run the event loop
        Never,            // the window alone
    };
    Endpoint endpoint;  // the built-in server unless a test points elsewhere
    Update update = Update::AfterFirstFrame;
    // The program's own build is kept current from the server too; off
    // where the controller runs inside another program (tests, benchmarks),
    // whose folder is not a launcher's.
    bool update_itself = true;
};

class QuellvarLauncher {
public:
    // Sets up the fixed window on root's main window, builds its widgets and
    // has the update worker, which is never waited for, start once the
    // window is on screen.
    explicit QuellvarLauncher(tk::Interp& root, LauncherOptions options = {});
    // Only for tests: the worker must have ended (update_finished()).
    ~QuellvarLauncher() = default;
    QuellvarLauncher(const QuellvarLauncher&) = delete;
    QuellvarLauncher& operator=(const QuellvarLauncher&) = delete;

    // Wheel handler for the whole application: scrolls the information panel
    // by -delta/120 units, truncated toward zero.
    void on_scroll(int delta);

    // The start button: makes the game executable, starts it in the game
    // folder and closes the window. Shows an error box when the game file is
    // missing; writes one line to standard error when it cannot be started.
    void launch_game();

    // The update worker's whole job: fetch the manifest, show its texts,
    // install the server's build when it differs from the installed one,
    // then enable the start button. Any failure shows the offline state.
    // Catches everything; runs on the worker thread and never touches Tk.
    void run_logic();

    // Adds one label per entry of the manifest's three lists (worker side:
    // the labels are made on the main thread). Throws when data is not an
    // object, a list is not an array or an entry is not a string.
    void update_ui_content(const nlohmann::json& data);

    // True once run_logic has returned (tests and benchmarks wait for it).
    bool update_finished() const { return worker_done_.load(std::memory_order_acquire); }

    tk::Interp& root;
    tk::Var status_var;
    tk::Var progress_var;
    // What the strip below the bar says (amount, rate and time left, or why
    // the update failed).
    tk::Var detail_var;
    // The player's bandwidth limit, in bytes a second (0: none), as the
    // strip's menu shows it.
    tk::Var limit_var;
    // The steering controls' texts: the pause ("Pausar", "Reanudar"), the
    // check ("Verificar archivos", "Detener"), the limit ("Límite: …").
    tk::Var pause_text_var, verify_text_var, limit_text_var;
    // The game's program GAME START starts: main thread only, set with the
    // button's enabling by the worker's last word.
    std::string exe_final_path;
    UIBuilder ui;

private:
    // The launcher's own build, on the worker. update_launcher installs
    // the one the manifest names, when it differs from this program, and
    // hands over to it; it returns when the game's update is to go on here.
    // hand_over starts the new program and watches it: this process ends
    // once it has come up; the old build comes back when it does not, and
    // hand_over returns. restart starts the program's folder's build and
    // ends this process; leave ends it.
    void update_launcher(Updater& updater, const nlohmann::json& data,
                         std::optional<platform::FileLock>& lock);
    void hand_over(Updater& updater, std::optional<platform::FileLock>& lock);
    void restart();
    [[noreturn]] void leave();
    // A new build on trial that nothing watches watches itself.
    void watch_own_trial(std::shared_ptr<Updater> updater);
    std::atomic<bool> trial_over_{false};
    // A start that could not reach the server ended the trial's watch and
    // left the trial to a run that does (worker only).
    bool trial_voided_ = false;
    // The updater of a start of a new build on trial that nothing watches,
    // for the window's closing to tell it.
    std::mutex trial_mutex_;
    std::shared_ptr<Updater> trial_updater_;
    // This program's own file, as it started: a new build may take its
    // name while it runs.
    std::string program_;
    // A new build, watched, that has not yet fetched the manifest: a
    // failure then ends it, with this exit code.
    bool on_trial_ = false;
    static constexpr int kOnTrialFailed = 75;

    // Worker side: each hands one change to the main thread.
    void set_status(const std::string& text);
    // GAME START starts program.
    void enable_start(const std::string& program);
    // The bar and the strip as the meter stands, on screen when it
    // returns (a hand-over may end this process at once after).
    void show_now();
    // The strip says why the update failed, and "Reintentar" is offered;
    // GAME START starts program, unless it is "".
    void show_failure(const std::string& line, const std::string& program);
    // Main thread: GAME START starts program.
    void let_start(const std::string& program);
    // The update ended well: the strip has nothing more to say.
    void show_done();

    // Main thread: the bar, the strip and the rate follow the meter, a few
    // times a second while a worker runs. The bar never goes back.
    void tick();
    void show_progress(double percent);
    // Text cut with "…" to fit width pixels in the strip's font.
    std::string fitted(const std::string& text, int width);
    // "Reintentar": the check and update again, on a new worker, once the
    // last one has ended.
    void retry();
    // The player's steering (main thread): pause or resume the transfers,
    // set the limit, check every file (or stop the check).
    void on_pause();
    void on_limit(std::uint64_t bytes_per_second);
    void on_verify();
    // The steering controls this state has, placed at the strip's right
    // end; the width left for the detail.
    int place_controls(const Meter::Reading& r);
    std::vector<std::string> placed_;
    enum class Strip { Working, Failed, Done, Verifying };
    Strip strip_ = Strip::Working;
    Strip verify_from_ = Strip::Done;  // the strip a check of the files began from
    std::shared_ptr<Meter> meter_ = std::make_shared<Meter>();
    strip::Rate rate_;
    double shown_ = 0;  // the bar's value
    bool tick_scheduled_ = false;

    // What this start settled of the launcher's own build, at its first
    // run; a run again (Reintentar) only confirms a new build that could
    // not reach the server before.
    bool first_run_ = true;
    LauncherStart start_;
    bool confirmed_ = false;

    LauncherOptions options_;
    // Every transfer of every worker takes its bytes from this budget.
    Budget budget_;
    Choices choices_;
    bool paused_ = false;
    std::string worker_status_;   // what the worker said last, shown again on resuming
    std::atomic<bool> stop_verify_{false};
    std::atomic<bool> online_{false};  // this start had a manifest
    bool can_start_ = false;      // GAME START is enabled
    // False when it handed what it found to a repair, whose worker ends it.
    bool verify_worker(const std::string& program);
    UiQueue ui_queue_;
    std::atomic<bool> worker_done_{false};
    bool update_started_ = false;
    void start_update();
    void start_worker();
};

// The executable's file name for a manifest's "exe_name" on system sistema:
// every ".exe" removed, then ".x86_64" on Linux or ".exe" elsewhere. Throws
// when the name could point outside the game folder (a separator, a drive, a
// ".." part, a NUL).
std::string executable_file_name(const std::string& exe_name, const std::string& sistema);

// The manifest's string member name. Throws when it is missing or not a
// string.
const std::string& manifest_string(const nlohmann::json& data, const char* name);

// The texts of the manifest's list field, each after prefix; empty when the
// field is missing. Throws when data is not an object, the field is not a
// list or an entry is not a string.
std::vector<std::string> manifest_list(const nlohmann::json& data, const char* field,
                                       const std::string& prefix);

// Runs the window's main loop. When the window is gone the process ends at
// once with exit code 0, whatever other threads are doing; never returns.
[[noreturn]] void run_until_closed();

}  // namespace quellvar
