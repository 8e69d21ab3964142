#include "install/updater.h"

#include <algorithm>
#include <atomic>

#include "settings/config.h"
#include "net/download.h"
#include "net/hosts.h"
#include "net/http.h"
#include "install/install.h"
#include "install/network_manager.h"
#include "install/offline.h"
#include "install/road.h"
#include "install/self_update.h"
#include "install/target.h"
#include "install/staging.h"
#include "platform/platform.h"

namespace quellvar {

namespace {

class NetworkUpdater final : public Updater {
public:
    // libcurl's global set-up, once, before the first transfer: only the
    // update worker transfers anything.
    NetworkUpdater() { http::global_init(); }

    bool recover() override { return NetworkManager::recover(); }

    bool whole() override { return install::status().kind == install::State::Whole; }

    bool intact() override {
        if (!road::intact()) return false;
        // Nothing to finish: what a road cut short staged is of no use.
        staging::drop();
        return true;
    }

    nlohmann::json get_version_data(const Endpoint& endpoint) override {
        return NetworkManager::get_version_data(endpoint);
    }

    void install(const std::string& version, const std::string& sistema,
                 const nlohmann::json& data, const Endpoint& endpoint, const std::string& program,
                 Meter* meter, const std::function<void()>& installing) override {
        // The commit keeps the program's name with the build's record.
        Target t = Target::game();
        t.program = program;
        const install::State state = install::status();
        if (state.kind == install::State::Pending && state.version == version) {
            // This very build is staged and part of it moved in: the rest
            // needs no download.
            if (install::finish(HELD_FILE_PATIENCE, installing)) {
                staging::forget_archive();
                return;
            }
        }
        // Whatever a part-way installation left is replaced by this one.
        install::before_staging();
        const auto check = NetworkManager::archive_check(data, sistema);
        // Only the members the game folder needs, by ranges, where the host
        // serves them; the whole archive otherwise. From the copies named
        // by content where the manifest names them.
        const ArchiveHosts hosts = archive_hosts(endpoint.base_url, manifest::mirrors(data),
                                                 download::archive_path(sistema), check, &avoided_);
        if (road::install(version, hosts, download::options(endpoint), check, !endpoint.public_key.empty(), meter,
                          installing, t)) {
            // A whole download cut short earlier is of no use now.
            staging::forget_archive();
            return;
        }
        road::install_whole(version, hosts, download::options(endpoint), check, meter, installing, t);
    }

    std::optional<nlohmann::json> after_overtaken(const nlohmann::json& data, const std::string& sistema,
                                                  const Endpoint& endpoint) override {
        return manifest::after_overtaken(data, NetworkManager::get_version_data(endpoint), sistema);
    }

    LauncherStart launcher_begin() override {
        try {
            const LauncherStart start = self_update::begin(platform::executable_folder(), std::string(LAUNCHER_VERSION));
            trying_ = start.trying;
            return start;
        } catch (const std::exception&) {
            return {};
        }
    }

    bool update_launcher(const nlohmann::json& data, const std::string& sistema, const Endpoint& endpoint,
                         Meter* meter, const std::function<void(const std::string&)>& starting) override {
        return self_update::update(platform::executable_folder(), std::string(LAUNCHER_VERSION), data,
                                   sistema, endpoint, meter, starting, &avoided_);
    }

    Trial launcher_trial() override { return self_update::read_trial(platform::executable_folder()).state; }

    std::string roll_back_launcher(Blame blame) override {
        return self_update::roll_back(platform::executable_folder(), blame);
    }

    void launcher_void_try() override {
        if (!trying_.exchange(false)) return;
        try {
            self_update::end_try(platform::executable_folder());
        } catch (const std::exception&) {
            // The next start counts it: one of three.
        }
    }

    verify::Result verify(Meter* meter, const std::atomic<bool>& stop) override {
        // The program's name is kept for the record it came with: one the
        // check rewrote keeps it still, unless the program is what is
        // damaged.
        const std::string program = offline::program();
        verify::Result result = verify::check(Target::game(), meter, stop);
        if (!program.empty() && !result.damaged.empty()) {
            const std::string name = program.substr(std::string(GAME_DIR).size() + 1);
            if (std::find(result.damaged.begin(), result.damaged.end(), name) == result.damaged.end())
                offline::keep_program(name);
        }
        return result;
    }

    void keep_texts(const nlohmann::json& data) override { offline::keep_texts(data); }
    std::optional<nlohmann::json> last_texts() override { return offline::last_texts(); }
    void keep_program(const std::string& file_name) override { offline::keep_program(file_name); }
    std::string offline_program() override { return offline::program(); }
    bool program_stands(const std::string& file_name) override { return offline::stands(file_name); }

    void launcher_confirmed() override {
        try {
            self_update::confirmed(platform::executable_folder());
        } catch (const std::exception&) {
            // What is left of the old build goes at a later start.
        }
    }

private:
    // The hosts that failed a request in this start, asked last by every
    // fetch after: the game's, the launcher's own, and those after a
    // manifest fetched again.
    ranges::Avoided avoided_;
    std::atomic<bool> trying_{false};  // this start is a try of the build on trial
};

}  // namespace

}  // namespace quellvar

// The entry points of the loadable library; open_updater() in the program
// that loads it looks for these names, and makes an updater only when the
// library's build is its own.
extern "C" quellvar::Updater* quellvar_make_updater() {
    return new quellvar::NetworkUpdater();
}

extern "C" const char* quellvar_updater_build_id() {
    static const std::string id(quellvar::BUILD_ID);
    return id.c_str();
}
