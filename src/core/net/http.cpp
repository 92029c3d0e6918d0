/*
 * Sends HTTP requests through libcurl, alone or as a batch driven together on one multi handle.
 * prepare turns an HttpRequest into an easy handle whose Transfer record the write, header and
 * progress callbacks fill; finish turns a done handle into an HttpResponse or an error. run drives
 * the batch, follows same-host redirects by swapping in a new handle in the same slot, and ends
 * cancelled requests. The state in Shared, held through a shared pointer, is the user agent, the
 * default time-out, DNS and TLS session data, per-origin cookie jars and a pool of idle multi
 * handles whose connections are reused.
 */
#include "core/net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "core/base/text.h"

namespace veltrin {

namespace {

// Runs curl_global_init once, on the first call of ensure_curl_global, through a function-local
// static whose initialization C++ makes thread-safe.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
void ensure_curl_global() {
    static CurlGlobal g;
}

// Per-transfer state the callbacks read and write through curl's user pointer; it lives inside a
// heap-allocated Prepared, so its address stays fixed while curl holds it.
struct Transfer {
    std::string body;
    KeyValues headers;
    long status = 0;  // of the status line last read
    // Caps on the kept body: max_body applies to 2xx answers, max_error_body to every other
    // status.
    std::size_t max_body = 0;
    std::size_t max_error_body = 0;
    // too_large makes the request fail; error_read and cut end the transfer early, yet finish
    // still returns the body read so far.
    bool too_large = false;
    bool error_read = false;  // an answer outside 2xx was read as far as it is kept
    ByteBudget* budget = nullptr;
    bool cut = false;
    const CancelToken* cancel = nullptr;
    bool cancelled = false;
    const std::function<void(std::string_view)>* on_data = nullptr;
};

// Appends a received chunk; returning anything but len makes curl stop with a write error, which
// finish tells apart by the flags set here.
size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // Example: max_error_body 1000, 900 bytes kept, a 300-byte chunk of a 404 keeps 100 more bytes
    // and stops.
    if ((t->status < 200 || t->status > 299) && t->body.size() + len > t->max_error_body) {
        t->body.append(data, t->max_error_body - std::min(t->body.size(), t->max_error_body));
        t->error_read = true;
        return 0;  // ends the transfer; the start of the body stands
    }
    // A 2xx body over max_body is dropped as a failure rather than kept truncated.
    if (t->body.size() + len > t->max_body) {
        t->too_large = true;
        return 0;  // aborts the transfer
    }
    // The budget may be shared by several transfers; with 500 bytes left and an 800-byte chunk,
    // take grants 500, those are kept and the transfer stops with cut set.
    if (t->budget) {
        std::size_t granted = t->budget->take(len);
        if (granted < len) {
            t->body.append(data, granted);
            t->cut = true;
            return 0;  // ends the transfer; the part read stands
        }
    }
    t->body.append(data, len);
    // on_data sees only 2xx chunks, after they were kept; a null pointer or an empty function
    // skips it.
    if (t->on_data && *t->on_data && t->status >= 200 && t->status <= 299)
        (*t->on_data)(std::string_view(data, len));
    return len;
}

// Collects the headers of the latest response only, names lower-cased so HttpResponse::header can
// match them case-insensitively.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        t->headers.clear();  // a new response (after 100-continue)
        t->status = 0;
        // Reads up to three digits after the first space: "HTTP/1.1 200 OK" and "HTTP/2 301" give
        // 200 and 301; a line without digits leaves 0.
        if (auto sp = line.find(' '); sp != std::string_view::npos)
            for (auto i = sp + 1;
                 i < line.size() && i <= sp + 3 && line[i] >= '0' && line[i] <= '9'; ++i)
                t->status = t->status * 10 + (line[i] - '0');
        return len;
    }
    // Lines without a colon, such as the blank line ending the block, are skipped; the value loses
    // leading blanks and trailing CR, LF and spaces.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        t->headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
    }
    return len;
}

// Called by curl while the transfer runs; returning 1 aborts it with CURLE_ABORTED_BY_CALLBACK,
// which finish reports as cancelled or timed out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel && t->cancel->cancelled()) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

