#include "net/manifest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "settings/config.h"
#include "net/crypto.h"
#include "zip/bounded_json.h"
#include "platform/platform.h"
#include "platform/sha256.h"

namespace quellvar::manifest {

http::Options request_options(const Endpoint& endpoint) {
    http::Options o;
    o.ca_file = endpoint.ca_file;
    o.limits.connect = MANIFEST_TIMEOUT;
    o.limits.total = MANIFEST_TIMEOUT;
    o.limits.max_redirects = MAX_REDIRECTS;
    // Under the player's limit, never paused: it has ten seconds.
    o.budget = endpoint.budget;
    return o;
}

namespace {

// The pieces of text between separators, each without the spaces around it;
// empty pieces left out.
std::vector<std::string> words_of(std::string_view text, char separator) {
    std::vector<std::string> words;
    while (!text.empty()) {
        const auto end = text.find(separator);
        std::string_view word = text.substr(0, end);
        while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
        while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
        if (!word.empty()) words.emplace_back(word);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return words;
}

// The number of width digits at text[at]; nothing when they are not digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
    if (text.size() < at + width) return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + width, value);
    if (ec != std::errc() || end != text.data() + at + width) return std::nullopt;
    return value;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil; the calendar types of C++20 are not in
// every standard library the launcher is built with).
std::chrono::seconds days_since_1970(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return std::chrono::hours{24} * (static_cast<long long>(era) * 146097 + doe - 719468);
}

}  // namespace

std::optional<Seconds> rfc3339_time(std::string_view t) {
    using namespace std::chrono;
    // 2027-01-31T12:00:00, then an optional fraction, then Z or +hh:mm / -hh:mm.
    const auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2), hour = digits(t, 11, 2),
               minute = digits(t, 14, 2), second = digits(t, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] + (*month == 2 && leap) ||
        *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        ++at;
        const std::size_t first = at;
        while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) ++at;
        if (at == first) return std::nullopt;  // the fraction is dropped: a second either way
    }
    minutes offset{0};
    if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
        const auto oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours{*oh} + minutes{*om};
        if (t[at] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    return Seconds{days_since_1970(*year, *month, *day) + hours{*hour} + minutes{*minute} + seconds{*second} -
                   offset};
}

nlohmann::json get(const Endpoint& endpoint) {
    const std::string url = endpoint.base_url + "/api/launcher/version";
    const http::Options options = request_options(endpoint);
    std::string body = fetch_text(url, options, "version");
    if (endpoint.public_key.empty()) return parse(body, url);

    // Signed: nothing of the manifest is read before the studio's signature
    // over its exact bytes is checked. While a studio moves to a new key it
    // signs with both, one signature a line, and its launchers carry both:
    // any signature by any carried key will do.
    const std::string sig_url = url + ".sig";
    std::vector<std::string> keys;
    for (const std::string& text : words_of(endpoint.public_key, ' ')) {
        const auto key = crypto::from_base64(text);
        if (!key || key->size() != crypto::kPublicKeyBytes)
            throw std::runtime_error("the built-in public key \"" + text + "\" is not base64 of 32 bytes");
        keys.push_back(*key);
    }
    // The publisher keeps the last publication's signature beside the new
    // one, written before the manifest, so that a manifest read just before
    // a publication still finds its own; one read across two publications
    // may not, and the pair is read once more before it is refused.
    for (int read = 0;; ++read) {
        const std::vector<std::string> signatures = words_of(fetch_text(sig_url, options, "signature"), '\n');
        bool any_signature = false, verified = false;
        for (const std::string& text : signatures) {
            const auto signature = crypto::from_base64(text);
            if (!signature || signature->size() != crypto::kSignatureBytes) continue;
            any_signature = true;
            for (const std::string& key : keys) verified = verified || crypto::signed_by(body, *signature, key);
        }
        if (verified) break;
        if (read == 0) {
            body = fetch_text(url, options, "version");
            continue;
        }
        if (!any_signature)
            throw Refused(Refused::Why::Signature,
                          "the manifest's signature from " + sig_url + " is not base64 of 64 bytes");
        throw Refused(Refused::Why::Signature, "the manifest from " + url + " is not signed by the studio's key");
    }

    nlohmann::json data = parse(body, url);
    const auto serial_it = data.is_object() ? data.find("serial") : data.end();
    if (serial_it == data.end() || !serial_it->is_number_integer() || *serial_it < 1)
        throw std::runtime_error("the signed manifest from " + url +
                                 " has no \"serial\" of 1 or more");
    // A manifest that says when it expires is not used after that: a mirror
    // that keeps serving an old one cannot hold players on its build for ever.
    if (const auto expires = data.find("expires"); expires != data.end()) {
        const auto when = expires->is_string() ? rfc3339_time(expires->get<std::string>()) : std::nullopt;
        if (!when)
            throw std::runtime_error("the signed manifest from " + url +
                                     " has an \"expires\" that is not an RFC 3339 time");
        if (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) > *when) {
            const auto exe = data.find("exe_name");
            throw Expired("the signed manifest from " + url + " expired on " + expires->get<std::string>() +
                              "; the server has published nothing newer",
                          exe != data.end() && exe->is_string() ? exe->get<std::string>() : "");
        }
    }
    const std::string sistema = platform::os_name();
    if (!archive_check(data, sistema))
        throw std::runtime_error("the signed manifest from " + url + " names no archive for " +
                                 sistema);
    // A manifest older than one already accepted is someone replaying it.
    const std::int64_t serial = serial_it->get<std::int64_t>();
    const std::int64_t accepted = accepted_serial();
    if (serial < accepted)
        throw Refused(Refused::Why::Serial, "the manifest's serial " + std::to_string(serial) +
                                                " is older than one already accepted (" + std::to_string(accepted) +
                                                ")");
    if (serial > accepted)
        platform::write_file_atomically(std::string(SERIAL_FILE), std::to_string(serial));
    return data;
}

