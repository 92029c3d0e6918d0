#include "core/net/service.h"

#include <fmt/format.h>

namespace veltrin {

AppError decode_error(std::string_view detail) {
    return AppError::http(fmt::format("error decoding response body: {}", detail));
}

AppError refusal(AppError::Kind service, const HttpResponse& res) {
    return AppError::make(service, {}, static_cast<std::uint16_t>(res.status),
                          truncate_chars(res.body, 300));
}

Result<HttpResponse> accepted(AppError::Kind service, Result<HttpResponse> res) {
    if (res && !res->ok()) return fail(refusal(service, *res));
    return res;
}

template <typename J>
Result<J> json_answer(const HttpResponse& res, std::string_view not_json) {
    auto j = parse_json<J>(res.body);
    if (!j)
        return fail(decode_error(not_json.empty() ? std::string_view(j.error().text) : not_json));
    return j;
}

template Result<Json> json_answer<Json>(const HttpResponse&, std::string_view);
template Result<OJson> json_answer<OJson>(const HttpResponse&, std::string_view);

}  // namespace veltrin
