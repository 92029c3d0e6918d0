// Addresses: parts, origins, relative references and Host headers.
#include <gtest/gtest.h>

#include "core/net/url.h"

using namespace veltrin;

// Each case pairs an input with the Url parse_url must give, or nullopt when it must refuse. The
// table fixes these rules: scheme and host are lowercased, and IPv6 brackets are dropped. User
// info and the fragment are dropped. The port defaults by scheme (80 http, 443 https, 21 ftp, 0
// with no authority). An empty path becomes "/". Port 65535 is the largest kept, so 99999 fails.
TEST(Urls, Parts) {
    struct Case {
        const char* url;
        std::optional<Url> want;
    } cases[] = {
        {"http://127.0.0.1:9696/1/download?x=1", Url{"http", "127.0.0.1", 9696, "/1/download?x=1"}},
        {"HTTPS://Example.COM", Url{"https", "example.com", 443, "/"}},
        {"http://h", Url{"http", "h", 80, "/"}},
        {"http://h:/x", Url{"http", "h", 80, "/x"}},
        {"http://user:pw@h:81/x#frag", Url{"http", "h", 81, "/x"}},
        {"http://[::1]:9696/api", Url{"http", "::1", 9696, "/api"}},
        {"http://[FE80::A]/", Url{"http", "fe80::a", 80, "/"}},
        {"ftp://127.0.0.1/x.torrent", Url{"ftp", "127.0.0.1", 21, "/x.torrent"}},
        {"file:///etc/passwd", Url{"file", "", 0, "/etc/passwd"}},
        {"magnet:?xt=urn:btih:abc", Url{"magnet", "", 0, "?xt=urn:btih:abc"}},
        {"http://h:65535/", Url{"http", "h", 65535, "/"}},
        // Bad input
        {"http://h:99999/", std::nullopt},
        {"http://h:8o/", std::nullopt},
        {"http://", std::nullopt},
        {"http://h x/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"//h/x", std::nullopt},
        {"/relative/path", std::nullopt},
        {"not an address", std::nullopt},
        {"", std::nullopt},
        {"1http://h/", std::nullopt},
    };
    for (const auto& c : cases) {
        // Every case shares the same assertions, so the input is attached to each failure message
        // to tell them apart.
        SCOPED_TRACE(c.url);
        auto got = parse_url(c.url);
        // ASSERT rather than EXPECT because a case that parsed when it should have failed would
        // dereference the empty c.want below. A mismatch therefore ends the whole test at the
        // first such case, not just this loop pass.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        // A refused input has no fields to compare; the has_value check above already covered it.
        if (!got) continue;
        EXPECT_EQ(got->scheme, c.want->scheme);
        EXPECT_EQ(got->host, c.want->host);
        EXPECT_EQ(got->port, c.want->port);
        EXPECT_EQ(got->path_and_query, c.want->path_and_query);
    }
}

// is_fetchable accepts only http and https with a host, whatever the scheme's case. url_scheme
// returns the lowercased text before the colon and allows "+". It gives nullopt when that text
// holds a space or is empty.
TEST(Urls, FetchableAndScheme) {
    EXPECT_TRUE(is_fetchable("http://h/x"));
    EXPECT_TRUE(is_fetchable("HTTPS://h:8443/x"));
    for (const char* no : {"ftp://h/x", "file:///etc/passwd", "magnet:?xt=1", "http://", "http:x",
                           "javascript:alert(1)", "h:80"})
        EXPECT_FALSE(is_fetchable(no)) << no;
    EXPECT_EQ(url_scheme("MAGNET:?xt=1"), "magnet");
    EXPECT_EQ(url_scheme("svn+ssh://h"), "svn+ssh");
    EXPECT_EQ(url_scheme("no scheme"), std::nullopt);
    EXPECT_EQ(url_scheme(":x"), std::nullopt);
}

TEST(Urls, SameOrigin) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:9696/1/download?x", "http://127.0.0.1:9696", true},
        {"http://LOCALHOST/x", "http://localhost:80/", true},
        {"https://h/x", "https://h:443/y", true},
        {"https://h/x", "http://h/x", false},
        {"http://h:9697/x", "http://h:9696/x", false},
        {"http://h.evil/x", "http://h/x", false},
        {"http://user@h/x", "http://h/x", true},
        {"http://h@evil/x", "http://h/x", false},
        {"http://[::1]:9696/x", "http://[::1]:9696", true},
        {"http://[::1]:9696/x", "http://127.0.0.1:9696", false},
        {"magnet:?xt=1", "http://h", false},
        {"magnet:?xt=1", "magnet:?xt=1", false},
        {"not an address", "http://h", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// Worked case: base "/a/b?q" with "../c" drops the last segment and the query, giving "/c".
// "//other/x" keeps only the scheme, so port 1 is not carried over. An absolute reference comes
// back unchanged, and so does any reference when the base does not parse.
TEST(Urls, ResolveAndJoin) {
    struct Case {
        const char* base;
        const char* ref;
        const char* want;
    } cases[] = {
        {"http://h:1/a/b?q", "../c", "http://h:1/c"},
        {"http://h:1/a/b", "//other/x", "http://other/x"},
        {"http://h:1/a/b", "/root?x=1", "http://h:1/root?x=1"},
        {"http://h:1/a/b", "c", "http://h:1/a/c"},
        {"http://h:1/a/b", "?y=2", "http://h:1/a/b?y=2"},
        {"http://[::1]:9696/a", "/b", "http://[::1]:9696/b"},
        {"http://h/a", "magnet:?xt=urn:btih:ABC", "magnet:?xt=urn:btih:ABC"},
        {"http://h/a", "https://other/x", "https://other/x"},
        {"not a base", "/x", "/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.ref), c.want) << c.ref;
    // join_url collapses the base's trailing slashes against the path's leading one.
    EXPECT_EQ(join_url("http://h:9696///", "/api/v1/indexer"), "http://h:9696/api/v1/indexer");
    EXPECT_EQ(join_url("http://h:9696", "/x"), "http://h:9696/x");
    // Space, &, = and / are percent-encoded, and é is encoded byte by byte as its two UTF-8 bytes
    // (%C3%A9). ~ is left as is.
    EXPECT_EQ(url_encode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
}

TEST(Urls, HostHeaders) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, int>> want;
    } cases[] = {
        {"localhost", std::pair{"localhost", 80}},
        {"LocalHost:8080", std::pair{"localhost", 8080}},
        {"127.0.0.1:9", std::pair{"127.0.0.1", 9}},
        {"[::1]", std::pair{"::1", 80}},
        {"[::1]:7000", std::pair{"::1", 7000}},
        {"", std::nullopt},
        {":80", std::nullopt},
        {"h:99999", std::nullopt},
        {"h:x", std::nullopt},
        {"[::1", std::nullopt},
        {"evil@127.0.0.1", std::nullopt},
        {"127.0.0.1/x", std::nullopt},
        {"h h", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 80 is the port used when the text names none, as "localhost" and "[::1]" show. Hosts
        // come back lowercased and without brackets. User info, a path, a space, an empty host or
        // a bad port make the result nullopt.
        auto got = parse_host_port(c.text, 80);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(std::pair(got->host, got->port), *c.want);
        }
    }
}
