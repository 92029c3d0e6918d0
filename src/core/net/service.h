#pragma once
// What every client of an outside service shares: the decode error for an answer that does not
// read, the refusal for an answer outside 2xx, and the reading of a JSON answer.
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/net/http.h"

namespace veltrin {

// A body that does not decode: the network error "error decoding response body: {detail}".
AppError decode_error(std::string_view detail);

// Any failure of `r` becomes the decode error carrying its text.
template <typename T>
Result<T> decoded(Result<T> r) {
    if (!r) return fail(decode_error(r.error().text));
    return r;
}

// A non-2xx answer as the service's refusal: its status and the first 300 characters of the
// body. `service` is the AppError kind that names the service (Prowlarr, Qbit, ...).
AppError refusal(AppError::Kind service, const HttpResponse& res);

// The answer when it is 2xx, else the refusal.
Result<HttpResponse> accepted(AppError::Kind service, Result<HttpResponse> res);

// The answer body as JSON, or the decode error. With `not_json` set, that text stands for the
// parser's own message.
template <typename J>
Result<J> json_answer(const HttpResponse& res, std::string_view not_json = {});

}  // namespace veltrin
