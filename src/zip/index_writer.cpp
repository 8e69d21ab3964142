#include "zip/index_writer.h"

#include <nlohmann/json.hpp>

#include "zip/chunks.h"

namespace quellvar::archive {

std::string index_text(const Listing& listing) {
    nlohmann::json members = nlohmann::json::array();
    for (const Listed& m : listing.members) {
        nlohmann::json e = {{"name", m.name},       {"header", m.header}, {"data", m.data.value_or(0)},
                            {"csize", m.comp_size}, {"method", m.method}, {"crc", m.crc},
                            {"size", m.size},       {"sha256", m.sha256}};
        if (m.unix) e["unix"] = *m.unix;
        if (!m.chunks.empty()) {
            nlohmann::json cuts = nlohmann::json::array();
            for (const auto& c : m.chunks) cuts.push_back({c.length, c.hash});
            e["chunks"] = std::move(cuts);
        }
        members.push_back(std::move(e));
    }
    const nlohmann::json index = {
        {"format", "quellvar-index 1"},
        {"directory", listing.data_end},
        {"chunking",
         {{"gear_bits", chunks::kGearBits}, {"min", chunks::kMin}, {"max", chunks::kMax}, {"from", chunks::kChunkedFrom}}},
        {"members", std::move(members)}};
    return index.dump();
}

}  // namespace quellvar::archive
