#pragma once
// JSON helpers shared by the core: strict parsing (duplicate keys refused) and typed field reads.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace veltrin {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses JSON text and refuses a document in which an object repeats a key.
// The error text names the problem ("duplicate field `x`", or the parser's message).
Result<Json> parse_json_strict(std::string_view text);

// A short name of a JSON value's type, for error texts ("string", "integer `-1`", ...).
std::string describe_json(const Json& v);

// Pretty print with two-space indentation and no trailing newline.
inline std::string pretty(const OJson& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}
inline std::string compact(const OJson& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An optional value as JSON: null when absent.
template <typename T>
OJson or_null(const std::optional<T>& v) {
    return v ? OJson(*v) : OJson(nullptr);
}

}  // namespace veltrin