// Joins URL-encoded key=value pairs with '&' in list order; duplicate keys stay, and an empty list
// gives an empty string.
std::string build_query(const KeyValues& kv) {
    std::string out;
    for (const auto& [k, v] : kv) {
        if (!out.empty()) out += '&';
        out += url_encode(k);
        out += '=';
        out += url_encode(v);
    }
    return out;
}

}  // namespace

// A libcurl share object with its locks. libcurl calls the lock functions from whichever thread
// runs a transfer, so the data it holds (cookies, DNS answers, TLS sessions) may serve transfers
// on several threads at once.
class ShareHandle {
  public:
    // If curl_share_init fails, the handle stays empty and get() returns null. The lock callbacks
    // receive this object as user data, so it is neither copied nor moved.
    explicit ShareHandle(std::initializer_list<curl_lock_data> kinds) : share_(curl_share_init()) {
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ShareHandle::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ShareHandle::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        for (auto k : kinds) curl_share_setopt(share_, CURLSHOPT_SHARE, k);
    }
    ~ShareHandle() {
        if (share_) curl_share_cleanup(share_);
    }
    ShareHandle(const ShareHandle&) = delete;
    ShareHandle& operator=(const ShareHandle&) = delete;
    CURLSH* get() const { return share_; }

  private:
    // One mutex per kind of shared data, indexed by curl_lock_data; shared and exclusive access
    // both take it exclusively.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ShareHandle*>(user)->locks_[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<ShareHandle*>(user)->locks_[static_cast<size_t>(data)].unlock();
    }
    CURLSH* share_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct HttpClient::Shared {
    // At most this many connection caches wait for reuse; more threads at once get fresh ones.
    static constexpr std::size_t kIdleCaches = 8;

    // Declared before common so curl's global setup runs before any share handle is built, as
    // members initialize in declaration order.
    bool curl_ready = (ensure_curl_global(), true);  // before any handle is made
    std::string user_agent;
    Millis default_timeout;
    ShareHandle common{CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION};

    // One cookie store per origin ("scheme://host:port"), so a cookie never reaches another
    // server, not even one on the same host at another port (libcurl's own matching ignores
    // ports). Made on first use; few services use cookies at all.
    std::mutex jars_mu;
    // Keyed by origin_of; clear_cookies empties the jars' cookies but keeps the entries.
    std::map<std::string, std::unique_ptr<ShareHandle>> jars;

    // Kept connections live in multi handles, each driven by one thread at a time: a request takes
    // one for its transfers and gives it back, with the connections it opened, when done.
    std::mutex caches_mu;
    std::vector<CURLM*> idle_caches;

    Shared(std::string ua, Millis timeout) : user_agent(std::move(ua)), default_timeout(timeout) {}
    ~Shared() {
        for (CURLM* m : idle_caches) curl_multi_cleanup(m);
    }

    // operator[] inserts an empty slot for a new origin, filled under the same lock, so two
    // threads asking at once get the same jar; each jar keeps its own DNS and TLS session data,
    // apart from common.
    CURLSH* jar_for(const std::string& origin) {
        std::lock_guard lk(jars_mu);
        auto& jar = jars[origin];
        if (!jar)
            jar = std::make_unique<ShareHandle>(std::initializer_list<curl_lock_data>{
                CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION});
        return jar->get();
    }

    // Reuses the most recently returned idle multi handle or makes a new one; the result is null
    // if curl_multi_init fails, which run treats as a failed start.
    CURLM* take_cache() {
        {
            std::lock_guard lk(caches_mu);
            if (!idle_caches.empty()) {
                CURLM* m = idle_caches.back();
                idle_caches.pop_back();
                return m;
            }
        }
        return curl_multi_init();
    }
    // Keeps at most kIdleCaches handles; one more is cleaned up, closing its connections, after
    // the lock is released.
    void give_back(CURLM* m) {
        if (!m) return;
        {
            std::lock_guard lk(caches_mu);
            if (idle_caches.size() < kIdleCaches) {
                idle_caches.push_back(m);
                return;
            }
        }
        curl_multi_cleanup(m);
    }
};

