#pragma once
// The one road for every outside call: libcurl with a shared cookie store and connection cache,
// time-outs, body caps, manual redirects and cancellation.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/runtime.h"
#include "core/net/url.h"

namespace veltrin {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
    std::string name;
    std::string value;                    // the text, or the file's bytes
    std::optional<std::string> filename;  // set: a file part
    std::string content_type;             // for file parts, e.g. "application/x-bittorrent"
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    KeyValues query;    // appended in order; a key may repeat
    KeyValues headers;  // sent in addition to the defaults

    // At most one kind of body.
    std::optional<std::string> body;  // raw body, with content_type
    std::string content_type;
    KeyValues form;                        // application/x-www-form-urlencoded
    std::vector<MultipartPart> multipart;  // multipart/form-data

    Millis timeout{0};  // 0: the client's default (60 s)
    std::size_t max_body = 32u << 20;
    CancelToken cancel;  // aborts the transfer in flight when cancelled or past its deadline
};

struct HttpResponse {
    long status = 0;
    std::string body;
    KeyValues headers;     // lower-cased names
    std::string location;  // the Location header of a redirect, resolved against the request URL
    std::string url;       // the address that answered

    bool ok() const { return status >= 200 && status <= 299; }
    bool is_redirect() const { return status >= 300 && status <= 399 && !location.empty(); }
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
  public:
    HttpClient();  // user agent "veltrin/0.2.0", 60 s default time-out
    HttpClient(std::string user_agent, Millis default_timeout);

    // Sends one request; redirects are not followed (see HttpResponse::location).
    // A transport failure is AppError::Http; any HTTP status is a successful Result.
    Result<HttpResponse> send(const HttpRequest& req) const;

    // Sends every request at once from the calling thread: one event loop drives all transfers,
    // so a hundred requests cost no hundred threads. done(i, result) runs on the calling thread
    // as reqs[i] finishes (in the order they finish); each request keeps its own time-out, body
    // cap and cancel token. Returns when all are done.
    using Completion = std::function<void(std::size_t, Result<HttpResponse>)>;
    void send_all(const std::vector<HttpRequest>& reqs, const Completion& done) const;

    // Clears the shared cookie store.
    void clear_cookies() const;

    const std::string& user_agent() const;

  private:
    struct Shared;
    struct Prepared;
    Result<std::unique_ptr<Prepared>> prepare(const HttpRequest& req) const;
    static Result<HttpResponse> finish(Prepared& p, int curl_code);
    std::shared_ptr<Shared> shared_;  // copies share cookies and connections
};

}  // namespace veltrin
