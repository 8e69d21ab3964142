// The player's few choices, kept in one small file in the working folder:
// read leniently (a missing, unreadable, unknown or damaged file or value is
// the default, never an error), written whole, and what it holds that this
// launcher does not know (a later launcher's choices) kept as it is.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quellvar {

class Choices {
public:
    // The bandwidth limits the player can choose, in bytes a second; 0 is
    // none, the default.
    static constexpr std::uint64_t kLimits[] = {0, 1000000, 2000000, 5000000, 10000000, 20000000, 50000000};

    // What file holds; never throws.
    explicit Choices(std::string file);

    std::uint64_t limit() const { return limit_; }
    // Kept at once. Never throws: a choice that cannot be kept holds for
    // this start.
    void set_limit(std::uint64_t bytes_per_second);

private:
    void save() noexcept;
    std::string file_;
    nlohmann::json all_ = nlohmann::json::object();  // every key, ours and others'
    std::uint64_t limit_ = 0;
};

}  // namespace quellvar
