#include "publish/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include "net/manifest.h"
#include "settings/bounds.h"
#include "zip/members.h"

namespace quellvar::publish {

const char* const kUsage =
    "usage: quellvar-publish --out OUT --version VERSION --exe-name NAME --build OS=FOLDER [OPTION ...]\n"
    "       quellvar-publish live VERSION --out OUT [OPTION ...]\n"
    "quellvar-publish --help lists every option.\n";

const char* const kHelp =
    "usage: quellvar-publish --out OUT --version VERSION --exe-name NAME --build OS=FOLDER [OPTION ...]\n"
    "       quellvar-publish live VERSION --out OUT [OPTION ...]\n"
    "       quellvar-publish --version\n"
    "Publishes a build of the game, and of the launcher, into OUT: the tree a host serves to players.\n"
    "OS is linux or windows. An option with a value takes it as the next argument or after \"=\".\n"
    "\n"
    "  --out OUT                 the tree players are served from (required)\n"
    "  --version VERSION         the build's version, as players see it (required)\n"
    "  --exe-name NAME           the game's program, as Drovle.exe (Drovle.x86_64 on linux; required)\n"
    "  --build OS=FOLDER         a build of the game for OS (at least one; once per OS)\n"
    "  --texts TEXTS.json        the news, patch notes and coming features the launcher shows\n"
    "  --launcher OS=FOLDER      a build of the launcher itself, published beside the game's\n"
    "  --launcher-version X.Y.Z  the version the --launcher builds carry (needed with --launcher)\n"
    "  --serial N                the manifest's serial (default: one more than the live manifest's)\n"
    "  --signing-key KEY.pem     signs the manifest with this Ed25519 key (again for more keys)\n"
    "  --public-key BASE64       a studio key the launcher is built with; a signing key must be one\n"
    "  --expires-in DAYS         signed launchers refuse the manifest DAYS days from now\n"
    "  --cache DIR               what the last run saw of each file (default: OUT.publish-cache)\n"
    "  --rehash                  reads every file again rather than trust what the cache saw\n"
    "  --keep N                  keeps the last N builds that were live, the live one among them (default 3)\n"
    "  --keep-for DAYS           and every build live until less than DAYS days ago (default 1)\n"
    "  --mirror https://HOST     another origin serving the same tree (again for more, in order)\n"
    "  --drop OS                 drops a system the live manifest has (again for more)\n"
    "  --drop-launcher           drops the launcher builds not published again\n"
    "  --live https://HOST       reads the live manifest from the host players use, not from OUT\n"
    "  --ca-file CA.pem          trusts this CA for --live instead of the system's store\n"
    "  --stage                   writes everything but the live manifest: players get it once set live\n"
    "  --dry-run                 reads the build and the tree, writes nothing, says what it would do\n"
    "  --json                    one JSON object on standard output at the end, nothing else there\n"
    "  -h, --help                this list, wherever it stands on the command line\n"
    "  --version                 alone: the publisher's own version\n"
    "  live VERSION              sets a staged or kept build live; an older one is a rollback\n"
    "  --builds-launcher         with live: the launcher builds that build was published with\n"
    "\n"
    "Exit status: 0 done; 1 refused before anything was written; 2 failed while writing;\n"
    "130 or 143 interrupted (SIGINT, SIGTERM).\n";

bool asks_for_help(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

namespace {

// Text from the command line as a message may show it: a control character
// (a line break, an escape sequence) never reaches the terminal.
std::string shown(const std::string& text) { return archive::printable(text); }

std::string system_of(const std::string& option, const std::string& name) {
    for (const char* known : kSystems)
        if (name == known) return name;
    throw BadCommandLine(option + " \"" + shown(name) + "\": the launcher runs on linux and windows only");
}

ForSystem for_system(const std::string& option, const std::string& spec) {
    const auto eq = spec.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size())
        throw BadCommandLine(option + " \"" + shown(spec) + "\": expected OS=FOLDER");
    return {system_of(option, spec.substr(0, eq)), spec.substr(eq + 1)};
}

// A whole number from low to high, written plainly.
long long whole_number(const std::string& option, const std::string& text, long long low, long long high) {
    long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high)
        throw BadCommandLine(option + " takes a whole number from " + std::to_string(low) + " to " +
                             std::to_string(high) + ", not \"" + shown(text) + "\"");
    return n;
}

// A number of days from least to MAX_DAYS: infinity, NaN and a number past
// the clock's reach would be undefined once made a time.
double days(const std::string& option, const std::string& text, double least) {
    double n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(n) || n < least || n > MAX_DAYS)
        throw BadCommandLine(option + " takes a number of days from " + std::to_string(static_cast<long long>(least)) +
                             " to " + std::to_string(static_cast<long long>(MAX_DAYS)) + ", not \"" + shown(text) + "\"");
    return n;
}

