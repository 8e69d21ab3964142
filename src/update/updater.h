// What the update worker asks of the network and the game folder, behind one
// interface. On Linux the program loads it from a library of its own once the
// window is on screen, so that the first frame does not wait for libcurl,
// libsodium and everything they pull in to be mapped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/config.h"

namespace quellvar {

using ProgressCallback = std::function<void(double percent)>;

// Where the server is and which authority vouches for it; the built-in
// settings unless a test or benchmark points elsewhere.
struct Endpoint {
    std::string base_url{API_BASE_URL};
    std::string ca_file{CA_FILE};
    std::string public_key{PUBLIC_KEY};  // base64, between spaces; empty: manifests are not signed
};

class Updater {
public:
    virtual ~Updater() = default;

    // Offline, before anything else: finishes or undoes an installation cut
    // short. Returns false when one still stands part-way in the game folder
    // (it could not be finished now): install must then run, whatever the
    // versions say. Never throws for what an installation left.
    virtual bool recover() = 0;

    // True when no installation stands part-way in the game folder: what it
    // holds is one whole build and may be started.
    virtual bool whole() = 0;

    // True when the game folder holds one whole build whose record says
    // every file still stands as it was written (sizes and times looked at,
    // no file read). What a cut update left staged is then dropped. False
    // sends the start to install, which fetches what differs: a repair.
    virtual bool intact() = 0;

    // The manifest's "data" object, checked as the server's answer must be.
    virtual nlohmann::json get_version_data(const Endpoint& endpoint) = 0;

    // Installs the build version: finishes the commit a part-way
    // installation of it left, or fetches what the game folder lacks of this
    // system's archive named by the manifest data (by ranges where the host
    // serves them, the whole archive otherwise), unpacking it as it arrives,
    // calls installing() after the last byte and installs the build, its
    // record and version written last.
    // Throws leaving the installed build as it was, or one stopped part-way
    // (whole() says which).
    virtual void install(const std::string& version, const std::string& sistema,
                         const nlohmann::json& data, const Endpoint& endpoint,
                         const ProgressCallback& progress,
                         const std::function<void()>& installing) = 0;
};

// The updater of this program: linked in, or loaded from the library beside
// the executable. Throws when that library cannot be loaded. Called on the
// worker thread: loading takes a while.
std::unique_ptr<Updater> open_updater();

}  // namespace quellvar
