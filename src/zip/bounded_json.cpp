#include "zip/bounded_json.h"

#include <stdexcept>
#include <string>

#include "settings/bounds.h"

namespace quellvar::bounded_json {

namespace {

struct TooDeep {};

}  // namespace

nlohmann::json parse(std::string_view text) {
    try {
        // The parser itself keeps its nesting on the heap; what it builds is
        // copied and destroyed by recursion, so nothing deeper is built.
        return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t event,
                                              nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= static_cast<int>(MAX_JSON_DEPTH))
                throw TooDeep{};
            return true;
        });
    } catch (const TooDeep&) {
        throw std::runtime_error("it nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    } catch (const nlohmann::json::exception& e) {
        // A syntax error, or a number too large for any type (out_of_range).
        throw std::runtime_error(e.what());
    }
}

}  // namespace quellvar::bounded_json
