#include "update/self_update.h"

#include <charconv>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"
#include "settings/config.h"
#include "update/download.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/record.h"
#include "update/road.h"
#include "update/staging.h"
#include "update/target.h"

namespace quellvar::self_update {

namespace {

constexpr std::string_view kTrialMark = "quellvar-trial 1";
constexpr const char* kStates[] = {"none", "handed", "started", "confirmed", "rolling-back"};

std::string in(const std::string& folder, std::string_view name) {
    return platform::join_path(folder, std::string(name));
}

// The build that could not start here: its version and its archive's hash.
std::string refused_of(const std::string& version, const std::string& sha256) {
    return version + " " + sha256;
}

bool refused(const std::string& folder, const LauncherBuild& build) {
    try {
        const std::string file = in(folder, SELF_REFUSED_FILE);
        return platform::is_file(file) &&
               platform::read_file(file) == refused_of(build.version, build.check.sha256);
    } catch (const std::exception&) {
        return false;
    }
}

void remove_trial(const std::string& folder) { platform::remove_file(in(folder, SELF_TRIAL_FILE)); }

// Rolls back what the trial installed, under the lock; the line to show.
std::string roll_back_locked(const std::string& folder, TrialFile trial) {
    const Target t = Target::launcher(folder);
    if (trial.state != Trial::RollingBack) {
        trial.state = Trial::RollingBack;
        write_trial(folder, trial);
    }
    install::roll_back(t);
    platform::write_file_atomically(in(folder, SELF_REFUSED_FILE), refused_of(trial.version, trial.sha256));
    remove_trial(folder);
    return "the launcher v" + trial.version + " could not start; v" + trial.from +
           " is back, and v" + trial.version + " will not be tried again";
}

}  // namespace

TrialFile read_trial(const std::string& folder) noexcept {
    TrialFile trial;
    try {
        const std::string file = in(folder, SELF_TRIAL_FILE);
        if (platform::kind_of(file) != platform::Kind::File) return {};
        std::istringstream text(platform::read_file(file));
        std::string mark, state, watcher;
        if (!std::getline(text, mark) || mark != kTrialMark || !std::getline(text, state) ||
            !std::getline(text, trial.version) || !std::getline(text, trial.sha256) ||
            !std::getline(text, trial.from) || !std::getline(text, watcher))
            return {};
        const auto [end, ec] = std::from_chars(watcher.data(), watcher.data() + watcher.size(), trial.watcher);
        if (ec != std::errc() || end != watcher.data() + watcher.size()) return {};
        for (int i = 1; i < 5; ++i)
            if (state == kStates[i]) trial.state = static_cast<Trial>(i);
        if (trial.state == Trial::Absent) return {};
        return trial;
    } catch (const std::exception&) {
        return {};
    }
}

void write_trial(const std::string& folder, const TrialFile& trial) {
    platform::write_file_atomically(
        in(folder, SELF_TRIAL_FILE),
        std::string(kTrialMark) + "\n" + kStates[static_cast<int>(trial.state)] + "\n" + trial.version +
            "\n" + trial.sha256 + "\n" + trial.from + "\n" + std::to_string(trial.watcher) + "\n");
}

std::string archive_url(const Endpoint& endpoint, const std::string& sistema) {
    return endpoint.base_url + "/launcher/" + sistema + "/quellvar.zip";
}

LauncherStart begin(const std::string& folder, const std::string& own) noexcept {
    try {
        const Target t = Target::launcher(folder);
        // A folder the player cannot write to never had a launcher update.
        std::optional<platform::FileLock> lock;
        try {
            lock.emplace(in(folder, SELF_LOCK_FILE));
        } catch (const std::exception&) {
            return {};
        }
        install::recover(t);
        TrialFile trial = read_trial(folder);
        switch (trial.state) {
            case Trial::Absent:
                // A trial that ended, its old files not all gone; a commit
                // whose hand-over never began (the new build stays); or a
                // rollback's trash.
                install::forget_old(t);
                return {};
            case Trial::Confirmed:
                install::forget_old(t);
                if (!install::has_old(t)) remove_trial(folder);
                return {own == trial.version ? LauncherStart::Go : LauncherStart::Restart, ""};
            case Trial::Handed:
                if (own != trial.version) return {LauncherStart::HandOver, ""};
                trial.state = Trial::Started;
                write_trial(folder, trial);
                return {LauncherStart::OnTrial, ""};
            case Trial::Started:
            case Trial::RollingBack: {
                // The new build was started and never said it had come up,
                // and nothing watches it any more; or a rollback was cut
                // short. Either way the old build comes back.
                if (trial.state == Trial::Started && own == trial.version && trial.watcher != 0 &&
                    !platform::wait_for_end(trial.watcher, std::chrono::milliseconds(0)))
                    // Its watcher is still there: a second start of the new
                    // build while the first is on trial. Either may show
                    // that it comes up; the watcher ends on the first word.
                    return {LauncherStart::OnTrial, ""};
                const std::string why = roll_back_locked(folder, trial);
                return {own == trial.from ? LauncherStart::Go : LauncherStart::Restart, why};
            }
        }
    } catch (const std::exception& e) {
        return {LauncherStart::Go, std::string("cannot settle the launcher's own update: ") + e.what()};
    }
    return {};
}

bool update(const std::string& folder, const std::string& own, const nlohmann::json& data,
            const std::string& sistema, const Endpoint& endpoint, const ProgressCallback& progress,
            const std::function<void(const std::string&)>& starting) {
    const auto build = manifest::launcher_build(data, sistema);
    if (!build || build->version == own || refused(folder, *build)) return false;
    const Target t = Target::launcher(folder);
    std::optional<platform::FileLock> lock;
    try {
        lock.emplace(in(folder, SELF_LOCK_FILE));
        staging::own_folder(t.base, t.staging_name);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot update the launcher to v" + build->version + ": its folder " + folder +
                                 " cannot be written to (" + e.what() + "); the game updates as before");
    }
    // A trial in course belongs to another start.
    if (read_trial(folder).state != Trial::Absent) return false;
    if (starting) starting(build->version);
    install::before_staging(t);
    const std::string url = archive_url(endpoint, sistema);
    if (!road::install(build->version, url, download::options(endpoint), build->check,
                       !endpoint.public_key.empty(), progress, nullptr, t)) {
        if (progress) progress(0.0);
        road::install_whole(build->version, url, download::options(endpoint), build->check, progress,
                            nullptr, t);
    }
    write_trial(folder, {Trial::Handed, build->version, build->check.sha256, own, platform::process_id()});
    return true;
}

