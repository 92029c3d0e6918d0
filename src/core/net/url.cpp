/*
 * Reads addresses with libcurl's URL API, one CURLU handle per call freed by its unique_ptr, and
 * derives from it the Url parts, origin comparison, reference resolution and Host header reading.
 * The scheme is checked by hand first, so an address without "//" after it never reaches libcurl;
 * query encoding and joining are plain string work.
 */
#include "core/net/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "core/base/text.h"

namespace veltrin {

namespace {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Handle handle() {
    return Handle(curl_url(), &curl_url_cleanup);
}

// nullopt when libcurl has no such part or fails; the string it hands back is copied and freed
// here.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// "[::1]" becomes "::1"; any host is lower-cased.
std::string unbracketed(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return ascii_lower(host);
}

}  // namespace

// The first character must be a letter and the rest up to the colon letters, digits, '+', '-' or
// '.': "magnet:?xt" gives "magnet", while "1a:b" and ":b" give nullopt.
std::optional<std::string> url_scheme(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (char c : text.substr(1, colon - 1))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    return ascii_lower(text.substr(0, colon));
}

std::optional<Url> parse_url(std::string_view url) {
    auto scheme = url_scheme(url);
    if (!scheme) return std::nullopt;
    auto rest = url.substr(scheme->size() + 1);
    if (!rest.starts_with("//")) return Url{*scheme, {}, 0, std::string(rest)};

    auto u = handle();
    if (!u) return std::nullopt;
    std::string text(url);
    // CURLU_NON_SUPPORT_SCHEME lets libcurl read schemes it has no handler for.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Url out;
    out.scheme = *scheme;
    out.host = unbracketed(part(u.get(), CURLUPART_HOST).value_or(""));
    // With CURLU_DEFAULT_PORT a missing port becomes the scheme's default; when libcurl knows none
    // the part is absent and the port stays 0. A fragment is never copied.
    auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    out.port = port ? std::stoi(*port) : 0;
    out.path_and_query = part(u.get(), CURLUPART_PATH).value_or("/");
    if (auto query = part(u.get(), CURLUPART_QUERY)) out.path_and_query += "?" + *query;
    return out;
}

bool is_fetchable(std::string_view url) {
    auto u = parse_url(url);
    return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

bool same_origin(std::string_view a, std::string_view b) {
    auto pa = parse_url(a), pb = parse_url(b);
    return pa && pb && !pa->host.empty() && pa->scheme == pb->scheme && pa->host == pb->host &&
           pa->port == pb->port;
}

std::string resolve_url(std::string_view base, std::string_view ref) {
    std::string out(ref);
    if (url_scheme(ref)) return out;
    auto u = handle();
    if (!u) return out;
    std::string b(base);
    if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, out.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return out;
    return part(u.get(), CURLUPART_URL).value_or(out);
}

// Every trailing slash of base goes, and path is added as given, so it must bring its own leading
// slash.
std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string r(base);
    r += path;
    return r;
}

// Letters, digits and "-_.~" stay; every other byte becomes %XX in upper-case hex: "a b/é" gives
// "a%20b%2F%C3%A9".
std::string url_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<HostPort> parse_host_port(std::string_view text, int default_port) {
    // Only a host and a port: anything that would make it an address of its own is refused.
    if (text.empty() || text.find_first_of("/?#@\\%") != std::string_view::npos)
        return std::nullopt;
    for (char c : text)
        if (std::isspace(static_cast<unsigned char>(c)) ||
            std::iscntrl(static_cast<unsigned char>(c)))
            return std::nullopt;
    auto u = handle();
    if (!u) return std::nullopt;
    // The text is wrapped into a whole address so libcurl's host and port rules apply:
    // "[::1]:8080" gives host "::1" and port 8080, "Host" gives "host" and default_port.
    std::string whole = "http://" + std::string(text) + "/";
    if (curl_url_set(u.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK) return std::nullopt;
    HostPort out;
    out.host = unbracketed(part(u.get(), CURLUPART_HOST).value_or(""));
    if (out.host.empty()) return std::nullopt;
    auto port = part(u.get(), CURLUPART_PORT);
    out.port = port ? std::stoi(*port) : default_port;
    return out;
}

}  // namespace veltrin