// What a publication and `live` both hold to: an expiry only signed
// launchers heed, and the host players are served from.
const Options& signing_and_origin(const Options& o) {
    if (o.expires_in_days && o.signing_keys.empty())
        throw BadCommandLine("--expires-in needs a --signing-key: only signed launchers heed it");
    if (o.live && !std::regex_match(*o.live, std::regex("https://[^/?#]+")))
        throw BadCommandLine("--live \"" + shown(*o.live) + "\": expected the https origin players are served from, no path");
    if (!o.ca_file.empty() && !o.live) throw BadCommandLine("--ca-file is for --live");
    return o;
}

}  // namespace

std::string version_refusal(const std::string& version) {
    if (version.empty()) return "is empty";
    if (version.size() > MAX_VERSION_BYTES)
        return "is longer than " + std::to_string(MAX_VERSION_BYTES) + " bytes, which runs past the window's status line";
    for (const char c : version) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                           c == '-' || c == '+' || c == '_';
        if (!plain) return "holds a character other than letters, digits and \". - + _\"";
    }
    if (version == "." || version == "..") return "names a folder";
    return "";
}

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    std::size_t first = 0;
    if (!args.empty() && args[0] == "live") {
        if (args.size() < 2 || args[1].rfind("--", 0) == 0) throw BadCommandLine("live needs the VERSION to set live");
        o.set_live = true;
        o.version = args[1];
        first = 2;
    }
    for (std::size_t i = first; i < args.size(); ++i) {
        std::string option = args[i], value;
        const auto eq = option.find('=');
        const bool inline_value = option.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inline_value) {
            value = option.substr(eq + 1);
            option.resize(eq);
        } else if (i + 1 < args.size()) {
            value = args[i + 1];
        }
        if (option == "--rehash" && !inline_value) {
            o.rehash = true;
            continue;
        }
        if (option == "--drop-launcher" && !inline_value) {
            o.drop_launcher = true;
            continue;
        }
        bool* const flag = option == "--stage"               ? &o.stage
                           : option == "--dry-run"           ? &o.dry_run
                           : option == "--json"              ? &o.json
                           : option == "--builds-launcher"   ? &o.builds_launcher
                                                             : nullptr;
        if (flag && !inline_value) {
            *flag = true;
            continue;
        }
        const auto take = [&]() -> std::string {
            if (!inline_value) {
                if (i + 1 >= args.size()) throw BadCommandLine(option + " needs a value");
                ++i;
            }
            return value;
        };
        if (option == "--out") o.out = take();
        else if (option == "--version") o.version = take();
        else if (option == "--exe-name") o.exe_name = take();
        else if (option == "--texts") o.texts = take();
        else if (option == "--build") o.builds.push_back(for_system(option, take()));
        else if (option == "--launcher") o.launchers.push_back(for_system(option, take()));
        else if (option == "--launcher-version") o.launcher_version = take();
        else if (option == "--serial") o.serial = whole_number(option, take(), 1, MAX_SERIAL);
        else if (option == "--signing-key") o.signing_keys.push_back(take());
        else if (option == "--public-key") o.public_keys.push_back(take());
        else if (option == "--cache") o.cache = take();
        else if (option == "--expires-in") o.expires_in_days = days(option, take(), MIN_EXPIRES_DAYS);
        else if (option == "--keep") o.keep = static_cast<int>(whole_number(option, take(), 1, MAX_KEEP));
        else if (option == "--keep-for") o.keep_for_days = days(option, take(), 0);
        else if (option == "--mirror") o.mirrors.push_back(take());
        // Any name: the live manifest may have a system this publisher does
        // not build for (published by another tool), and only --drop lets it go.
        else if (option == "--drop") o.drop.push_back(take());
        else if (option == "--live") o.live = take();
        else if (option == "--ca-file") o.ca_file = take();
        else throw BadCommandLine("unknown argument \"" + shown(args[i]) + "\"");
    }
    if (o.set_live) {
        // What is set live was published whole: nothing of a build is read.
        const auto not_for_live = [](const char* option) {
            return BadCommandLine(std::string(option) +
                                  " is not for live, which sets live a build published before as it was published");
        };
        if (!o.exe_name.empty()) throw not_for_live("--exe-name");
        if (o.texts) throw not_for_live("--texts");
        if (!o.builds.empty()) throw not_for_live("--build");
        if (!o.launchers.empty() || o.launcher_version) throw not_for_live("--launcher");
        if (!o.mirrors.empty()) throw not_for_live("--mirror");
        if (o.stage) throw not_for_live("--stage");
        if (o.rehash) throw not_for_live("--rehash");
        if (o.builds_launcher && o.drop_launcher) throw BadCommandLine("--builds-launcher and --drop-launcher: take one");
        if (o.out.empty()) throw BadCommandLine("--out is required");
        if (const std::string why = version_refusal(o.version); !why.empty())
            throw BadCommandLine("live \"" + shown(o.version) + "\" " + why);
        return signing_and_origin(o);
    }
    if (o.builds_launcher) throw BadCommandLine("--builds-launcher is for live");
    if (o.stage && o.serial) throw BadCommandLine("--serial is for the publication that goes live: give it to live");
    if (o.out.empty() || o.version.empty() || o.exe_name.empty())
        throw BadCommandLine("--out, --version and --exe-name are required");
    if (const std::string why = version_refusal(o.version); !why.empty())
        throw BadCommandLine("--version \"" + shown(o.version) + "\" " + why);
    if (o.builds.empty()) throw BadCommandLine("give at least one --build OS=FOLDER");
    for (const auto* list : {&o.builds, &o.launchers})
        for (std::size_t i = 0; i < list->size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if ((*list)[i].system == (*list)[j].system)
                    throw BadCommandLine(std::string(list == &o.builds ? "--build" : "--launcher") + " names " +
                                         (*list)[i].system + " twice");
    for (std::size_t i = 0; i < o.drop.size(); ++i) {
        const std::string& d = o.drop[i];
        for (const auto& b : o.builds)
            if (b.system == d) throw BadCommandLine("--drop " + d + " and --build " + d + ": drop it or publish it");
        if (std::find(o.drop.begin(), o.drop.begin() + static_cast<std::ptrdiff_t>(i), d) != o.drop.begin() + static_cast<std::ptrdiff_t>(i))
            throw BadCommandLine("--drop names " + shown(d) + " twice");
    }
    // Held to the launcher's own reading: a version it would not take
    // would fail every player's start.
    if (!o.launchers.empty() && !manifest::valid_version(o.launcher_version.value_or("")))
        throw BadCommandLine("--launcher needs --launcher-version, three numbers as x.y.z, each of at most nine digits, not \"" +
                             shown(o.launcher_version.value_or("")) + "\"");
    return signing_and_origin(o);
}

}  // namespace quellvar::publish
