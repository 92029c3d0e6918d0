#pragma once
// What every client of an outside service shares: the decode error for an answer that does not
// read, the refusal for an answer outside 2xx, and the reading of a JSON answer.
#include <cstddef>
#include <functional>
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

// What read_json_array went through.
struct ArrayRead {
    std::size_t elements = 0;    // handed to `each`
    bool stopped_short = false;  // the text ended inside the array (only with may_stop_short)
};

// Reads a JSON array element by element without building the document: each element becomes a
// small value of its own, handed to `each` and then dropped. Of an element that is an object only
// the members `keep` accepts are built (the rest are parsed and skipped); an element that is an
// array is handed on empty. Errors (AppError::Json) are those of parsing the whole text first
// and reading its elements in order after: the depth limit, else a syntax error anywhere, else
// the first element `each` refuses. A top-level value that is not an array is refused with
// not_array(that value; an object stands as an empty one).
// With `may_stop_short`, a text that ends inside the array is no error: the elements complete
// before its end are read, the rest dropped.
Result<ArrayRead> read_json_array(std::string_view text,
                                  const std::function<bool(std::string_view key)>& keep,
                                  const std::function<Status(OJson&& element)>& each,
                                  const std::function<AppError(const OJson& top)>& not_array,
                                  bool may_stop_short = false);

}  // namespace veltrin
