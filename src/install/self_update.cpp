#include "install/self_update.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"
#include "settings/config.h"
#include "settings/stamps.h"
#include "settings/test_hooks.h"
#include "net/download.h"
#include "install/install.h"
#include "net/manifest.h"
#include "install/record.h"
#include "install/road.h"
#include "install/staging.h"
#include "install/target.h"

namespace quellvar::self_update {

namespace {

constexpr std::string_view kTrialMark = "quellvar-trial 1";
// Indexed by Trial. A launcher that knows fewer states reads the others as
// no trial at all.
constexpr const char* kStates[] = {"none", "handed", "started", "confirmed", "rolling-back", "committing"};
constexpr int kStateCount = static_cast<int>(std::size(kStates));

std::string in(const std::string& folder, std::string_view name) {
    return platform::join_path(folder, std::string(name));
}

// The build that could not start here: its version and its archive's hash.
std::string refused_of(const std::string& version, const std::string& sha256) {
    return version + " " + sha256;
}

bool refused(const std::string& folder, const std::string& version, const std::string& sha256) {
    try {
        const std::string file = in(folder, SELF_REFUSED_FILE);
        return platform::is_file(file) && platform::read_file(file) == refused_of(version, sha256);
    } catch (const std::exception&) {
        return false;
    }
}

void refuse(const std::string& folder, const std::string& version, const std::string& sha256) {
    platform::write_file_atomically(in(folder, SELF_REFUSED_FILE), refused_of(version, sha256));
}

void remove_trial(const std::string& folder) { platform::remove_file(in(folder, SELF_TRIAL_FILE)); }

// How many times a build has been tried and rolled back for reasons that
// were not shown to be its own; at the third it is refused all the same,
// so that nothing loops. Counts one build at a time.
constexpr int kTries = 3;

int count_try(const std::string& folder, const std::string& version, const std::string& sha256) {
    const std::string file = in(folder, SELF_TRIES_FILE);
    const std::string build = refused_of(version, sha256) + " ";
    int count = 0;
    try {
        const std::string text = platform::is_file(file) ? platform::read_file(file) : "";
        if (text.rfind(build, 0) == 0) count = std::stoi(text.substr(build.size()));
    } catch (const std::exception&) {
    }
    count = std::max(count, 0) + 1;
    platform::write_file_atomically(file, build + std::to_string(count));
    return count;
}

// A start of a new build on trial that nothing watches is a try of it until
// it reaches the server (and confirms it) or finds it cannot, or the player
// closes it first: neither says anything of the build. One that ended
// otherwise (a crash, a kill) is counted by the next start.
std::string trying_file(const std::string& folder) { return in(folder, SELF_TRYING_FILE); }

bool was_trying(const std::string& folder, const std::string& version, const std::string& sha256) {
    try {
        const std::string file = trying_file(folder);
        return platform::is_file(file) && platform::read_file(file) == refused_of(version, sha256);
    } catch (const std::exception&) {
        return false;
    }
}

void start_trying(const std::string& folder, const std::string& version, const std::string& sha256) {
    platform::write_file_atomically(trying_file(folder), refused_of(version, sha256));
}

// The program's file name in its folder: it comes back first in a
// rollback, and a new build must bring one that says it is that build.
std::string program_name() {
    const std::string program = platform::executable_path();
    return program.substr(platform::parent_path(program).size() + 1);
}

// On Windows the starter that stands in for this program ends before a
// file from the folder holding replacement (staged or kept aside) takes
// its place: its own file can then be replaced in one rename, and the name
// a player's shortcut holds never names nothing. True once its file is
// free, or when there is nothing to replace it with.
bool let_starter_go(const std::string& folder, const std::string& replacement) {
    const std::string starter = in(folder, STARTER_NAME);
    if (platform::kind_of(starter) != platform::Kind::File ||
        platform::kind_of(in(replacement, STARTER_NAME)) != platform::Kind::File)
        return true;
    platform::release_starter();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platform::in_use(starter)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool alive(const platform::ProcessRef& watcher) {
    return watcher.id != 0 && !platform::wait_for_end(watcher, std::chrono::milliseconds(0));
}

// Rolls back what the trial installed, under the lock: the line to show,
// naming why. refusing: the failure was the build's own, and it is not
// tried again; otherwise it is, until its third rollback where counting.
std::string roll_back_locked(const std::string& folder, TrialFile trial, bool refusing, const std::string& why,
                             bool counting = true) {
    const Target t = Target::launcher(folder);
    if (trial.state != Trial::RollingBack) {
        trial.state = Trial::RollingBack;
        write_trial(folder, trial);
    }
    let_starter_go(folder, t.old);
    install::roll_back(t, {std::string(STARTER_NAME), program_name()});
    platform::discard(trying_file(folder));
    const bool counted_out = !refusing && counting && count_try(folder, trial.version, trial.sha256) >= kTries;
    if (refusing || counted_out) refuse(folder, trial.version, trial.sha256);
    remove_trial(folder);
    return "the launcher v" + trial.version + " " + why + "; v" + trial.from + " is back, and v" + trial.version +
           (refusing      ? " will not be tried again"
            : counted_out ? " will not be tried again after " + std::to_string(kTries) + " tries"
                          : " will be tried again at the next start");
}

// Thrown before the journal when the staged build is not the one the
// manifest names: it is refused.
struct NotThatBuild : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The staged program says which build it is; that must be the one the
// manifest names, or every start of it would take itself for another.
// So must the starter it brings (Windows), which launchers from before the
// starter take for the program.
void check_staged_program(const Target& t, const std::string& version) {
    const std::string name = program_name();
    const std::string staged = platform::join_path(t.staging, name);
    if (platform::kind_of(staged) != platform::Kind::File)
        throw NotThatBuild("the launcher v" + version + " has no " + name);
    const std::string starter(STARTER_NAME);
    for (const std::string& file : {name, starter}) {
        const std::string path = platform::join_path(t.staging, file);
        if (file != name && platform::kind_of(path) != platform::Kind::File) continue;
        const auto carried = read_stamp(path, VERSION_STAMP_KEY);
        if (!carried) throw NotThatBuild("the launcher v" + version + ": its " + file + " carries no version");
        if (*carried != version)
            throw NotThatBuild("the launcher published as v" + version + " is not that build: its " + file +
                               " carries v" + *carried);
    }
}

// In signed mode, the launcher's own build is only taken from a manifest
// no older than any this program's folder has seen, or than the one its
// build was published under: a replayed old manifest could otherwise bring
// back an old launcher wherever the working folder is new. The highest
// seen is kept beside the program.
void check_serial(const std::string& folder, const nlohmann::json& data, const Endpoint& endpoint,
                  const LauncherBuild& build) {
    if (endpoint.public_key.empty()) return;
    const auto it = data.find("serial");
    // The manifest was checked to carry one.
    if (it == data.end() || !it->is_number_integer()) return;
    const std::int64_t serial = it->get<std::int64_t>();
    const std::int64_t seen = manifest::serial_in(in(folder, SELF_SERIAL_FILE));
    const std::int64_t floor = std::max(seen, manifest::serial_in(in(folder, LAUNCHER_SERIAL_NAME)));
    if (serial < floor)
        throw std::runtime_error("the manifest's serial " + std::to_string(serial) + " is older than " +
                                 std::to_string(floor) + ", which this launcher has seen: its launcher v" +
                                 build.version + " is not installed");
    if (serial > seen) {
        try {
            platform::write_file_atomically(in(folder, SELF_SERIAL_FILE), std::to_string(serial));
        } catch (const std::exception&) {
            // A folder the player cannot write to keeps the build it has.
        }
    }
}

// A launcher an installer laid down has no record of its own files yet,
// only the installer's log of them: the files it names that stand are taken
// as the installed build's, as they stand now, so that the first update
// removes those the new build drops (the uninstaller, which goes by the new
// build's log, would leave them). Lines that could name anything outside
// the folder, or more than one file, are passed over, as the uninstaller
// passes them over.
void adopt_install_log(const Target& t) {
    if (platform::kind_of(t.record) != platform::Kind::Missing) return;
    const std::string log = in(t.folder, INSTALL_LOG_NAME);
    if (platform::kind_of(log) != platform::Kind::File) return;
    std::istringstream lines(platform::read_file(log));
    record::Record adopted;
    record::TreeStamps stamps(t.folder);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::replace(line.begin(), line.end(), '\\', '/');
        if (line.empty() || line.front() == '/' || line.back() == '/' ||
            line.find_first_of(":*?") != std::string::npos || line.find("..") != std::string::npos)
            continue;
        const auto now = stamps(line);
        if (!now) continue;
        record::Entry e;
        e.path = line;
        e.size = now->size;
        e.stamp = *now;
        adopted.push_back(std::move(e));
    }
    if (!adopted.empty()) record::write(t.record, adopted);
}

}  // namespace

TrialFile read_trial(const std::string& folder) noexcept {
    TrialFile trial;
    try {
        const std::string file = in(folder, SELF_TRIAL_FILE);
        if (platform::kind_of(file) != platform::Kind::File) return {};
        std::istringstream text(platform::read_file(file));
        std::string mark, state, watcher, started;
        if (!std::getline(text, mark) || mark != kTrialMark || !std::getline(text, state) ||
            !std::getline(text, trial.version) || !std::getline(text, trial.sha256) ||
            !std::getline(text, trial.from) || !std::getline(text, watcher))
            return {};
        const auto number = [](const std::string& s, auto& into) {
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), into);
            return ec == std::errc() && end == s.data() + s.size();
        };
        if (!number(watcher, trial.watcher.id)) return {};
        // Written by launchers that know the watcher by its id alone: 0.
        if (std::getline(text, started) && !number(started, trial.watcher.started)) return {};
        for (int i = 1; i < kStateCount; ++i)
            if (state == kStates[i]) trial.state = static_cast<Trial>(i);
        if (trial.state == Trial::Absent) return {};
        return trial;
    } catch (const std::exception&) {
        return {};
    }
}

