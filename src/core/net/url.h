#pragma once
// Addresses, read by libcurl's URL parser: parts, origins, relative references, query encoding.
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

struct Url {
    std::string scheme;          // lower-cased
    std::string host;            // lower-cased, an IPv6 address without brackets; may be empty
    int port = 0;                // explicit, else the scheme's default (0 when it has none)
    std::string path_and_query;  // "/" at least; for "magnet:?xt=..." everything after the colon
};

// Reads an absolute address; nullopt when it is not one. An address without "//" after its
// scheme (magnet:, mailto:) gives the scheme and the rest, unchecked.
std::optional<Url> parse_url(std::string_view url);

// The lower-cased scheme when the text starts with one ("magnet" for "MAGNET:?xt=...").
std::optional<std::string> url_scheme(std::string_view text);

// An http or https address with a host: one that may be fetched.
bool is_fetchable(std::string_view url);

// True when both addresses have the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// Resolves a possibly relative reference against a base address. A reference with a scheme of
// its own comes back as it is; so does one that cannot be resolved.
std::string resolve_url(std::string_view base, std::string_view ref);

// "http://host:port/" + "/api/x" -> "http://host:port/api/x" (trailing "/" of the base removed).
std::string join_url(std::string_view base, std::string_view path);

// Percent-encodes a query or form component.
std::string url_encode(std::string_view s);

struct HostPort {
    std::string host;  // lower-cased, an IPv6 address without brackets
    int port = 0;
};
// A Host header: "host", "host:port", "[v6]" or "[v6]:port"; default_port when it names none.
std::optional<HostPort> parse_host_port(std::string_view text, int default_port);

}  // namespace veltrin
