#include "updater.h"

#include "http.h"
#include "network_manager.h"

namespace quellvar {

namespace {

class NetworkUpdater final : public Updater {
public:
    // libcurl's global set-up, once, before the first transfer: only the
    // update worker transfers anything.
    NetworkUpdater() { http::global_init(); }

    void recover() override { NetworkManager::recover(); }

    nlohmann::json get_version_data(const Endpoint& endpoint) override {
        return NetworkManager::get_version_data(endpoint);
    }

    void install(const std::string& version, const std::string& sistema,
                 const nlohmann::json& data, const Endpoint& endpoint,
                 const ProgressCallback& progress,
                 const std::function<void()>& installing) override {
        const auto staged = NetworkManager::download_and_stage(
            sistema, progress, endpoint, NetworkManager::archive_check(data, sistema));
        installing();
        NetworkManager::extract_and_clean(version, staged.get());
    }
};

}  // namespace

}  // namespace quellvar

// The entry point of the loadable library; open_updater() in the program
// that loads it looks for this name.
extern "C" quellvar::Updater* quellvar_make_updater() {
    return new quellvar::NetworkUpdater();
}
