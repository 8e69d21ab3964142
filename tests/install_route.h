// The two ways an archive reaches the installation: whole, after its
// download (or from a kept update.zip), or unpacked while its bytes arrive.
// Tests of what may be installed run along both.
#pragma once

#include <string>

#include "config.h"
#include "game_archive.h"
#include "network_manager.h"
#include "platform.h"
#include "support.h"

namespace testsupport {

enum class Route { Whole, Streamed };

inline std::string route_name(const ::testing::TestParamInfo<Route>& info) {
    return info.param == Route::Whole ? "Whole" : "Streamed";
}

// Installs update.zip in the working folder as the launcher does. Streamed,
// the file is written anew in uneven pieces, each announced as a download
// announces it, while the archive unpacks.
inline void install_update(Route route, const std::string& version = "") {
    namespace q = quellvar;
    const std::string zip(q::TEMP_ZIP), staging(q::STAGING_DIR);
    if (route == Route::Whole || !fs::exists(zip)) {
        q::NetworkManager::extract_and_clean(version);
        return;
    }
    const std::string bytes = read_file(zip);
    fs::remove(zip);
    q::platform::remove_tree(staging);
    q::platform::install_folder(".", staging);
    q::archive::StreamExtractor stream(zip, staging);
    stream.started(0);
    {
        q::platform::OutputFile out(zip);
        for (size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 100003 + 1) {
            step = std::min(step, bytes.size() - at);
            out.write(bytes.data() + at, step);
            stream.grown(at + step);
        }
        out.finish(0);
    }
    q::NetworkManager::extract_and_clean(version, &stream);
}

}  // namespace testsupport
