#pragma once
// The one road for every outside call: libcurl with cookies kept per origin, reused connections,
// time-outs, body caps, manual redirects and cancellation.
#include <atomic>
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

// Bytes that several requests may receive together (the answers of one search). A request that
// finds it spent stops where it is and answers what it read so far, marked cut.
class ByteBudget {
  public:
    explicit ByteBudget(std::size_t bytes) : left_(bytes) {}
    // Takes up to n bytes; returns how many were granted.
    std::size_t take(std::size_t n);
    std::size_t left() const { return left_.load(); }

  private:
    std::atomic<std::size_t> left_;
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
    // An answer outside 2xx is read this far and the rest left unread: its body only ever
    // serves an error text, so a huge error page neither fills the memory nor fails the call.
    std::size_t max_error_body = 16u << 10;
    CancelToken cancel;  // aborts the transfer in flight when cancelled or past its deadline
    std::shared_ptr<ByteBudget> budget;  // shared with other requests; none: max_body alone
    // Streaming: called on the sending thread with each piece of a 2xx body as it arrives (the
    // body is still kept whole, within max_body), and with an empty piece at least every 50 ms
    // while the transfer is quiet, so that a reader can pass on what it held back.
    std::function<void(std::string_view)> on_data;

    // On: cookies of this request's own origin (scheme, host and port) are sent, and those the
    // answer sets are kept for that origin alone. Off: no cookie is sent or kept.
    bool origin_cookies = false;

    // Return: a redirect is the answer (see HttpResponse::location). SameHost: redirects are
    // followed while they stay on the host that answered (same scheme and port, or http raised to
    // https); one to anywhere else fails before anything is sent there. 307 and 308 keep the
    // method and body; 301 and 302 turn a POST into a GET, 303 anything but GET and HEAD.
    enum class Redirects { Return, SameHost };
    Redirects redirects = Redirects::Return;
};

// How many redirects a request follows before it fails.
inline constexpr int kMaxApiRedirects = 5;

struct HttpResponse {
    long status = 0;
    std::string body;      // outside 2xx, at most the request's max_error_body bytes
    KeyValues headers;     // lower-cased names
    std::string location;  // the Location header of a redirect, resolved against the request URL
    std::string url;       // the address that answered
    bool cut = false;      // the body stopped where the request's budget ran out

    bool ok() const { return status >= 200 && status <= 299; }
    bool is_redirect() const { return status >= 300 && status <= 399 && !location.empty(); }
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
  public:
    HttpClient();  // user agent "veltrin/0.2.0", 60 s default time-out
    HttpClient(std::string user_agent, Millis default_timeout);

    // Sends one request; redirects are followed as the request's `redirects` says.
    // A transport failure is AppError::Http; any HTTP status is a successful Result.
    Result<HttpResponse> send(const HttpRequest& req) const;

    // Sends every request at once from the calling thread: one event loop drives all transfers,
    // so a hundred requests cost no hundred threads. Connections are kept for later requests in
    // caches that one thread uses at a time (libcurl shares no connection cache between threads
    // running at once). done(i, result) runs on the calling thread
    // as reqs[i] finishes (in the order they finish); each request keeps its own time-out, body
    // cap and cancel token. Returns when all are done.
    using Completion = std::function<void(std::size_t, Result<HttpResponse>)>;
    void send_all(const std::vector<HttpRequest>& reqs, const Completion& done) const;

    // Forgets every kept cookie.
    void clear_cookies() const;

    const std::string& user_agent() const;

  private:
    struct Shared;
    struct Prepared;
    Result<std::unique_ptr<Prepared>> prepare(const HttpRequest& req) const;
    static Result<HttpResponse> finish(Prepared& p, int curl_code);
    // send_all over requests given by address.
    void run(const std::vector<const HttpRequest*>& reqs, const Completion& done) const;
    std::shared_ptr<Shared> shared_;  // copies share cookies and connections
};

}  // namespace veltrin