std::string roll_back(const std::string& folder) {
    platform::FileLock lock(in(folder, SELF_LOCK_FILE));
    const TrialFile trial = read_trial(folder);
    if (trial.state == Trial::Absent || trial.state == Trial::Confirmed) return "";
    return roll_back_locked(folder, trial);
}

void confirmed(const std::string& folder) {
    TrialFile trial;
    {
        platform::FileLock lock(in(folder, SELF_LOCK_FILE));
        trial = read_trial(folder);
        if (trial.state != Trial::Started) return;
        trial.state = Trial::Confirmed;
        write_trial(folder, trial);
    }
    // The old program ends as soon as it reads that; its files can go then
    // (a running program's cannot on Windows).
    platform::wait_for_end(trial.watcher, std::chrono::seconds(10));
    platform::FileLock lock(in(folder, SELF_LOCK_FILE));
    const Target t = Target::launcher(folder);
    install::forget_old(t);
    if (!install::has_old(t)) remove_trial(folder);
    // Where an installer put the launcher, the system's list of programs
    // shows the new version and size.
    std::uint64_t bytes = 0;
    if (const auto rec = record::read(t.record))
        for (const auto& e : *rec) bytes += e.size;
    platform::register_version(folder, trial.version, (bytes + 1023) / 1024);
}

}  // namespace quellvar::self_update
