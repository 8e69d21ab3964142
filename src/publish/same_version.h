// A build published under the version players have installed already never
// reaches them: launchers compare versions, not bytes. A version that is
// live goes out again only over the same files, and that is known before
// anything is compressed or written: from the live build's index.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "publish/build_tree.h"
#include "publish/live.h"
#include "publish/tree.h"

namespace quellvar::publish {

// A member a build's archive holds beside its files: its name and bytes.
using Extra = std::pair<std::string, std::string>;

// Throws a line naming the first difference, and saying to raise the
// option raise, where files (and extra) are not the files the live
// manifest's build for system holds (the game's, or with launcher the
// launcher's own), by their names, kinds, modes and SHA-256, the member
// left_out set aside on both sides (one each publication makes anew); or
// where its index, held to the manifest's SHA-256, cannot be had from the
// tree or the host the manifest came from to tell.
void hold_to_live(const Live& live, const Tree& tree, bool launcher, const std::string& system,
                  const std::vector<TreeFile>& files, const std::vector<Extra>& extra, const std::string& left_out,
                  const std::string& raise);

}  // namespace quellvar::publish
