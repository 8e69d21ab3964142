// What players are served now: the live manifest, from the tree published
// into or over https from the host itself, and what a publication over it
// must keep so that no player refuses the next one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/options.h"
#include "publish/tree.h"

namespace quellvar::publish {

struct Live {
    std::string where;                     // the tree's manifest, or its address
    std::string origin, ca_file;           // the host it came from ("" for the tree's own)
    std::optional<std::string> body;       // the version answer's exact bytes; none: nothing published
    nlohmann::json data;                   // its "data" (null when none)
    std::optional<std::string> signature;  // version.sig's text: the tree is signed

    long long serial() const;  // 0 where it has none
    // As launchers read it, white space at either end cut; "" where it
    // has none.
    std::string version() const;
};

// The live manifest of the tree. Throws where it is there and cannot be read.
Live read_live(const Tree& tree);

// The live manifest of the host at origin (https), its certificate checked
// against ca_file or the system's store. Throws naming the address where
// it serves none (404: a wrong origin, most likely), and on anything else
// but a manifest.
Live fetch_live(const std::string& origin, const std::string& ca_file);

// The studio's public keys (32 bytes each), as its launchers are built
// with them: --public-key, and the keys file beside the tree (OUT.keys,
// the keys between spaces, commas or semicolons, as QUELLVAR_PUBLIC_KEY
// takes them). Throws naming a key that is not base64 of 32 bytes.
std::vector<std::string> studio_keys(const Options& o, const Tree& tree);

// What players would refuse of a publication over live is refused here, by
// throwing a line naming the cause: a system live has dropped without
// --drop, a --drop of a system live does not have, a serial at or below
// live's, an unsigned publication into a
// signed tree, or a key that is not the studio's (among studio where given,
// otherwise one whose signature the live manifest carries). Returns the
// serial to publish under.
long long check_over(const Live& live, const Options& o, const std::vector<std::string>& secrets,
                     const std::vector<std::string>& studio);

// The lines of live's signature that verify its manifest with one of keys:
// kept beside the new publication's until the next one, so that a launcher
// that read the manifest before it moved in still finds its signature.
std::vector<std::string> lines_kept(const Live& live, const std::vector<std::string>& keys);

}  // namespace quellvar::publish
