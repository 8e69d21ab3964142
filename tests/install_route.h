// How the tests install an archive: update.zip in the working folder, as
// the launcher installs one taken whole.
#pragma once

#include <string>

#include "install/network_manager.h"

namespace testsupport {

inline void install_update(const std::string& version = "") {
    quellvar::NetworkManager::extract_and_clean(version);
}

}  // namespace testsupport
