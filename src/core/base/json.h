#pragma once
// JSON helpers shared by the core: strict parsing (duplicate keys refused) and typed field reads.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace veltrin {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// No document this program reads nests deeper; a deeper one is refused before it is parsed
// (building, copying and destroying a value all recurse once per level).
inline constexpr std::size_t kMaxJsonDepth = 128;

// Fails when arrays and objects nest deeper than `max_depth` (brackets inside strings do not
// count): "nesting deeper than {max_depth} levels".
Status check_json_depth(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses JSON text from outside (a peer's answer, a request, a file) with the depth checked
// first. Every error is AppError::Json with the parser's message or the depth error.
template <typename J>
Result<J> parse_json(std::string_view text);

// parse_json, refusing also a document in which an object repeats a key.
// The error text names the problem ("duplicate field `x`", or the parser's message).
Result<Json> parse_json_strict(std::string_view text);

// A short name of a JSON value's type, for error texts ("string", "integer `-1`", ...).
std::string describe_json(const Json& v);
std::string describe_json(const OJson& v);

// How a field reader words its errors and what it takes for missing. Settings read
// "{key}: invalid type: {got}, expected {want}" and keep the default for a missing key;
// service answers read "invalid type for `{key}`: {got}[, expected {want}]" and
// "missing field `{key}`{where}", with null counted as missing.
struct FieldForm {
    enum class Style { Settings, Answer };
    Style style = Style::Answer;
    bool null_is_missing = true;
    bool name_expected = true;          // Answer style: ", expected {want}" after the type
    bool range_is_value_error = false;  // "invalid value for `{key}`: out of range" instead
    std::string_view where;             // after "missing field `{key}`", e.g. " in a category"

    static FieldForm settings() { return {Style::Settings, false, true, false, {}}; }
};

// Typed reads of one JSON object's fields. Every error is AppError::Json with the form's text.
// T: std::string, bool, double (any number), std::int32_t, std::int64_t, std::uint32_t,
// std::uint64_t (integers, range checked), std::vector<std::string>.
template <typename J>
class FieldReader {
  public:
    explicit FieldReader(const J& object, FieldForm form = {}) : obj_(object), form_(form) {}

    // The value, or nullptr when missing (or null, when the form counts null as missing).
    const J* find(const char* key) const;

    // nullopt when missing.
    template <typename T>
    Result<std::optional<T>> opt(const char* key) const;
    // "missing field `key`" when missing.
    template <typename T>
    Result<T> req(const char* key) const;
    // The type's zero (empty) when missing.
    template <typename T>
    Result<T> or_zero(const char* key) const {
        auto v = opt<T>(key);
        if (!v) return fail(std::move(v.error()));
        return v->value_or(T{});
    }
    // Leaves `out` as it is when missing.
    template <typename T>
    Status read(const char* key, T& out) const {
        auto v = opt<T>(key);
        if (!v) return fail(std::move(v.error()));
        if (*v) out = std::move(**v);
        return {};
    }
    // An array or object member, unread; nullptr when missing.
    Result<const J*> array(const char* key) const;
    Result<const J*> object(const char* key, std::string_view want = "a map") const;

    AppError type_error(const char* key, const J& got, std::string_view want) const;
    AppError missing(const char* key) const;

  private:
    template <typename T>
    Result<T> convert(const char* key, const J& v) const;
    const J& obj_;
    FieldForm form_;
};

extern template Result<Json> parse_json<Json>(std::string_view);
extern template Result<OJson> parse_json<OJson>(std::string_view);

extern template class FieldReader<Json>;
extern template class FieldReader<OJson>;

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
