#include "install/local_headers.h"

#include "settings/bounds.h"
#include "zip/directory.h"
#include "zip/member_writer.h"
#include "zip/name_text.h"

namespace quellvar::road {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
// General purpose flags: encrypted; sizes and CRC in a descriptor after the data.
constexpr unsigned kEncrypted = 1, kDescriptor = 8;

}  // namespace

std::unordered_map<std::string, Checked> unpack_in_order(const Source& source,
                                                         const archive::Destination& dest,
                                                         std::uint64_t budget, Meter* meter) {
    using archive::little_endian;
    std::unordered_map<std::string, Checked> made;
    Source::Lane lane;
    archive::Tree tree;
    std::uint64_t at = 0;
    std::uint64_t placed = 0;  // of the member being written
    try {
        for (std::size_t index = 0; index < MAX_ENTRIES; ++index) {
            const std::string fixed = source.bytes(lane, at, archive::kLocalHeaderBytes);
            if (little_endian(fixed, 0, 4) != kLocalSig) break;  // the directory, or no archive
            const auto flags = static_cast<unsigned>(little_endian(fixed, 6, 2));
            if (flags & (kEncrypted | kDescriptor)) break;
            archive::Listed m;
            m.header = at;
            m.method = static_cast<unsigned>(little_endian(fixed, 8, 2));
            m.crc = static_cast<std::uint32_t>(little_endian(fixed, 14, 4));
            m.comp_size = little_endian(fixed, 18, 4);
            m.size = little_endian(fixed, 22, 4);
            const std::size_t name_len = little_endian(fixed, 26, 2), extra_len = little_endian(fixed, 28, 2);
            const std::string rest = source.bytes(lane, at + archive::kLocalHeaderBytes, name_len + extra_len);
            m.name = archive::stored_name(std::string_view(rest).substr(0, name_len),
                                          std::string_view(rest).substr(name_len));
            // ZIP64: the sizes 32 bits do not hold, unpacked first.
            archive::read_zip64(std::string_view(rest).substr(name_len), {&m.size, &m.comp_size});
            if (m.size == 0xFFFFFFFF || m.comp_size == 0xFFFFFFFF) break;
            m.data = at + archive::kLocalHeaderBytes + name_len + extra_len;
            if (m.comp_size > UINT64_MAX - *m.data) break;
            at = *m.data + m.comp_size;
            m.folder = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
            const archive::Member member = archive::classify(m.name, m.folder);
            if (member.kind == archive::Kind::Nothing) continue;
            tree.add(index, member);
            if (member.kind == archive::Kind::Folder) {
                dest.make_folder(member);
                continue;
            }
            if ((m.method != 0 && m.method != 8) || (m.method == 0 && m.comp_size != m.size) ||
                m.size > budget)
                break;
            budget -= m.size;
            const Wanted w{&m, member};
            dest.make_parents(member);
            const std::string path = dest.path_of(member);
            made.erase(path);
            MemberWriter writer(w, path);
            if (meter) meter->more_room(m.size);
            // Its bytes written as a share of its size by the share of its
            // stored bytes fed; what is left, once whole.
            std::uint64_t fed = 0;
            placed = 0;
            source.stream(lane, *m.data, m.comp_size, [&](std::string_view data) {
                writer.feed(data.data(), data.size());
                fed += data.size();
                if (!meter || m.comp_size == 0) return;
                const auto now = static_cast<std::uint64_t>(static_cast<double>(m.size) * static_cast<double>(fed) /
                                                            static_cast<double>(m.comp_size));
                if (now > placed && now < m.size) {
                    meter->placed(now - placed);
                    placed = now;
                }
            });
            writer.finish();
            if (meter) meter->placed(m.size - placed);
            placed = 0;
            if (const auto stamp = platform::stamp_of(path))
                made[path] = {*stamp, m.header, m.comp_size, m.size, m.crc, m.method};
        }
    } catch (...) {
        // What it cannot follow (a refused name, a clash, damage, the end of
        // what arrives) is left to the directory; what it wrote of a member
        // it did not finish is written again.
        if (meter && placed > 0) meter->more(0, placed);
    }
    return made;
}

}  // namespace quellvar::road