namespace {

std::string origin_of(const Url& u) {
    if (u.host.find(':') != std::string::npos)
        return fmt::format("{}://[{}]:{}", u.scheme, u.host, u.port);
    return fmt::format("{}://{}:{}", u.scheme, u.host, u.port);
}

// The request that follows a redirect answer `res` to `req`, or why it is refused. Only the
// host that answered may be asked again: same scheme and port, or http raised to https.
Result<HttpRequest> next_hop(const HttpRequest& req, const HttpResponse& res, int followed,
                             Millis time_left) {
    // Unparsable locations, other schemes and empty hosts are refused; the message names the
    // origin redirected from, or the raw URL when even that cannot be parsed.
    auto from = parse_url(res.url);
    auto to = parse_url(res.location);
    if (!from || !to || (to->scheme != "http" && to->scheme != "https") || to->host.empty())
        return fail(AppError::http(fmt::format(
            "{} redirected to an address that cannot be fetched; only http and https redirects "
            "on the same host are followed",
            from ? origin_of(*from) : res.url)));
    bool same_host = to->host == from->host;
    bool same_origin = same_host && to->scheme == from->scheme && to->port == from->port;
    bool upgrade = same_host && from->scheme == "http" && to->scheme == "https";
    if (!same_origin && !upgrade) {
        if (same_host && from->scheme == "https" && to->scheme == "http")
            return fail(AppError::http(
                fmt::format("{} redirected from https to plain http ({}); the redirect was refused",
                            origin_of(*from), origin_of(*to))));
        return fail(AppError::http(fmt::format(
            "{} redirected to another server ({}); the redirect was refused and nothing was sent "
            "there — set the address the service really answers on",
            origin_of(*from), origin_of(*to))));
    }
    // followed counts the hops already taken, so with kMaxApiRedirects hops behind it the next
    // redirect fails, after the origin checks passed.
    if (followed >= kMaxApiRedirects)
        return fail(
            AppError::http(fmt::format("too many redirects (more than {})", kMaxApiRedirects)));

    HttpRequest next = req;
    next.url = res.location;
    next.query.clear();  // already part of the address the server answered on
    // At least 1 ms: a zero time-out would make prepare fall back to the default time-out instead
    // of ending almost at once.
    next.timeout = std::max(time_left, Millis{1});
    // 303 turns every method but GET and HEAD into a body-less GET; 301 and 302 do so for POST
    // only; 307 and 308 keep method and body.
    bool to_get = (res.status == 303 && req.method != "GET" && req.method != "HEAD") ||
                  ((res.status == 301 || res.status == 302) && req.method == "POST");
    if (to_get) {
        next.method = "GET";
        next.body.reset();
        next.content_type.clear();
        next.form.clear();
        next.multipart.clear();
    }
    return next;
}

// Only requests set to Redirects::SameHost follow; any other status comes back to the caller
// unchanged.
bool followable(const HttpRequest& req, const HttpResponse& res) {
    if (req.redirects != HttpRequest::Redirects::SameHost || !res.is_redirect()) return false;
    switch (res.status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The default client: a user agent built from the version and a 60-second default time-out.
HttpClient::HttpClient() : HttpClient("veltrin/" VELTRIN_VERSION, Millis{60'000}) {}

HttpClient::HttpClient(std::string user_agent, Millis default_timeout)
    : shared_(std::make_shared<Shared>(std::move(user_agent), default_timeout)) {}

// Retries the compare-exchange until it subtracts the granted part from the value it read;
// compare_exchange_weak refreshes left on failure. It never grants more than remains, so left_
// cannot wrap below zero.
std::size_t ByteBudget::take(std::size_t n) {
    std::size_t left = left_.load();
    std::size_t granted = 0;
    do {
        granted = std::min(left, n);
    } while (!left_.compare_exchange_weak(left, left - granted));
    return granted;
}

const std::string& HttpClient::user_agent() const {
    return shared_->user_agent;
}

// Empties every origin's jar through a throw-away easy handle attached to it, as COOKIELIST "ALL"
// erases all cookies of the share; holding jars_mu keeps new jars from appearing meanwhile.
void HttpClient::clear_cookies() const {
    std::lock_guard lk(shared_->jars_mu);
    for (const auto& [origin, jar] : shared_->jars) {
        CURL* h = curl_easy_init();
        if (!h) return;
        curl_easy_setopt(h, CURLOPT_SHARE, jar->get());
        curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL");
        curl_easy_cleanup(h);
    }
}

// A linear scan: the first header with that name wins, and case is ignored because stored names
// are lower-case.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    auto key = ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

// One transfer set up and ready to run, alone or beside others.
struct HttpClient::Prepared {
    const HttpRequest* req = nullptr;
    // Own the easy handle, header list and MIME body, each freed with its curl function when the
    // Prepared is dropped.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle{nullptr, &curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr,
                                                                        &curl_slist_free_all};
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime{nullptr, &curl_mime_free};
    std::size_t index = 0;  // in the caller's list
    std::string url;
    // Keeps the form text alive for the transfer, since CURLOPT_POSTFIELDS does not copy its data;
    // a raw body is likewise read straight from req, which must outlive the transfer.
    std::string form_body;
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Millis timeout{0};
};

// Checks the address and cancellation, then builds the easy handle with every option; the Prepared
// sits on the heap because curl holds pointers into it (errbuf, t, and itself as private data).
Result<std::unique_ptr<HttpClient::Prepared>> HttpClient::prepare(const HttpRequest& req) const {
    auto parts = parse_url(req.url);
    if (!parts) return fail(AppError::http(fmt::format("invalid address: {}", req.url)));
    if (parts->scheme != "http" && parts->scheme != "https")
        return fail(
            AppError::http(fmt::format("unsupported address scheme \"{}\"", parts->scheme)));
    if (req.cancel.cancelled())
        return fail(
            AppError::http(req.cancel.expired() ? "operation timed out" : "request cancelled"));

    auto p = std::make_unique<Prepared>();
    p->req = &req;
    p->url = req.url;
    if (!req.query.empty()) {
        p->url += p->url.find('?') == std::string::npos ? '?' : '&';
        p->url += build_query(req.query);
    }

    p->handle.reset(curl_easy_init());
    if (!p->handle) return fail(AppError::http("could not create a transfer"));
    CURL* c = p->handle.get();

    p->t.max_body = req.max_body;
    p->t.max_error_body = req.max_error_body;
    p->t.cancel = &req.cancel;
    p->t.budget = req.budget.get();
    p->t.on_data = &req.on_data;

    // A positive request time-out wins over the default, then the cancel token's remaining time
    // caps it: a default of 60000 ms with 2500 ms left gives 2500.
    Millis timeout = req.timeout.count() > 0 ? req.timeout : shared_->default_timeout;
    if (auto left = req.cancel.remaining()) timeout = std::min(timeout, std::max(*left, Millis{1}));
    p->timeout = timeout;

    curl_easy_setopt(c, CURLOPT_URL, p->url.c_str());
    // origin_cookies gives the request its origin's jar, which also shares DNS and TLS data;
    // otherwise it uses common, which holds no cookies.
    if (req.origin_cookies) {
        CURLSH* jar = shared_->jar_for(origin_of(*parts));
        curl_easy_setopt(c, CURLOPT_SHARE, jar);
        curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on
    } else {
        curl_easy_setopt(c, CURLOPT_SHARE, shared_->common.get());
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT, shared_->user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // curl never follows redirects itself; run does, through next_hop, so every hop passes the
    // origin checks.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An empty string asks for every encoding curl supports and has curl decode the answer.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, p->errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &p->t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &p->t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &p->t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // Lets run map a finished easy handle back to its Prepared and slot.
    curl_easy_setopt(c, CURLOPT_PRIVATE, p.get());

    curl_slist* hdrs = nullptr;
    for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    // No "Expect: 100-continue" pause on larger bodies.
    hdrs = curl_slist_append(hdrs, "Expect:");

    // Body precedence is multipart, then form, then raw body; the later ones are ignored when an
    // earlier one is set. A part gets a content type only together with a filename.
    if (!req.multipart.empty()) {
        curl_mime* mime = curl_mime_init(c);
        p->mime.reset(mime);
        for (const auto& part_in : req.multipart) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, part_in.name.c_str());
            curl_mime_data(part, part_in.value.data(), part_in.value.size());
            if (part_in.filename) {
                curl_mime_filename(part, part_in.filename->c_str());
                if (!part_in.content_type.empty())
                    curl_mime_type(part, part_in.content_type.c_str());
            }
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    } else if (!req.form.empty()) {
        p->form_body = build_query(req.form);
        hdrs = curl_slist_append(hdrs, "Content-Type: application/x-www-form-urlencoded");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(p->form_body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, p->form_body.c_str());
    } else if (req.body) {
        if (!req.content_type.empty())
            hdrs = curl_slist_append(hdrs, ("Content-Type: " + req.content_type).c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->c_str());
    }
    p->headers.reset(hdrs);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

    if (req.method == "GET") {
        // A GET with a body keeps the body set above and only renames the verb; HEAD asks for
        // headers only.
        if (req.body || !req.form.empty() || !req.multipart.empty())
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
        else
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        // A POST with nothing to send still posts an empty body of size 0.
        if (!req.body && req.form.empty() && req.multipart.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        }
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    return p;
}

// code is the CURLcode of the finished transfer. cut and error_read also end with an error code
// but count as answers with the body read so far; too_large is tested first so its write error is
// not reported as a transport fault.
Result<HttpResponse> HttpClient::finish(Prepared& p, int code) {
    const HttpRequest& req = *p.req;
    const auto rc = static_cast<CURLcode>(code);
    if (rc != CURLE_OK && !p.t.cut && !p.t.error_read) {
        if (p.t.too_large)
            return fail(AppError::http(
                fmt::format("response body too large (over {} bytes)", req.max_body)));
        if (p.t.cancelled || rc == CURLE_ABORTED_BY_CALLBACK)
            return fail(
                AppError::http(req.cancel.expired() ? "operation timed out" : "request cancelled"));
        // curl's error buffer, when filled, is more specific than the generic text for the code; a
        // time-out names the limit that was used.
        std::string detail = p.errbuf[0] ? std::string(p.errbuf) : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT)
            detail = fmt::format("operation timed out after {} ms", p.timeout.count());
        return fail(AppError::http(detail));
    }

    CURL* c = p.handle.get();
    HttpResponse res;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
    char* eff = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
    // The effective URL is where curl ended up; a 3xx Location is resolved against it, so relative
    // redirects become absolute.
    res.url = eff ? eff : p.url;
    res.body = std::move(p.t.body);
    res.headers = std::move(p.t.headers);
    res.cut = p.t.cut;
    if (res.status >= 300 && res.status <= 399)
        if (auto loc = res.header("location")) res.location = resolve_url(res.url, *loc);
    return res;
}

// A one-request batch; out stays empty only if run never reports the request.
Result<HttpResponse> HttpClient::send(const HttpRequest& req) const {
    std::optional<Result<HttpResponse>> out;
    run({&req}, [&](std::size_t, Result<HttpResponse> r) { out = std::move(r); });
    if (!out) return fail(AppError::http("could not start a transfer"));
    return std::move(*out);
}

// Requests are passed by pointer, so reqs must stay unchanged until run returns; done gets each
// result with its index in reqs, as each one ends.
void HttpClient::send_all(const std::vector<HttpRequest>& reqs, const Completion& done) const {
    std::vector<const HttpRequest*> list;
    list.reserve(reqs.size());
    for (const auto& r : reqs) list.push_back(&r);
    run(list, done);
}

// Synchronous: returns once every request has been reported to done exactly once.
void HttpClient::run(const std::vector<const HttpRequest*>& reqs, const Completion& done) const {
    auto give_back = [this](CURLM* m) { shared_->give_back(m); };
    std::unique_ptr<CURLM, decltype(give_back)> multi(nullptr, give_back);
    // Indexed like reqs: running holds live transfers, empty once reported; hop keeps each
    // redirect's request alive because its Prepared points into it.
    std::vector<std::unique_ptr<Prepared>> running(reqs.size());
    // A request that follows redirects: the request of its current hop, the hops so far, and when
    // it started (its time-out covers every hop).
    std::vector<std::unique_ptr<HttpRequest>> hop(reqs.size());
    std::vector<int> followed(reqs.size(), 0);
    // All clocks start here and total is the first hop's time-out, so later hops share what
    // remains of it.
    std::vector<SteadyClock::time_point> started(reqs.size(), SteadyClock::now());
    std::vector<Millis> total(reqs.size());
    std::size_t left = 0;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        auto p = prepare(*reqs[i]);
        if (!p) {
            done(i, fail(std::move(p.error())));
            continue;
        }
        // The multi handle is taken only once a request is ready, so a batch whose requests all
        // fail takes none; the deleter hands it back to the pool when run returns.
        if (!multi) multi.reset(shared_->take_cache());
        if (!multi || curl_multi_add_handle(multi.get(), (*p)->handle.get()) != CURLM_OK) {
            done(i, fail(AppError::http("could not start a transfer")));
            continue;
        }
        (*p)->index = i;
        total[i] = (*p)->timeout;
        running[i] = std::move(*p);
        ++left;
    }
    auto index_of = [&](CURL* h) -> std::size_t {
        Prepared* p = nullptr;
        curl_easy_getinfo(h, CURLINFO_PRIVATE, &p);
        return p->index;
    };
    auto complete = [&](std::size_t i, Result<HttpResponse> r) {
        curl_multi_remove_handle(multi.get(), running[i]->handle.get());
        running[i].reset();
        --left;
        done(i, std::move(r));
    };
    auto stopped = [](const HttpRequest& r) {
        return fail(
            AppError::http(r.cancel.expired() ? "operation timed out" : "request cancelled"));
    };
    // Each round lets curl work, collects done transfers, ends cancelled ones, stops everything on
    // a multi error, ticks on_data, then waits.
    while (left > 0) {
        int active = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &active);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            std::size_t i = index_of(msg->easy_handle);
            auto r = finish(*running[i], msg->data.result);
            const HttpRequest& asked = *running[i]->req;
            // A followable redirect replaces the handle in the same slot without reporting
            // anything; left stays unchanged while the new hop runs.
            if (r && followable(asked, *r)) {
                Millis spent = std::chrono::duration_cast<Millis>(SteadyClock::now() - started[i]);
                auto next = next_hop(asked, *r, followed[i], total[i] - spent);
                if (!next) {
                    complete(i, fail(std::move(next.error())));
                    continue;
                }
                curl_multi_remove_handle(multi.get(), running[i]->handle.get());
                running[i].reset();
                hop[i] = std::make_unique<HttpRequest>(std::move(*next));
                ++followed[i];
                auto p = prepare(*hop[i]);
                // A hop that cannot start is reported here directly, because running[i] is already
                // cleared and complete would use it.
                if (!p || curl_multi_add_handle(multi.get(), (*p)->handle.get()) != CURLM_OK) {
                    --left;
                    done(i, p ? fail(AppError::http("could not start a transfer"))
                              : fail(std::move(p.error())));
                    continue;
                }
                (*p)->index = i;
                running[i] = std::move(*p);
                continue;
            }
            complete(i, std::move(r));
        }
        // A cancelled request ends at once, even while its connection is quiet.
        for (std::size_t i = 0; i < running.size(); ++i)
            if (running[i] && reqs[i]->cancel.cancelled()) complete(i, stopped(*reqs[i]));
        // A failing curl_multi_perform fails every request still running and ends the loop.
        if (mc != CURLM_OK) {
            for (std::size_t i = 0; i < running.size(); ++i)
                if (running[i]) complete(i, fail(AppError::http(curl_multi_strerror(mc))));
            break;
        }
        if (left == 0) break;
        // Each running on_data gets an empty chunk every round, including rounds without data.
        for (std::size_t i = 0; i < running.size(); ++i)
            if (running[i] && running[i]->req->on_data) running[i]->req->on_data({});
        // Wakes on socket activity or curl's own timers; the cap keeps cancellation prompt.
        curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
}

}  // namespace veltrin
