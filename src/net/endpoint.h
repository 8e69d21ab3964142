// Where the server is, and how a transfer tells its progress: what every
// request to the studio's host is given.
#pragma once

#include <functional>
#include <string>

#include "net/budget.h"
#include "settings/config.h"

namespace quellvar {

using ProgressCallback = std::function<void(double percent)>;

// Where the server is and which authority vouches for it; the built-in
// settings unless a test or benchmark points elsewhere.
struct Endpoint {
    std::string base_url{API_BASE_URL};
    std::string ca_file{CA_FILE};
    std::string public_key{PUBLIC_KEY};  // base64, between spaces; empty: manifests are not signed
    // What every transfer to it takes its bytes from: the player's limit
    // and pause. None: as fast as they come, never paused.
    Budget* budget = nullptr;
};

}  // namespace quellvar
