/*
 * Parsing and typed field reads for both nlohmann value types. Every parse first runs
 * check_json_depth, a text scan that counts bracket nesting outside strings, so a deep document is
 * refused before the recursive parser sees it. parse_json_strict adds a parser callback that keeps
 * one key set per open object to catch repeated keys. FieldReader looks a key up with find,
 * converts the value with convert, and words failures through type_error or missing as its
 * FieldForm says. Explicit instantiations here cover both value types and the listed field types.
 */
#include "core/base/json.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <type_traits>
#include <vector>

namespace veltrin {

Status check_json_depth(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // Arrays and objects count together; with max 2, "[{[" fails at the third opener.
                if (++depth > max_depth)
                    return fail(
                        AppError::json(fmt::format("nesting deeper than {} levels", max_depth)));
                break;
            case ']':
            case '}':
                // An unmatched closer is the parser's to report.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return {};
}

template <typename J>
Result<J> parse_json(std::string_view text) {
    // Depth comes first, so a text that is both too deep and malformed reports the depth error.
    TRY_STATUS(check_json_depth(text));
    try {
        return J::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return fail(AppError::json(e.what()));
    }
}

// These match the extern declarations in json.h, so other files use these instances rather than
// building their own.
template Result<Json> parse_json<Json>(std::string_view);
template Result<OJson> parse_json<OJson>(std::string_view);

Result<Json> parse_json_strict(std::string_view text) {
    TRY_STATUS(check_json_depth(text));
    // One set per open object, innermost last. Arrays push nothing, so an object inside an array
    // still gets its own set.
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
            case Json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                // insert().second is false for a key already in the innermost set; only the first
                // repeat found is kept for the message.
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
                    duplicate.empty())
                    duplicate = parsed.get<std::string>();
                break;
            default:
                break;
        }
        // Returning true keeps every value; the callback only watches.
        return true;
    };
    // With allow_exceptions false, a syntax error yields a discarded value instead of throwing.
    Json j = Json::parse(text.begin(), text.end(), cb, false);
    if (j.is_discarded()) {
        // Re-parse with exceptions on, for the parser's message.
        try {
            // Parsed again only for the exception text; if this parse passes, the generic "invalid
            // JSON" is returned.
            Json again = Json::parse(text.begin(), text.end());
            (void)again;
        } catch (const std::exception& e) {
            return fail(AppError::json(e.what()));
        }
        return fail(AppError::json("invalid JSON"));
    }
    // Checked after syntax, so malformed text reports the parser's error even when a key repeated
    // before the fault.
    if (!duplicate.empty())
        return fail(AppError::json(fmt::format("duplicate field `{}`", duplicate)));
    return j;
}

namespace {

template <typename J>
std::string describe(const J& v) {
    // Json and OJson share value_t, so the Json enumerators serve either type.
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.template get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.template get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.template get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string:
            // Strings appear JSON-quoted with invalid UTF-8 replaced, so the bytes of a peer's
            // value reach the message escaped.
            return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

template <typename T>
constexpr std::string_view type_name() {
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    if constexpr (std::is_same_v<T, double>) return "a number";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, std::vector<std::string>>) return "a sequence";
    return "a value";
}

// nullopt when the integer does not fit T (or is no integer at all).
template <typename T, typename J>
std::optional<T> fitting_integer(const J& v) {
    // Floats fail here even when whole, such as 3.0.
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        auto u = v.template get<std::uint64_t>();
        // An unsigned value needs only the upper bound: 4294967296 for std::uint32_t exceeds
        // 4294967295 and gives nullopt.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(u);
    }
    auto i = v.template get<std::int64_t>();
    // A negative value never fits an unsigned T: -1 for std::uint64_t gives nullopt.
    if (std::is_unsigned_v<T> && i < 0) return std::nullopt;
    if (!std::is_unsigned_v<T> && (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                                   i > static_cast<std::int64_t>(std::numeric_limits<T>::max())))
        return std::nullopt;
    return static_cast<T>(i);
}

}  // namespace

std::string describe_json(const Json& v) {
    return describe(v);
}
std::string describe_json(const OJson& v) {
    return describe(v);
}

template <typename J>
const J* FieldReader<J>::find(const char* key) const {
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    // With null_is_missing, a null member counts as absent. A non-object yields nullptr for every
    // key, so req reports a missing field rather than a type error.
    if (it == obj_.end() || (form_.null_is_missing && it->is_null())) return nullptr;
    return &*it;
}