std::int64_t serial_in(const std::string& file) noexcept {
    // Anything but a number there counts as none: deleting the file does the
    // same, so refusing would lock players out and protect nothing.
    std::string text;
    try {
        if (!platform::is_file(file)) return 0;
        text = platform::read_file(file);
    } catch (const std::exception&) {
        return 0;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::int64_t serial = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), serial);
    if (ec != std::errc() || end != text.data() + text.size() || serial < 0) return 0;
    return serial;
}

std::int64_t accepted_serial() { return serial_in(std::string(SERIAL_FILE)); }

std::string fetch_text(const std::string& url, const http::Options& options,
                       const std::string& what) {
    std::string body;
    const long status = http::get(url, options, nullptr, [&](std::string_view data) {
        if (body.size() + data.size() > MANIFEST_MAX_BYTES)
            throw std::runtime_error(what + " answer from " + url + " is larger than " +
                                     std::to_string(MANIFEST_MAX_BYTES) + " bytes");
        body.append(data);
    });
    if (status >= 400)
        throw http::ErrorStatus(status, what + " request to " + url + " answered HTTP " + std::to_string(status));
    return body;
}

nlohmann::json fetch(const std::string& url, const http::Options& options) {
    return parse(fetch_text(url, options, "version"), url);
}

nlohmann::json parse(std::string_view body, const std::string& url) {
    nlohmann::json answer;
    try {
        answer = bounded_json::parse(body);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("version answer from " + url + " is not JSON: " + e.what());
    }
    if (!answer.is_object() || !answer.contains("data"))
        throw std::runtime_error("version answer from " + url + " has no \"data\" member");
    // A version is shown in the window and written into the game's folder;
    // a control character inside it (an escape sequence, C0 or C1, a line
    // or paragraph break between its words, a mark that turns the text's
    // direction) is never a version. Spaces and line breaks around it are
    // dropped where it is read, as before.
    const nlohmann::json& data = answer["data"];
    if (data.is_object() && data.contains("version") && data["version"].is_string()) {
        std::string_view version = data["version"].get_ref<const std::string&>();
        while (!version.empty() && std::isspace(static_cast<unsigned char>(version.front()))) version.remove_prefix(1);
        while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.remove_suffix(1);
        for (std::size_t i = 0; i < version.size(); ++i) {
            const auto byte = [&](std::size_t at) { return at < version.size() ? static_cast<unsigned char>(version[at]) : 0; };
            const unsigned char c = byte(i);
            // In UTF-8: U+0080-U+009F; U+061C; U+200E-U+200F, U+2028-U+202E
            // and U+2066-U+2069.
            const bool control = c < 0x20 || c == 0x7f || (c == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) ||
                                 (c == 0xd8 && byte(i + 1) == 0x9c) ||
                                 (c == 0xe2 && byte(i + 1) == 0x80 &&
                                  ((byte(i + 2) >= 0x8e && byte(i + 2) <= 0x8f) || (byte(i + 2) >= 0xa8 && byte(i + 2) <= 0xae))) ||
                                 (c == 0xe2 && byte(i + 1) == 0x81 && byte(i + 2) >= 0xa6 && byte(i + 2) <= 0xa9);
            if (control)
                throw std::runtime_error("version answer from " + url + " has a \"version\" with a control character");
        }
    }
    return answer["data"];
}

