#include "zip/directory.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/sha256.h"
#include "settings/bounds.h"
#include "zip/bounded_json.h"
#include "zip/members.h"
#include "zip/name_text.h"

namespace quellvar::archive {

std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

bool read_zip64(std::string_view extra, std::initializer_list<std::uint64_t*> fields) {
    for (std::size_t i = 0; i + 4 <= extra.size();) {
        const std::size_t id = little_endian(extra, i, 2), len = little_endian(extra, i + 2, 2);
        if (i + 4 + len > extra.size()) break;
        if (id == 1) {
            std::size_t f = i + 4;
            for (std::uint64_t* field : fields) {
                if (*field != 0xFFFFFFFF) continue;
                if (f + 8 > i + 4 + len) return false;
                *field = little_endian(extra, f, 8);
                f += 8;
            }
        }
        i += 4 + len;
    }
    return true;
}

namespace {

const auto le = little_endian;

// The MS-DOS attribute that marks a folder, in a member's external attributes.
constexpr std::uint32_t kDosFolder = 0x10;

constexpr std::uint32_t kEndSig = 0x06054b50, kZip64LocatorSig = 0x07064b50,
                        kZip64EndSig = 0x06064b50, kCentralSig = 0x02014b50;

std::runtime_error refuse(const std::string& why) {
    return std::runtime_error("the archive's directory cannot be used: " + why);
}

// Every member's data lies before the directory, after its own local header,
// and no two members share a byte: otherwise one range could install
// another member's bytes, or bytes from nowhere.
void check_layout(const Listing& listing, std::uint64_t archive_size) {
    if (listing.data_end > archive_size) throw refuse("it starts beyond the archive's end");
    std::vector<const Listed*> order;
    order.reserve(listing.members.size());
    for (const auto& m : listing.members) order.push_back(&m);
    std::sort(order.begin(), order.end(),
              [](const Listed* a, const Listed* b) { return a->header < b->header; });
    std::uint64_t free_from = 0;  // the first byte no member before has taken
    for (const Listed* m : order) {
        const std::string name = "member \"" + printable(m->name) + "\"";
        if (m->header < free_from) throw refuse(name + " overlaps the member before it");
        // Every sum below stays under data_end, so none can wrap.
        // The name as stored takes the header's bytes, not its text.
        const std::uint64_t header_bytes =
            kLocalHeaderBytes + (m->raw_name.empty() ? m->name.size() : m->raw_name.size());
        if (m->header > listing.data_end || listing.data_end - m->header < header_bytes)
            throw refuse(name + " lies beyond the members' end");
        const std::uint64_t data_at = m->data ? *m->data : m->header + header_bytes;
        if (data_at < m->header + header_bytes) throw refuse(name + " has its data inside its own header");
        if (data_at > listing.data_end || m->comp_size > listing.data_end - data_at)
            throw refuse(name + " lies beyond the members' end");
        free_from = data_at + m->comp_size;
    }
}

void check_member(const Listed& m, std::size_t count) {
    if (count > MAX_ENTRIES)
        throw refuse("it lists more than the " + std::to_string(MAX_ENTRIES) +
                     " members a game archive may have");
    if (m.name.size() > MAX_NAME_BYTES)
        throw refuse("a member's name is longer than " + std::to_string(MAX_NAME_BYTES) + " bytes");
}

}  // namespace

DirectoryPlace find_directory(std::string_view tail, std::uint64_t archive_size) {
    if (tail.size() > archive_size) throw refuse("more bytes at its end than it has");
    const std::uint64_t tail_at = archive_size - tail.size();
    // The end record is the last one whose comment reaches the archive's end.
    std::optional<std::size_t> end;
    for (std::size_t i = tail.size() < 22 ? 0 : tail.size() - 22 + 1; i-- > 0;) {
        if (le(tail, i, 4) == kEndSig && i + 22 + le(tail, i + 20, 2) == tail.size()) {
            end = i;
            break;
        }
    }
    if (!end) throw refuse("no end record: it is not a ZIP archive, or it is cut");
    DirectoryPlace place{le(tail, *end + 16, 4), le(tail, *end + 12, 4), le(tail, *end + 10, 2)};
    std::uint64_t end_at = tail_at + *end;  // where the directory must end
    const bool zip64 = place.offset == 0xFFFFFFFF || place.size == 0xFFFFFFFF || place.entries == 0xFFFF;
    if (*end >= 20 && le(tail, *end - 20, 4) == kZip64LocatorSig) {
        // The record lies whole in the tail, before its locator; checked
        // without a sum that a record near 2^64 could wrap.
        const std::uint64_t record = le(tail, *end - 20 + 8, 8);
        const std::uint64_t locator_at = tail_at + *end - 20;
        if (record < tail_at || record > locator_at || locator_at - record < 56)
            throw refuse("its ZIP64 end record is not where its locator says");
        const std::size_t r = static_cast<std::size_t>(record - tail_at);
        if (le(tail, r, 4) != kZip64EndSig) throw refuse("its ZIP64 end record is damaged");
        place = {le(tail, r + 48, 8), le(tail, r + 40, 8), le(tail, r + 32, 8)};
        end_at = record;
    } else if (zip64) {
        throw refuse("it needs a ZIP64 end record and has none");
    }
    if (place.size > MAX_DIRECTORY_BYTES)
        throw refuse("it is " + std::to_string(place.size) + " bytes, more than the " +
                     std::to_string(MAX_DIRECTORY_BYTES) + " a game archive's may be");
    if (place.offset > end_at || place.size != end_at - place.offset)
        throw refuse("it does not end where the end record starts");
    if (place.entries > MAX_ENTRIES)
        throw refuse("it lists " + std::to_string(place.entries) + " members, more than the " +
                     std::to_string(MAX_ENTRIES) + " a game archive may have");
    return place;
}

Listing read_directory(std::string_view dir, const DirectoryPlace& place) {
    Listing listing;
    listing.data_end = place.offset;
    std::size_t at = 0;
    while (at < dir.size()) {
        if (dir.size() - at < 46 || le(dir, at, 4) != kCentralSig)
            throw refuse("it is damaged after " + std::to_string(listing.members.size()) + " members");
        const std::size_t name_len = le(dir, at + 28, 2), extra_len = le(dir, at + 30, 2),
                          comment_len = le(dir, at + 32, 2);
        if (dir.size() - at - 46 < name_len + extra_len + comment_len)
            throw refuse("its last member is cut");
        Listed m;
        m.raw_name.assign(dir.substr(at + 46, name_len));
        const std::string_view extra = dir.substr(at + 46 + name_len, extra_len);
        m.name = stored_name(m.raw_name, extra);
        const unsigned flags = static_cast<unsigned>(le(dir, at + 8, 2));
        m.method = static_cast<unsigned>(le(dir, at + 10, 2));
        m.encrypted = (flags & 1) != 0;
        m.crc = static_cast<std::uint32_t>(le(dir, at + 16, 4));
        m.comp_size = le(dir, at + 20, 4);
        m.size = le(dir, at + 24, 4);
        m.header = le(dir, at + 42, 4);
        const unsigned made_by = static_cast<unsigned>(le(dir, at + 5, 1));
        const auto attributes = static_cast<std::uint32_t>(le(dir, at + 38, 4));
        if (made_by == 3) m.unix = attributes >> 16;
        // Old Windows tools mark a folder by its MS-DOS attribute alone,
        // with no separator at the end of its name.
        m.folder = (!m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\')) ||
                   (!m.unix && (attributes & kDosFolder) != 0);
        // ZIP64: what does not fit in 32 bits is in the extra field, in this order.
        if (!read_zip64(extra, {&m.size, &m.comp_size, &m.header}))
            throw refuse("member \"" + printable(m.name) + "\" has a cut ZIP64 field");
        listing.members.push_back(std::move(m));
        check_member(listing.members.back(), listing.members.size());
        at += 46 + name_len + extra_len + comment_len;
    }
    if (listing.members.size() != place.entries)
        throw refuse("it lists " + std::to_string(listing.members.size()) +
                     " members where its end record says " + std::to_string(place.entries));
    check_layout(listing, place.offset + place.size);
    return listing;
}

namespace {

// A member's chunks as the index lists them: [length, hash] each, their
// lengths adding up to the member's size, every one but the last at least
// the least a cut makes, none over the most. Only a stored member's bytes
// stand in the archive as they are.
std::vector<chunks::Chunk> chunks_of(const nlohmann::json& list, const Listed& m) {
    const auto bad = [&](const std::string& why) {
        return refuse("the index's chunks of member \"" + printable(m.name) + "\" " + why);
    };
    if (!list.is_array()) throw bad("are not a list");
    if (m.method != 0) throw bad("are of a member that is not stored");
    std::vector<chunks::Chunk> out;
    out.reserve(std::min<std::size_t>(list.size(), m.size / chunks::kMin + 1));
    std::uint64_t sum = 0;
    for (const auto& c : list) {
        if (!c.is_array() || c.size() != 2 || !c[0].is_number_unsigned() || !c[1].is_string())
            throw bad("are not [length, hash] pairs");
        const std::uint64_t length = c[0].get<std::uint64_t>();
        const std::string& hash = c[1].get_ref<const std::string&>();
        if (length == 0 || length > chunks::kMax || (!out.empty() && out.back().length < chunks::kMin))
            throw bad("have a length no cut makes");
        if (!crypto::is_hex(hash, 32))
            throw bad("have a hash that is not 32 lowercase hex digits");
        sum += length;
        if (sum > m.size) throw bad("add up to more than its size");
        out.push_back({static_cast<std::uint32_t>(length), hash});
    }
    if (sum != m.size) throw bad("do not add up to its size");
    return out;
}

// The whole number at object[key], no larger than most. A float or a
// negative number is refused here: converting one to an unsigned type is
// undefined when it does not fit.
std::uint64_t whole_at(const nlohmann::json& object, const char* key,
                       std::uint64_t most = std::numeric_limits<std::uint64_t>::max()) {
    const nlohmann::json& n = object.at(key);
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > most)
        throw refuse(std::string("the index's \"") + key + "\" is not a whole number up to " +
                     std::to_string(most));
    return n.get<std::uint64_t>();
}

// Whether object[key] is the whole number want.
bool whole_is(const nlohmann::json& object, const char* key, std::uint64_t want) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == want;
}

}  // namespace

