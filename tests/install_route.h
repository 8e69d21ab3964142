// The two ways an archive reaches the installation: whole, after its
// download (or from a kept update.zip), or unpacked while its bytes arrive.
// Tests of what may be installed run along both.
#pragma once

#include <string>

#include "settings/config.h"
#include "update/unpack_whole.h"
#include "update/network_manager.h"
#include "platform/platform.h"
#include "support.h"

namespace testsupport {

enum class Route { Whole, Streamed };

inline std::string route_name(const ::testing::TestParamInfo<Route>& info) {
    return info.param == Route::Whole ? "Whole" : "Streamed";
}

// Writes bytes to zip anew in uneven pieces, each announced to stream as a
// download announces it.
inline void write_in_pieces(const std::string& bytes, const std::string& zip,
                            quellvar::archive::StreamExtractor& stream) {
    stream.started(0);
    quellvar::platform::OutputFile out(zip);
    for (size_t at = 0, step = 7; at < bytes.size(); at += step, step = step * 5 % 70001 + 1) {
        step = std::min(step, bytes.size() - at);
        out.write(bytes.data() + at, step);
        stream.grown(at + step);
    }
    out.finish(0);
}

// Installs update.zip in the working folder as the launcher does. Streamed,
// the file is written anew in pieces while the archive unpacks.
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
    write_in_pieces(bytes, zip, stream);
    q::NetworkManager::extract_and_clean(version, &stream);
}

}  // namespace testsupport