namespace {

// A copy named by content: taken only in the one form the publisher
// writes, below the archive's own folder and named by the hash the
// manifest gives, so that no text of the server's makes the address.
std::optional<std::string> copy_of(const nlohmann::json* copy, const std::string& folder, const std::string& sha256,
                                   const char* suffix) {
    const std::string expected = folder + "/by-hash/" + sha256 + suffix;
    if (!copy || !copy->is_string() || copy->get_ref<const std::string&>() != expected) return std::nullopt;
    return expected;
}

// What the manifest's entry says of an archive. field names the entry's
// place in messages; folder is where its archive lies ("linux",
// "launcher/linux").
ArchiveCheck check_of(const nlohmann::json* entry, const std::string& field,
                      const std::string& sistema, const std::string& folder) {
    const auto fail = [&](const std::string& why) {
        return std::runtime_error("the manifest's \"" + field + "\" " + why);
    };
    if (!entry->is_object()) throw fail("entry for " + sistema + " is not an object");
    const auto size = entry->find("size");
    const auto sha = entry->find("sha256");
    if (size == entry->end() || !size->is_number_unsigned())
        throw fail("entry for " + sistema + " has no \"size\" in bytes");
    if (sha == entry->end() || !sha->is_string() || !crypto::is_hex(sha->get_ref<const std::string&>(), 64))
        throw fail("entry for " + sistema + " has no \"sha256\" of 64 lowercase hex digits");
    ArchiveCheck check{size->get<std::uint64_t>(), sha->get<std::string>(), {}, {}, {}};
    // "unpacked" and "members" come together or not at all.
    const auto unpacked = entry->find("unpacked");
    const auto members = entry->find("members");
    if (unpacked != entry->end() || members != entry->end()) {
        if (unpacked == entry->end() || !unpacked->is_number_unsigned() || members == entry->end() ||
            !members->is_number_unsigned())
            throw fail("entry for " + sistema +
                       " needs both \"unpacked\" (bytes) and \"members\" (a count), or neither");
        check.unpacked = unpacked->get<std::uint64_t>();
        check.members = members->get<std::uint64_t>();
    }
    // The index of the archive's members, published beside it.
    const auto index = entry->find("index");
    if (index != entry->end()) {
        const auto field = [&](const char* name) -> const nlohmann::json* {
            if (!index->is_object()) return nullptr;
            const auto it = index->find(name);
            return it == index->end() ? nullptr : &*it;
        };
        const nlohmann::json* isize = field("size");
        const nlohmann::json* isha = field("sha256");
        if (!isize || !isize->is_number_unsigned() || !isha || !isha->is_string() ||
            !crypto::is_hex(isha->get_ref<const std::string&>(), 64))
            throw fail("entry for " + sistema +
                       " has an \"index\" without its \"size\" and \"sha256\"");
        check.index = IndexCheck{isize->get<std::uint64_t>(), isha->get<std::string>()};
        check.index->copy = copy_of(field("copy"), folder, check.index->sha256, ".index");
    }
    const auto copy = entry->find("copy");
    check.copy = copy_of(copy == entry->end() ? nullptr : &*copy, folder, check.sha256, ".zip");
    return check;
}


// The entry for sistema in data's object field; null when there is none.
const nlohmann::json* entry_of(const nlohmann::json& data, const std::string& field, const std::string& sistema) {
    if (!data.is_object()) return nullptr;
    const auto all = data.find(field);
    if (all == data.end()) return nullptr;
    if (!all->is_object()) throw std::runtime_error("the manifest's \"" + field + "\" is not an object");
    const auto entry = all->find(sistema);
    return entry == all->end() ? nullptr : &*entry;
}

}  // namespace

bool valid_version(std::string_view v) {
    int numbers = 0;
    size_t digits = 0;
    for (const char c : v) {
        if (c >= '0' && c <= '9') {
            if (++digits > 9) return false;
        } else if (c == '.' && digits > 0 && numbers < 2) {
            ++numbers;
            digits = 0;
        } else {
            return false;
        }
    }
    return numbers == 2 && digits > 0;
}

