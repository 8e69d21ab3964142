// JSON from outside (the manifest, the published index), parsed with its
// nesting bounded, so that no text can exhaust the stack.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace quellvar::bounded_json {

// Throws std::runtime_error saying what is wrong with the text.
nlohmann::json parse(std::string_view text);

}  // namespace quellvar::bounded_json