void write_trial(const std::string& folder, const TrialFile& trial) {
    // The watcher's start comes last: a launcher that reads six lines still
    // reads this file.
    platform::write_file_atomically(
        in(folder, SELF_TRIAL_FILE),
        std::string(kTrialMark) + "\n" + kStates[static_cast<int>(trial.state)] + "\n" + trial.version +
            "\n" + trial.sha256 + "\n" + trial.from + "\n" + std::to_string(trial.watcher.id) + "\n" +
            std::to_string(trial.watcher.started) + "\n");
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
        if (install::status(t).kind == install::State::Pending) let_starter_go(folder, t.staging);
        install::recover(t);
        TrialFile trial = read_trial(folder);
        // After a rollback, this program is the old build, or it starts it.
        const auto back = [&](const std::string& why) {
            return LauncherStart{own == trial.from ? LauncherStart::Go : LauncherStart::Restart, why};
        };
        switch (trial.state) {
            case Trial::Absent:
                // A trial that ended, its old files not all gone; or a
                // rollback's trash.
                install::forget_old(t);
                return {};
            case Trial::Confirmed:
                install::forget_old(t);
                if (!install::has_old(t)) remove_trial(folder);
                return {own == trial.version ? LauncherStart::Go : LauncherStart::Restart, ""};
            case Trial::Committing: {
                // The commit was cut short. Where it could not be finished
                // now, the old build comes back; that is no fault of the
                // new one, which the next start tries again.
                if (install::status(t).kind != install::State::Whole)
                    return back(roll_back_locked(folder, trial, false, "could not be moved in"));
                // Cut before its journal, it moved nothing: the program
                // still says it is the old build. The update is tried anew.
                const std::string program = in(folder, program_name());
                if (platform::kind_of(program) == platform::Kind::File &&
                    read_stamp(program, VERSION_STAMP_KEY) != trial.version) {
                    remove_trial(folder);
                    install::forget_old(t);
                    return {};
                }
                if (own == trial.version) {
                    // The new build is in, and it is this program: it is on
                    // trial, with nothing to watch it but the next start.
                    trial.state = Trial::Started;
                    trial.watcher = {};
                    write_trial(folder, trial);
                    start_trying(folder, trial.version, trial.sha256);
                    return {LauncherStart::OnTrial, "", false, true};
                }
                if (own == trial.from) {
                    // The old program finished the commit: it hands over,
                    // once, and watches.
                    trial.state = Trial::Handed;
                    trial.watcher = platform::this_process();
                    write_trial(folder, trial);
                    return {LauncherStart::HandOver, ""};
                }
                return back(roll_back_locked(folder, trial, true, "is not the build it was published as"));
            }
            case Trial::Handed:
            case Trial::Started:
            case Trial::RollingBack: {
                if (trial.state != Trial::RollingBack && own != trial.version && alive(trial.watcher))
                    // Started as a build it is not, by an old program that
                    // watches it: that one undoes the update and goes on.
                    // Nothing is handed over twice.
                    return {LauncherStart::Leave, ""};
                if (trial.state == Trial::Handed && own == trial.version) {
                    trial.state = Trial::Started;
                    write_trial(folder, trial);
                    return {LauncherStart::OnTrial, "", alive(trial.watcher)};
                }
                if (trial.state == Trial::Started && own == trial.version && alive(trial.watcher))
                    // A second start of the new build while the first is
                    // on trial. Either may show that it comes up; the
                    // watcher ends on the first word.
                    return {LauncherStart::OnTrial, ""};
                if (trial.state == Trial::Started && own == trial.version) {
                    // It came up once and was cut before it could say so
                    // (a reboot, its watcher gone): this start is the same
                    // build, so it is on trial again, unwatched. The start
                    // before that ended without a word is counted.
                    const bool counted = was_trying(folder, trial.version, trial.sha256);
                    if (!counted || count_try(folder, trial.version, trial.sha256) < kTries) {
                        trial.watcher = {};
                        write_trial(folder, trial);
                        start_trying(folder, trial.version, trial.sha256);
                        return {LauncherStart::OnTrial, "", false, true};
                    }
                    return back(roll_back_locked(folder, trial, true, "did not come up in " +
                                                                          std::to_string(kTries) + " tries"));
                }
                // The new build never said it had come up and nothing
                // watches it any more; a rollback was cut short; or this
                // program is not the build the trial hands to. The old
                // build comes back.
                if (trial.state == Trial::RollingBack || own == trial.version)
                    return back(roll_back_locked(folder, trial, true, "could not start"));
                return back(roll_back_locked(folder, trial, true, "is not the build it was published as"));
            }
        }
    } catch (const std::exception& e) {
        return {LauncherStart::Go, std::string("cannot settle the launcher's own update: ") + e.what()};
    }
    return {};
}

