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
    "usage: quellvar-publish --out OUT --version VERSION --exe-name NAME\n"
    "                        [--texts TEXTS.json] --build OS=FOLDER [--build OS=FOLDER ...]\n"
    "                        [--launcher OS=FOLDER ... --launcher-version X.Y.Z]\n"
    "                        [--serial N] [--signing-key KEY.pem ...] [--public-key BASE64 ...]\n"
    "                        [--expires-in DAYS] [--cache DIR] [--rehash] [--keep N] [--keep-for DAYS]\n"
    "                        [--mirror https://HOST[:PORT] ...] [--drop OS ...] [--drop-launcher]\n"
    "                        [--live https://HOST[:PORT] [--ca-file CA.pem]]\n"
    "OS is linux or windows. Exit status: 0 published; 1 refused or failed, OUT as it was;\n"
    "2 a wrong command line; 130 or 143 interrupted (SIGINT, SIGTERM), OUT as it was.\n";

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
    for (std::size_t i = 0; i < args.size(); ++i) {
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
    if (o.expires_in_days && o.signing_keys.empty())
        throw BadCommandLine("--expires-in needs a --signing-key: only signed launchers heed it");
    if (o.live && !std::regex_match(*o.live, std::regex("https://[^/?#]+")))
        throw BadCommandLine("--live \"" + shown(*o.live) + "\": expected the https origin players are served from, no path");
    if (!o.ca_file.empty() && !o.live) throw BadCommandLine("--ca-file is for --live");
    return o;
}

}  // namespace quellvar::publish