std::optional<ArchiveCheck> archive_check(const nlohmann::json& data, const std::string& sistema) {
    const auto entry = entry_of(data, "archives", sistema);
    if (!entry) return std::nullopt;
    return check_of(entry, "archives", sistema, sistema);
}

std::vector<std::string> mirrors(const nlohmann::json& data) {
    std::vector<std::string> out;
    if (!data.is_object()) return out;
    const auto it = data.find("mirrors");
    if (it == data.end()) return out;
    const auto fail = [] {
        return std::runtime_error("the manifest's \"mirrors\" must be a list of at most " +
                                  std::to_string(MAX_MIRRORS) + " https origins (https://HOST[:PORT], no path)");
    };
    if (!it->is_array() || it->size() > MAX_MIRRORS) throw fail();
    for (const auto& m : *it) {
        if (!m.is_string()) throw fail();
        const std::string& origin = m.get_ref<const std::string&>();
        // The form a launcher's own server takes: nothing of the text can
        // reach past the host.
        const std::string_view rest = std::string_view(origin).substr(std::min<std::size_t>(origin.size(), 8));
        if (origin.rfind("https://", 0) != 0 || rest.empty() || rest.size() > 253 + 6 ||
            rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-:") != std::string_view::npos ||
            rest.front() == '.' || rest.front() == '-' || rest.front() == ':' ||
            std::count(rest.begin(), rest.end(), ':') > 1)
            throw fail();
        const auto colon = rest.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view port = rest.substr(colon + 1);
            if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
                throw fail();
        }
        out.push_back(origin);
    }
    return out;
}

std::optional<nlohmann::json> after_overtaken(const nlohmann::json& data, nlohmann::json fresh,
                                              const std::string& sistema) {
    // The build, whatever the copies of it: its archive's entry without them.
    const auto build_of = [&](const nlohmann::json& d) {
        const auto* e = entry_of(d, "archives", sistema);
        nlohmann::json b = e && e->is_object() ? *e : nlohmann::json();
        if (b.is_object()) {
            b.erase("index");
            b.erase("copy");
        }
        return b;
    };
    const nlohmann::json before = build_of(data);
    if (build_of(fresh) != before || before.is_null()) return fresh;
    nlohmann::json whole = data;
    nlohmann::json& entry = whole["archives"][sistema];
    if (entry.erase("index") + entry.erase("copy") == 0) return std::nullopt;
    return whole;
}

std::optional<LauncherBuild> launcher_build(const nlohmann::json& data, const std::string& sistema) {
    const auto entry = entry_of(data, "launcher", sistema);
    if (!entry) return std::nullopt;
    ArchiveCheck check = check_of(entry, "launcher", sistema, "launcher/" + sistema);
    const auto version = entry->find("version");
    if (version == entry->end() || !version->is_string() ||
        !valid_version(version->get_ref<const std::string&>()))
        throw std::runtime_error("the manifest's \"launcher\" entry for " + sistema +
                                 " has no \"version\" of three numbers as x.y.z");
    return LauncherBuild{version->get<std::string>(), std::move(check)};
}

}  // namespace quellvar::manifest

namespace quellvar {

ArchiveHosts archive_hosts(const std::string& origin, const std::vector<std::string>& mirrors,
                           const std::string& stable_path, const std::optional<ArchiveCheck>& check,
                           ranges::Avoided* avoided) {
    ArchiveHosts hosts;
    hosts.avoided = avoided;
    if (check && check->index)
        for (const auto& m : mirrors) {
            if (m == origin) hosts.main = hosts.urls.size();
            hosts.urls.push_back(archive_urls(m, stable_path, check));
        }
    if (hosts.urls.empty() || hosts.urls[hosts.main].archive != archive_urls(origin, stable_path, check).archive) {
        hosts.main = hosts.urls.size();
        hosts.urls.push_back(archive_urls(origin, stable_path, check));
    }
    return hosts;
}

ArchiveUrls archive_urls(const std::string& origin, const std::string& stable_path,
                         const std::optional<ArchiveCheck>& check) {
    ArchiveUrls urls{origin + "/" + stable_path, origin + "/" + stable_path + ".index"};
    if (check && check->copy) urls.archive = origin + "/" + *check->copy;
    if (check && check->index && check->index->copy) urls.index = origin + "/" + *check->index->copy;
    return urls;
}

}  // namespace quellvar