Listing read_index(std::string_view text, std::uint64_t archive_size) {
    if (text.size() > MAX_DIRECTORY_BYTES) throw refuse("the index is too large");
    try {
        const nlohmann::json index = bounded_json::parse(text);
        if (index.at("format").get<std::string>() != "quellvar-index 1")
            throw refuse("the index is of an unknown format");
        Listing listing;
        listing.data_end = whole_at(index, "directory");
        // Chunks cut otherwise than this launcher cuts are of no use to it.
        const auto chunking = index.find("chunking");
        const bool same_cuts = chunking != index.end() && chunking->is_object() &&
                               whole_is(*chunking, "gear_bits", chunks::kGearBits) &&
                               whole_is(*chunking, "min", chunks::kMin) &&
                               whole_is(*chunking, "max", chunks::kMax);
        const auto& members = index.at("members");
        if (!members.is_array()) throw refuse("the index has no list of members");
        for (const auto& e : members) {
            Listed m;
            m.name = e.at("name").get<std::string>();
            m.header = whole_at(e, "header");
            m.data = whole_at(e, "data");
            m.comp_size = whole_at(e, "csize");
            m.size = whole_at(e, "size");
            m.crc = static_cast<std::uint32_t>(whole_at(e, "crc", 0xffffffffu));
            m.method = static_cast<unsigned>(whole_at(e, "method", 0xffffu));
            m.folder = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
            if (e.contains("unix")) m.unix = static_cast<unsigned>(whole_at(e, "unix", 0xffffu));
            m.sha256 = e.at("sha256").get<std::string>();
            if (!crypto::is_hex(m.sha256, 64))
                throw refuse("the index gives member \"" + printable(m.name) + "\" no SHA-256");
            if (same_cuts && e.contains("chunks")) m.chunks = chunks_of(e.at("chunks"), m);
            listing.members.push_back(std::move(m));
            check_member(listing.members.back(), listing.members.size());
        }
        check_layout(listing, archive_size);
        return listing;
    } catch (const nlohmann::json::exception& e) {
        throw refuse(std::string("the index is malformed: ") + e.what());
    }
}

}  // namespace quellvar::archive
