/*
 * Decodes member names to UTF-8 and folds them to keys that ignore letter case. Raw header bytes
 * come in through stored_name or local_name, which look first for a Unicode Path field whose
 * CRC-32 fits, then try the bytes as UTF-8, and last read them through the code page table.
 * Decoding goes through next_code_point and encoding through append_utf8, so the validity check
 * and the case folding agree on what a sequence is. Nothing is kept between calls.
 */
#include "zip/name_text.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quellvar::archive {

namespace {

#include "zip/name_tables.inc"

// The code point at text[at], moving at past it; nothing, and at
// unchanged, where no valid UTF-8 sequence starts there.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t len;
    char32_t cp, min;
    // min is the least code point that needs this many bytes; it serves to refuse overlong forms
    // below: C0 AF decodes to 0x2F, which is under 0x80.
    if ((lead & 0xE0) == 0xC0) len = 2, cp = lead & 0x1F, min = 0x80;
    else if ((lead & 0xF0) == 0xE0) len = 3, cp = lead & 0x0F, min = 0x800;
    else if ((lead & 0xF8) == 0xF0) len = 4, cp = lead & 0x07, min = 0x10000;
    else return std::nullopt;
    // Callers keep at below text.size(), so the subtraction cannot wrap.
    if (text.size() - at < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    at += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A run shifts every step-th code point from first to last by delta; with step 2, first + 1 falls
// between and stays as it is. The binary search needs the runs sorted by first.
char32_t upper(char32_t cp) {
    if (cp >= 0x10000) return cp;
    // The last run that starts at or before cp.
    const auto run = std::upper_bound(std::begin(kUpcase), std::end(kUpcase), cp,
                                      [](char32_t c, const UpcaseRun& r) { return c < r.first; });
    if (run == std::begin(kUpcase)) return cp;
    const UpcaseRun& r = *(run - 1);
    if (cp > r.last || (cp - r.first) % r.step != 0) return cp;
    return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

// The Unicode Path field's name, when extra holds one made from raw.
std::optional<std::string_view> unicode_path(std::string_view raw, std::string_view extra) {
    const auto le = [&](std::size_t at, int width) {
        std::uint32_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(extra[at + static_cast<std::size_t>(i)]);
        return v;
    };
    // Walks the extra fields: two bytes of id, two of length, then the data. The loop condition
    // also keeps the subtraction in the length check from wrapping.
    for (std::size_t i = 0; i + 4 <= extra.size();) {
        const std::size_t id = le(i, 2), len = le(i + 2, 2);
        if (len > extra.size() - i - 4) break;
        // The data holds a version byte, the CRC at i + 5 and the name from i + 9, so a len of 12
        // leaves a name of 7 bytes.
        if (id == 0x7075 && len >= 5 && extra[i + 4] == 1) {
            const auto crc = crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(raw.data()), raw.size());
            const std::string_view name = extra.substr(i + 9, len - 5);
            if (le(i + 5, 4) == crc && valid_utf8(name)) return name;
        }
        i += 4 + len;
    }
    return std::nullopt;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (!next_code_point(text, at)) return false;
    return true;
}

std::string stored_name(std::string_view raw, std::string_view extra) {
    if (const auto unicode = unicode_path(raw, extra)) return std::string(*unicode);
    if (valid_utf8(raw)) return std::string(raw);
    std::string out;
    out.reserve(raw.size() * 2);
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0x80 ? b : kCp437High[b - 0x80]);
    }
    return out;
}

std::string local_name(std::string_view raw, std::string_view extra, std::string_view directory_raw) {
    if (!directory_raw.empty())
        if (const auto unicode = unicode_path(directory_raw, extra)) return std::string(*unicode);
    return stored_name(raw, extra);
}

std::string case_key(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t from = at;
        // On failure next_code_point leaves at where it was, so the other branch must step past
        // the byte itself, or the loop would never end.
        if (const auto cp = next_code_point(path, at)) {
            append_utf8(key, upper(*cp));
        } else {
            key += path[from];  // not UTF-8: the byte as it is
            ++at;
        }
    }
    return key;
}

}  // namespace quellvar::archive