template <typename J>
AppError FieldReader<J>::type_error(const char* key, const J& got, std::string_view want) const {
    // Settings style always names the expected type; Answer style names it only when name_expected
    // is set.
    if (form_.style == FieldForm::Style::Settings)
        return AppError::json(
            fmt::format("{}: invalid type: {}, expected {}", key, describe(got), want));
    if (!form_.name_expected)
        return AppError::json(fmt::format("invalid type for `{}`: {}", key, describe(got)));
    return AppError::json(
        fmt::format("invalid type for `{}`: {}, expected {}", key, describe(got), want));
}

template <typename J>
AppError FieldReader<J>::missing(const char* key) const {
    return AppError::json(fmt::format("missing field `{}`{}", key, form_.where));
}

template <typename J>
template <typename T>
Result<T> FieldReader<J>::convert(const char* key, const J& v) const {
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_string()) return v.template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.is_boolean()) return v.template get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
        // double takes any number, integers included.
        if (v.is_number()) return v.template get<double>();
    } else if constexpr (std::is_integral_v<T>) {
        if (auto n = fitting_integer<T>(v)) return *n;
        // An integer that does not fit gets the out-of-range text only when the form asks for it;
        // otherwise it falls through to the type error, as a non-integer does.
        if (v.is_number_integer() && form_.range_is_value_error)
            return fail(AppError::json(fmt::format("invalid value for `{}`: out of range", key)));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (v.is_array()) {
            std::vector<std::string> out;
            out.reserve(v.size());
            for (const auto& e : v) {
                // One element of the wrong type fails the whole list; the error names the list's
                // key and the element's type.
                if (!e.is_string()) return fail(type_error(key, e, "a string"));
                out.push_back(e.template get<std::string>());
            }
            return out;
        }
    }
    return fail(type_error(key, v, type_name<T>()));
}

template <typename J>
template <typename T>
Result<std::optional<T>> FieldReader<J>::opt(const char* key) const {
    const J* v = find(key);
    // A missing key succeeds with an empty optional; only a present value that does not convert
    // fails.
    if (!v) return std::optional<T>{};
    auto r = convert<T>(key, *v);
    if (!r) return fail(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
}

template <typename J>
template <typename T>
Result<T> FieldReader<J>::req(const char* key) const {
    const J* v = find(key);
    if (!v) return fail(missing(key));
    return convert<T>(key, *v);
}

template <typename J>
Result<const J*> FieldReader<J>::array(const char* key) const {
    const J* v = find(key);
    if (v && !v->is_array()) return fail(type_error(key, *v, "a sequence"));
    // A present array comes back unread; a missing one gives nullptr with success.
    return v;
}

template <typename J>
Result<const J*> FieldReader<J>::object(const char* key, std::string_view want) const {
    const J* v = find(key);
    if (v && !v->is_object()) return fail(type_error(key, *v, want));
    return v;
}

template class FieldReader<Json>;
template class FieldReader<OJson>;

// Instantiates opt and req for each field type. or_zero and read in the header build on opt, so a
// type not listed here must be added before any of them can use it.
#define VELTRIN_FIELD_TYPE(J, T)                                                 \
    template Result<std::optional<T>> FieldReader<J>::opt<T>(const char*) const; \
    template Result<T> FieldReader<J>::req<T>(const char*) const;
#define VELTRIN_FIELD_TYPES(J)           \
    VELTRIN_FIELD_TYPE(J, std::string)   \
    VELTRIN_FIELD_TYPE(J, bool)          \
    VELTRIN_FIELD_TYPE(J, double)        \
    VELTRIN_FIELD_TYPE(J, std::int32_t)  \
    VELTRIN_FIELD_TYPE(J, std::int64_t)  \
    VELTRIN_FIELD_TYPE(J, std::uint32_t) \
    VELTRIN_FIELD_TYPE(J, std::uint64_t) \
    VELTRIN_FIELD_TYPE(J, std::vector<std::string>)
VELTRIN_FIELD_TYPES(Json)
VELTRIN_FIELD_TYPES(OJson)
#undef VELTRIN_FIELD_TYPES
#undef VELTRIN_FIELD_TYPE

}  // namespace veltrin
