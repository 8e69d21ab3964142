/*
 * Loads what players are served now and holds a planned publication against it. read_live and
 * fetch_live fill the same Live, one from the tree and one over https, so the checks after them
 * need not know the source. The manifest's exact bytes stay beside the parsed data because
 * signatures are verified over those bytes. check_over measures the signing secrets against the
 * keys studio_keys gives, or against the live signature where that list is empty, then returns the
 * serial to use.
 */
#include "publish/live.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "net/crypto.h"
#include "net/http.h"
#include "net/manifest.h"
#include "platform/platform.h"
#include "settings/bounds.h"
#include "zip/members.h"

namespace quellvar::publish {

namespace {

// Trailing carriage returns and spaces are cut, so CRLF text gives the same lines as LF text, and
// a line left empty is dropped: "a\r\n\r\nb " gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

nlohmann::json data_of(const std::string& body, const std::string& where) {
    try {
        const auto answer = nlohmann::json::parse(body);
        // contains comes first because operator[] on a const object is undefined for a key it
        // lacks. The value under "data" may be of any type, which is why serial(), version() and
        // check_over test is_object() again.
        if (answer.is_object() && answer.contains("data")) return answer["data"];
    } catch (const nlohmann::json::exception&) {
    }
    throw std::runtime_error(where + " is no version answer ({\"data\": ...}): nothing can be checked against it");
}

// line is base64 while key is raw bytes. A line that does not decode or has the wrong length
// counts as no match, not as an error, and the order of the tests keeps an absent body or
// signature from being dereferenced.
bool verifies(const Live& live, const std::string& line, const std::string& key) {
    const auto signature = crypto::from_base64(line);
    return live.body && signature && signature->size() == crypto::kSignatureBytes &&
           crypto::signed_by(*live.body, *signature, key);
}

}  // namespace

long long Live::serial() const {
    // A serial written as "7" or 7.0 is no integer to the JSON library and reads as 0, like a
    // missing one.
    if (data.is_object() && data.contains("serial") && data["serial"].is_number_integer())
        return data["serial"].get<long long>();
    return 0;
}

std::string Live::version() const {
    if (!data.is_object() || !data.contains("version") || !data["version"].is_string()) return "";
    const std::string& v = data["version"].get_ref<const std::string&>();
    const char* space = " \t\n\r\f\v";
    const std::size_t first = v.find_first_not_of(space);
    // For " 1.2 " first is 1 and the last kept character is at 3, so 3 - 1 + 1 = 3 characters
    // remain.
    return first == std::string::npos ? "" : v.substr(first, v.find_last_not_of(space) - first + 1);
}

Live read_live(const Tree& tree) {
    Live live;
    live.where = tree.at("api/launcher/version");
    live.body = tree.read("api/launcher/version");
    // With no body, data stays null and serial() gives 0: the state a first publication starts
    // from.
    if (live.body) live.data = data_of(*live.body, live.where);
    live.signature = tree.read("api/launcher/version.sig");
    return live;
}

Live fetch_live(const std::string& origin, const std::string& ca_file) {
    Live live;
    live.where = origin + "/api/launcher/version";
    live.origin = origin;
    live.ca_file = ca_file;
    // Every field given: the launcher's built-in server is not the
    // publisher's to know.
    const Endpoint endpoint{origin, ca_file, ""};
    const http::Options options = manifest::request_options(endpoint);
    const auto fetch = [&](const std::string& url, const char* what) -> std::optional<std::string> {
        try {
            return manifest::fetch_text(url, options, what);
        } catch (const http::ErrorStatus& e) {
            // Only 404 means absent. Were a 500 taken the same way for version.sig, a signed host
            // would look unsigned and check_over would let a publication without keys through.
            if (e.status == 404) return std::nullopt;
            throw;
        }
    };
    live.body = fetch(live.where, "version");
    // A host that serves no manifest is most likely not the one players are
    // served from (a wrong origin): nothing could be checked against it.
    if (!live.body)
        throw std::runtime_error(live.where + " answered 404: no manifest is published there to check this "
                                 "publication against; a first publication is made without --live");
    live.data = data_of(*live.body, live.where);
    live.signature = fetch(live.where + ".sig", "signature");
    return live;
}

std::vector<std::string> studio_keys(const Options& o, const Tree& tree) {
    // Keys from the options and from the file add up, and a key in both stays twice. An empty
    // result tells check_over that no list was given.
    std::vector<std::string> texts = o.public_keys;
    const std::string file = tree.out + ".keys";
    if (platform::is_file(file)) {
        std::string all = platform::read_file(file);
        // Each separator becomes a space so that >> can split the text: "A,,B;C" gives three keys
        // and no empty one.
        std::replace_if(all.begin(), all.end(), [](char c) { return c == ',' || c == ';' || c == '\n' || c == '\r' || c == '\t'; }, ' ');
        std::istringstream in(all);
        for (std::string key; in >> key;) texts.push_back(key);
    }
    std::vector<std::string> keys;
    for (const auto& text : texts) {
        const auto key = crypto::from_base64(text);
        if (!key || key->size() != crypto::kPublicKeyBytes)
            throw std::runtime_error("the public key \"" + text + "\" is not base64 of 32 bytes");
        keys.push_back(*key);
    }
    return keys;
}

long long check_over(const Live& live, const Options& o, const std::vector<std::string>& secrets,
                     const std::vector<std::string>& studio) {
    // A system players have that this publication leaves out: every player
    // there would be told of no archive, and signed launchers refuse that.
    if (live.data.is_object() && live.data.contains("archives") && live.data["archives"].is_object())
        for (const auto& [system, entry] : live.data["archives"].items()) {
            const bool published = std::any_of(o.builds.begin(), o.builds.end(), [&](const ForSystem& b) { return b.system == system; });
            const bool dropped = std::find(o.drop.begin(), o.drop.end(), system) != o.drop.end();
            if (!published && !dropped)
                throw std::runtime_error(live.where + " has a " + system + " build and this publication has none: give --build " +
                                         system + "=FOLDER, or --drop " + system + " to leave its players without one");
        }
    // A system to drop that players do not have is a slip of the hand.
    for (const auto& d : o.drop)
        if (!live.data.is_object() || !live.data.contains("archives") || !live.data["archives"].is_object() ||
            !live.data["archives"].contains(d))
            throw std::runtime_error("--drop " + archive::printable(d) + ": " + live.where + " has no " +
                                     archive::printable(d) + " build to drop");
    // With 41 live, --serial 41 is refused and 42 accepted; without the option the result is 42.
    const long long live_serial = live.serial();
    if (o.serial && *o.serial <= live_serial)
        throw std::runtime_error("--serial " + std::to_string(*o.serial) + " is not above the live manifest's " +
                                 std::to_string(live_serial) + " (" + live.where +
                                 "): every signed launcher that took that one would refuse it");
    // live_serial + 1 would pass the limit that --serial itself is held to.
    if (!o.serial && live_serial >= MAX_SERIAL)
        throw std::runtime_error(live.where + " has the highest serial there can be");
    if (live.signature && secrets.empty())
        throw std::runtime_error(live.where + " is signed (version.sig beside it): publish with --signing-key, "
                                 "or every signed launcher refuses the manifest");
    // secrets[i] must come from o.signing_keys[i], since the message names the option by the same
    // index. Each secret has to pass: one key that is not the studio's refuses the whole
    // publication.
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        const std::string key = crypto::public_key_of(secrets[i]);
        bool theirs = false;
        if (!studio.empty()) {
            theirs = std::find(studio.begin(), studio.end(), key) != studio.end();
        } else if (live.signature) {
            // No list given: the studio's keys are those that signed what
            // players have now.
            for (const auto& line : lines_of(*live.signature)) theirs = theirs || verifies(live, line, key);
        } else {
            theirs = true;  // nothing signed yet: this key begins it
        }
        if (!theirs)
            throw std::runtime_error("--signing-key " + o.signing_keys[i] + ": its public key " + crypto::to_base64(key) +
                                     " is not among the studio's keys (" +
                                     (studio.empty() ? "those that signed " + live.where
                                                     : std::string("--public-key and ") + "the keys file beside the tree") +
                                     "); launchers built with them would refuse what it signs");
    }
    // Where nothing is live, or it has no serial, this gives 1.
    return o.serial ? *o.serial : live_serial + 1;
}

std::vector<std::string> lines_kept(const Live& live, const std::vector<std::string>& keys) {
    std::vector<std::string> kept;
    if (!live.signature) return kept;
    for (const auto& line : lines_of(*live.signature))
        for (const auto& key : keys)
            if (verifies(live, line, key)) {
                kept.push_back(line);
                // One matching key is enough; without the break a key listed twice would keep the
                // line twice.
                break;
            }
    return kept;
}

}  // namespace quellvar::publish