bool update(const std::string& folder, const std::string& own, const nlohmann::json& data,
            const std::string& sistema, const Endpoint& endpoint, Meter* meter,
            const std::function<void(const std::string&)>& starting, ranges::Avoided* avoided) {
    const auto build = manifest::launcher_build(data, sistema);
    if (!build) return false;
    check_serial(folder, data, endpoint, *build);
    if (build->version == own || refused(folder, build->version, build->check.sha256)) return false;
    Target t = Target::launcher(folder);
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
    // The trial stands before the journal: a commit cut short and finished
    // by a later start is on trial all the same, its old build kept.
    TrialFile trial{Trial::Committing, build->version, build->check.sha256, own, {}};
    t.before_journal = [&] {
        check_staged_program(t, build->version);
        if (!let_starter_go(folder, t.staging))
            throw platform::FileHeld("cannot update " + in(folder, STARTER_NAME) + ": another program is using it",
                                     in(folder, STARTER_NAME));
        write_trial(folder, trial);
        hooks::at("commit trial");
    };
    adopt_install_log(t);
    install::before_staging(t);
    const ArchiveHosts hosts = archive_hosts(endpoint.base_url, manifest::mirrors(data),
                                             "launcher/" + sistema + "/quellvar.zip", build->check, avoided);
    if (meter) {
        // The game's road comes after this one in the same start: the bar
        // makes room for it now, by what the manifest says of its archive,
        // and counts what the game folder holds of it already.
        try {
            if (const auto game = manifest::archive_check(data, sistema)) {
                const ArchiveHosts game_hosts = archive_hosts(endpoint.base_url, manifest::mirrors(data),
                                                              download::archive_path(sistema), game, avoided);
                const auto [work, held] = road::expected_work(game_hosts, download::options(endpoint), *game);
                meter->expect(work, held);
            }
        } catch (const std::exception&) {
            // Its road will say what it is.
        }
    }
    try {
        if (!road::install(build->version, hosts, download::options(endpoint), build->check,
                           !endpoint.public_key.empty(), meter, nullptr, t))
            road::install_whole(build->version, hosts, download::options(endpoint), build->check, meter, nullptr,
                                t);
    } catch (const NotThatBuild& e) {
        refuse(folder, build->version, build->check.sha256);
        platform::discard(t.staging);
        platform::discard(t.staged_record);
        platform::discard(t.drop);
        staging::forget_archive(t);
        throw std::runtime_error(std::string(e.what()) + "; it will not be tried again");
    }
    hooks::at("commit done");
    trial.state = Trial::Handed;
    trial.watcher = platform::this_process();
    write_trial(folder, trial);
    return true;
}

std::string roll_back(const std::string& folder, Blame blame) {
    platform::FileLock lock(in(folder, SELF_LOCK_FILE));
    const TrialFile trial = read_trial(folder);
    if (trial.state == Trial::Absent || trial.state == Trial::Confirmed) return "";
    switch (blame) {
        case Blame::Build:
            return roll_back_locked(folder, trial, true, "could not start");
        case Blame::Unknown:
            return roll_back_locked(folder, trial, false, "did not come up, for reasons not its own");
        case Blame::Offline:
            break;
    }
    return roll_back_locked(folder, trial, false, "did not come up while the server could not be reached", false);
}

void end_try(const std::string& folder) {
    platform::FileLock lock(in(folder, SELF_LOCK_FILE));
    platform::discard(trying_file(folder));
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
    platform::discard(in(folder, SELF_TRIES_FILE));
    platform::discard(trying_file(folder));
    // Where an installer put the launcher, the system's list of programs
    // shows the new version and size.
    std::uint64_t bytes = 0;
    if (const auto rec = record::read(t.record))
        for (const auto& e : *rec) bytes += e.size;
    platform::register_version(folder, trial.version, (bytes + 1023) / 1024);
}

}  // namespace quellvar::self_update
