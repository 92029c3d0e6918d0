#include "core/base/json.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace veltrin {

Result<Json> parse_json_strict(std::string_view text) {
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
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
                    duplicate.empty())
                    duplicate = parsed.get<std::string>();
                break;
            default:
                break;
        }
        return true;
    };
    Json j = Json::parse(text.begin(), text.end(), cb, false);
    if (j.is_discarded()) {
        // Re-parse with exceptions on, for the parser's message.
        try {
            Json again = Json::parse(text.begin(), text.end());
            (void)again;
        } catch (const std::exception& e) {
            return fail(AppError::json(e.what()));
        }
        return fail(AppError::json("invalid JSON"));
    }
    if (!duplicate.empty())
        return fail(AppError::json(fmt::format("duplicate field `{}`", duplicate)));
    return j;
}

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string:
            return fmt::format("string {}", v.dump());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace veltrin
