#include "publish/options.h"

#include <charconv>
#include <regex>
#include <stdexcept>

namespace quellvar::publish {

const char* const kUsage =
    "usage: quellvar-publish --out OUT --version VERSION --exe-name NAME\n"
    "                        [--texts TEXTS.json] --build OS=FOLDER [--build OS=FOLDER ...]\n"
    "                        [--launcher OS=FOLDER ... --launcher-version X.Y.Z]\n"
    "                        [--serial N] [--signing-key KEY.pem ...] [--expires-in DAYS]\n"
    "                        [--cache DIR] [--rehash] [--keep N] [--keep-for DAYS]\n"
    "                        [--mirror https://HOST[:PORT] ...]\n";

namespace {

ForSystem for_system(const std::string& option, const std::string& spec) {
    const auto eq = spec.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size())
        throw std::runtime_error(option + " \"" + spec + "\": expected OS=FOLDER");
    return {spec.substr(0, eq), spec.substr(eq + 1)};
}

template <typename Number>
Number number(const std::string& option, const std::string& text) {
    Number n{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error(option + " takes a number, not \"" + text + "\"");
    return n;
}

}  // namespace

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
        const auto take = [&]() -> std::string {
            if (!inline_value) {
                if (i + 1 >= args.size()) throw std::runtime_error(option + " needs a value");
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
        else if (option == "--serial") o.serial = number<long long>(option, take());
        else if (option == "--signing-key") o.signing_keys.push_back(take());
        else if (option == "--cache") o.cache = take();
        else if (option == "--expires-in") o.expires_in_days = number<double>(option, take());
        else if (option == "--keep") o.keep = number<int>(option, take());
        else if (option == "--keep-for") o.keep_for_days = number<double>(option, take());
        else if (option == "--mirror") o.mirrors.push_back(take());
        else throw std::runtime_error("unknown argument \"" + args[i] + "\"");
    }
    if (o.out.empty() || o.version.empty() || o.exe_name.empty())
        throw std::runtime_error("--out, --version and --exe-name are required");
    if (o.builds.empty()) throw std::runtime_error("give at least one --build OS=FOLDER");
    if (!o.launchers.empty() &&
        !std::regex_match(o.launcher_version.value_or(""), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
        throw std::runtime_error("--launcher needs --launcher-version, three numbers as x.y.z");
    if (o.serial && *o.serial < 1) throw std::runtime_error("--serial must be 1 or more");
    if (o.expires_in_days && (!(*o.expires_in_days > 0) || o.signing_keys.empty()))
        throw std::runtime_error("--expires-in takes a number of days above 0, and a --signing-key: "
                                 "only signed launchers heed it");
    if (o.keep < 1) throw std::runtime_error("--keep must be 1 or more: the copies of this publication stay");
    if (!(o.keep_for_days >= 0)) throw std::runtime_error("--keep-for takes a number of days, 0 or more");
    return o;
}

}  // namespace quellvar::publish
