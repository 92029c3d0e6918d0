// send_release and the `grab` command over loopback: download addresses (keys, redirects,
// magnet links, pages that are not torrents, other schemes) and what reaches qBittorrent.
#include <gtest/gtest.h>

#include "core/downloads/downloads.h"
#include "core/downloads/grab.h"
#include "core/downloads/qbit.h"
#include "core/kernel/commands.h"
#include "fakes/fake_downloads.h"
#include "fakes/fake_qbit.h"
#include "support/app_fixture.h"
#include "support/qbit_fixture.h"

using namespace veltrin;
using namespace veltrin::test;

namespace {

// The Prowlarr key the fixture configures; the Prowlarr fake records which key each hit carried,
// so tests can check where it was sent.
const std::string kKey = "key-0123456789";
// A magnet link that needs no fetch; tests compare add parts and redirect targets against it
// character for character.
const std::string kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Show";

// Each test gets a fresh fake qBittorrent, two download hosts on separate loopback ports (so
// separate origins), and an app built over its own temporary data directory.
class Grab : public ::testing::Test {
  protected:
    FakeQbit qbit;
    FakeDownloads prowlarr;   // Prowlarr's download proxy
    FakeDownloads elsewhere;  // some other host an indexer points to
    TempDir dir;
    // Built in SetUp from config(); tests change it later only through reconfigure.
    std::unique_ptr<AppState> app;

    void SetUp() override {
        // A fatal failure here stops the test before its body runs, so test bodies may assume app
        // is set.
        app = make_app(dir.path(), config());
        ASSERT_TRUE(app);
    }

    // prowlarrUrl gets a trailing slash, yet the key tests show hits on prowlarr.url(...) still
    // count as Prowlarr's origin. qbitCategory keeps its default, which the add requests show as
    // "veltrin".
    Config config() const {
        Config c;
        c.qbitUrl = qbit.url();
        c.qbitUsername = "admin";
        c.qbitPassword = "secret";
        c.prowlarrUrl = prowlarr.url() + "/";
        c.prowlarrApiKey = kKey;
        c.savePathTv = "/media/tv";
        c.savePathMovies = "/media/movies";
        return c;
    }

    // Starts from the app's current config, not config(), so earlier reconfigure calls in the same
    // test stay in effect.
    void reconfigure(const std::function<void(Config&)>& change) {
        auto c = app->config();
        change(c);
        ASSERT_TRUE(app->set_config(c));
    }

    // Builds the release from title, magnet and download, with the fourth field left empty, and
    // sends it through the same path the grab command uses.
    Result<GrabResult> grab(std::optional<std::string> magnet, std::optional<std::string> download,
                            std::string title = "Show.Name.S01E05.720p") {
        return send_release({title, std::move(magnet), std::move(download), std::nullopt}, *app);
    }

    // The parts of the last add request as name=value (files as "<file name>").
    std::vector<std::string> last_add() const {
        // Only the last add matters; the list keeps qBittorrent's part order so tests can compare
        // whole sequences. File parts show their file name, which keeps torrent bytes out of the
        // comparison.
        auto adds = qbit.requests_to("/api/v2/torrents/add");
        std::vector<std::string> out;
        if (adds.empty()) return out;
        for (const auto& p : adds.back().parts)
            out.push_back(p.name + "=" + (p.filename.empty() ? p.value : "<" + p.filename + ">"));
        return out;
    }
    // Needs at least one earlier add, because it reads adds.back(). Returns the first part with
    // that name, or "<missing>" so tests can assert that a part was not sent.
    std::string last_add_part(const std::string& name) const {
        auto adds = qbit.requests_to("/api/v2/torrents/add");
        for (const auto& p : adds.back().parts)
            if (p.name == name) return p.value;
        return "<missing>";
    }
};

// With both sources present, only the magnet link is used; the download address must see no
// request at all.
TEST_F(Grab, MagnetLinkIsPreferredAndTheDownloadAddressNeverFetched) {
    prowlarr.on("/1/download", {200, "d4:infodee"});
    auto r = grab(kMagnet, prowlarr.url("/1/download"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->detail, "Sent to qBittorrent: Show.Name.S01E05.720p");
    EXPECT_TRUE(prowlarr.hits().empty());
    EXPECT_EQ(last_add(), (std::vector<std::string>{"urls=" + kMagnet, "category=veltrin",
                                                    "paused=false", "stopped=false"}));
    // The category was created first (with an empty save path); then the add.
    std::vector<FakeQbitRequest> cats;
    // Only createCategory requests answered 200 are counted, and exactly one of them must be the
    // category with an empty savePath.
    for (const auto& c : qbit.requests_to("/api/v2/torrents/createCategory"))
        if (c.status == 200) cats.push_back(c);
    ASSERT_EQ(cats.size(), 1u);
    EXPECT_EQ(cats[0].form, (std::vector<std::pair<std::string, std::string>>{
                                {"category", "veltrin"}, {"savePath", ""}}));
}

// An empty string counts as no source, for the magnet and the download alike; none of the three
// cases may reach the add.
TEST_F(Grab, NoUsableSource) {
    for (auto [magnet, download] :
         std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"", std::nullopt}, {std::nullopt, std::nullopt}, {"", ""}}) {
        auto r = grab(magnet, download);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "this release has no usable magnet link or download URL");
    }
    EXPECT_TRUE(qbit.requests_to("/api/v2/torrents/add").empty());
}

// The torrent's file name comes from the title with unsafe characters replaced: "Show:
// Name/Part*1" becomes "Show_ Name_Part_1.torrent" (':', '/' and '*' each turn into '_', and the
// space stays). The fake answers only when the request carries kKey.
TEST_F(Grab, TorrentFileFromProwlarrWithTheKey) {
    auto file = make_torrent("Show.Name.S01E05.mkv", "content");
    prowlarr.on("/1/download", {200, file.bytes, "application/x-bittorrent", "", kKey});
    auto r =
        grab(std::nullopt, prowlarr.url("/1/download?link=abc&file=Show"), "Show: Name/Part*1");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(prowlarr.hits().size(), 1u);
    EXPECT_EQ(prowlarr.hits()[0].api_key, kKey);
    EXPECT_EQ(last_add(),
              (std::vector<std::string>{"torrents=<Show_ Name_Part_1.torrent>", "category=veltrin",
                                        "paused=false", "stopped=false"}));
    // The fetched bytes are passed to qBittorrent unchanged.
    EXPECT_EQ(last_add_part("torrents"), file.bytes);
}

// The key goes only to Prowlarr's own origin. Once a redirect chain leaves that origin, the key
// stays off for the rest of the chain, even after it comes back.
TEST_F(Grab, ApiKeyNeverReachesAnotherHost) {
    auto file = make_torrent("x", "y");
    elsewhere.on("/t.torrent", {200, file.bytes});
    // Directly, through a redirect from Prowlarr, and back to Prowlarr after leaving it.
    prowlarr.on("/1/download", {302, "", "text/plain", elsewhere.url("/t.torrent")});
    // The third chain: /leave to elsewhere /bounce, then back to prowlarr /back. It makes one hit
    // on each host, on top of the first two grabs.
    prowlarr.on("/leave", {302, "", "text/plain", elsewhere.url("/bounce")});
    elsewhere.on("/bounce", {302, "", "text/plain", prowlarr.url("/back")});
    prowlarr.on("/back", {200, file.bytes});

    ASSERT_TRUE(grab(std::nullopt, elsewhere.url("/t.torrent")));
    ASSERT_TRUE(grab(std::nullopt, prowlarr.url("/1/download")));
    ASSERT_TRUE(grab(std::nullopt, prowlarr.url("/leave")));
    // Same host, other port: another origin.
    ASSERT_EQ(elsewhere.hits().size(), 3u);
    for (const auto& h : elsewhere.hits()) EXPECT_EQ(h.api_key, std::nullopt) << h.path;
    auto hits = prowlarr.hits();
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].api_key, kKey);
    EXPECT_EQ(hits[1].api_key, kKey);
    EXPECT_EQ(hits[2].path, "/back");
    EXPECT_EQ(hits[2].api_key, std::nullopt);  // dropped for good once it left
}

// A Location header holding a magnet link ends the fetch, and that link is added as urls.
TEST_F(Grab, RedirectToAMagnetLinkAddsThatLink) {
    prowlarr.on("/1/download", {301, "", "text/plain", kMagnet});
    // Prowlarr rewrites magnet links to its download proxy as well.
    prowlarr.on("/2/download", {302, "", "text/plain", prowlarr.url("/1/download")});
    // In the second case an http address sits in the magnet field. It is fetched with the key like
    // a download address: /2/download redirects to /1/download, which redirects to the magnet.
    for (auto [magnet, download] :
         std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {std::nullopt, prowlarr.url("/1/download")},
             {prowlarr.url("/2/download"), std::nullopt}}) {
        auto r = grab(magnet, download);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(last_add_part("urls"), kMagnet);
    }
    for (const auto& h : prowlarr.hits()) EXPECT_EQ(h.api_key, kKey);
}

// Each answer from the download address maps either to the part the add starts with or to the
// exact error text.
TEST_F(Grab, DownloadAnswers) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><title>Login required</title></head></html>";
    // kMaxTorrentBytes + 1 bytes, one over the limit that the "too big" message names.
    std::string big = "d" + std::string(kMaxTorrentBytes, 'x');
    struct Case {
        std::string name;
        FakeDownloads::Answer answer;
        std::string result;  // "urls=..." / "torrents" on success, else the error text
    };
    // A text body is trimmed of its CRLF and taken as a magnet link, while a bare "magnet" is not.
    // The HTML preview is the first 40 bytes, with the newline and quotes escaped. A redirect with
    // no Location, a 404 and a wrong key all report the status and body. A bencoded dictionary
    // body counts as a torrent.
    std::vector<Case> cases = {
        {"magnet body", {200, kMagnet + "\r\n", "text/plain"}, "urls=" + kMagnet},
        {"html page",
         {200, html, "text/html"},
         "indexer returned something that is not a torrent file (" + std::to_string(html.size()) +
             " bytes, starts with \"<!DOCTYPE html>\\n<html lang=\\\"en\\\"><head><t\")"},
        {"empty body",
         {200, "", "text/plain"},
         "indexer returned something that is not a torrent file (0 bytes, starts with \"\")"},
        {"short magnet",
         {200, "magnet", "text/plain"},
         "indexer returned something that is not a torrent file (6 bytes, starts with \"magnet\")"},
        {"not found", {404, "Not Found"}, "Prowlarr rejected the request (404): Not Found"},
        {"wrong key",
         {200, "d4:infodee", "application/x-bittorrent", "", "another-key"},
         "Prowlarr rejected the request (401): Unauthorized"},
        {"redirect without location", {302, "moved"}, "Prowlarr rejected the request (302): moved"},
        {"too big", {200, big}, "network error: response body too large (over 20971520 bytes)"},
        {"redirect to a file",
         {302, "", "text/plain", "file:///etc/passwd"},
         "network error: refusing to fetch a \"file:\" address (only http and https download "
         "addresses)"},
        {"torrent", {200, "d8:announce0:4:infodee"}, "torrents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses /dl, replacing the previous answer.
        prowlarr.on("/dl", c.answer);
        // The add count before this case, so a failing case can be shown to add nothing.
        auto adds = qbit.requests_to("/api/v2/torrents/add").size();
        auto r = grab(std::nullopt, prowlarr.url("/dl"));
        if (c.result == "torrents" || c.result.starts_with("urls=")) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(last_add()[0].substr(0, c.result.size()), c.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.result);
            EXPECT_EQ(qbit.requests_to("/api/v2/torrents/add").size(), adds);
        }
    }
}

// A download that fails on Prowlarr's own origin concerns Prowlarr; on another host, no service.
TEST_F(Grab, AFailedDownloadConcernsProwlarrOnlyOnItsOrigin) {
    // The same oversized body on both hosts isolates the origin as the only difference between the
    // two failures.
    std::string big = "d" + std::string(kMaxTorrentBytes, 'x');
    prowlarr.on("/big", {200, big});
    elsewhere.on("/big", {200, big});
    auto from_prowlarr = grab(std::nullopt, prowlarr.url("/big"));
    auto from_elsewhere = grab(std::nullopt, elsewhere.url("/big"));
    ASSERT_FALSE(from_prowlarr);
    ASSERT_FALSE(from_elsewhere);
    // error_json names the service only for the Prowlarr origin; the message itself is the same
    // for both.
    EXPECT_EQ(error_json(from_prowlarr.error()),
              R"j({"error":"network error: response body too large (over 20971520 bytes)",)j"
              R"j("kind":"http","service":"prowlarr"})j");
    EXPECT_EQ(from_elsewhere.error().message(), from_prowlarr.error().message());
    EXPECT_EQ(from_elsewhere.error().service, AppError::Service::None);
}

// The scheme check covers the magnet field too, and it happens before any request, so nothing
// reaches qBittorrent.
TEST_F(Grab, OnlyHttpAndHttpsAddressesAreFetched) {
    struct Case {
        std::optional<std::string> magnet, download;
        std::string message;
    };
    for (const auto& c : {
             Case{std::nullopt, "file:///etc/passwd",
                  "network error: refusing to fetch a \"file:\" address (only http and https "
                  "download addresses)"},
             Case{"file:///etc/passwd", std::nullopt,
                  "network error: refusing to fetch a \"file:\" address (only http and https "
                  "download addresses)"},
             Case{std::nullopt, "ftp://127.0.0.1/x.torrent",
                  "network error: refusing to fetch a \"ftp:\" address (only http and https "
                  "download addresses)"},
             Case{std::nullopt, "not an address",
                  "network error: the download address is not a valid http or https address"},
         }) {
        auto r = grab(c.magnet, c.download);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_TRUE(qbit.requests_to("/api/v2/torrents/add").empty());
}

TEST_F(Grab, RedirectsAreLimitedToTen) {
    // /r0 through /r10 each redirect to the next, and only /r11 serves a torrent.
    for (int i = 0; i < 11; ++i)
        prowlarr.on("/r" + std::to_string(i),
                    {302, "", "text/plain", prowlarr.url("/r" + std::to_string(i + 1))});
    prowlarr.on("/r11", {200, "d4:infodee"});
    // Starting at /r0 needs 11 redirects, one too many. So /r0 through /r10 are hit (11 hits) and
    // /r11 is never requested.
    auto r = grab(std::nullopt, prowlarr.url("/r0"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "network error: too many redirects (more than 10)");
    EXPECT_EQ(prowlarr.hits().size(), 11u);

    // From /r1 the chain is exactly 10 redirects, which is allowed.
    ASSERT_TRUE(grab(std::nullopt, prowlarr.url("/r1")));  // exactly ten redirects are followed
}

// With the key cleared, a Prowlarr download address is refused before any request is made, while a
// magnet link still goes through.
TEST_F(Grab, DownloadAddressNeedsTheProwlarrKey) {
    reconfigure([](Config& c) { c.prowlarrApiKey.clear(); });
    prowlarr.on("/1/download", {200, "d4:infodee"});
    auto r = grab(std::nullopt, prowlarr.url("/1/download"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Prowlarr is not configured yet — open Settings");
    EXPECT_TRUE(prowlarr.hits().empty());
    EXPECT_TRUE(grab(kMagnet, std::nullopt));  // a magnet link does not need Prowlarr
}

TEST_F(Grab, SeedPolicyAndStartState) {
    struct Case {
        std::string policy;
        double ratio;
        bool paused;
        std::vector<std::string> tail;  // the parts after the category
    };
    // The seed policy is case sensitive: "Ratio" behaves like "default" and sends no limits. A
    // ratio of 0 or below, or the "none" policy at any ratio, sends both limits as 0. addPaused
    // sets both paused and stopped.
    for (const auto& c : {
             Case{"ratio", 2.5, false, {"paused=false", "stopped=false", "ratioLimit=2.5"}},
             Case{"ratio",
                  0,
                  true,
                  {"paused=true", "stopped=true", "ratioLimit=0", "seedingTimeLimit=0"}},
             Case{"ratio",
                  -1,
                  false,
                  {"paused=false", "stopped=false", "ratioLimit=0", "seedingTimeLimit=0"}},
             Case{"none",
                  3,
                  false,
                  {"paused=false", "stopped=false", "ratioLimit=0", "seedingTimeLimit=0"}},
             Case{"default", 2.5, true, {"paused=true", "stopped=true"}},
             Case{"Ratio", 2.5, false, {"paused=false", "stopped=false"}},
         }) {
        // std::to_string prints doubles with six decimals, for example "ratio 2.500000".
        SCOPED_TRACE(c.policy + " " + std::to_string(c.ratio));
        reconfigure([&](Config& cfg) {
            cfg.seedPolicy = c.policy;
            cfg.seedRatio = c.ratio;
            cfg.addPaused = c.paused;
        });
        ASSERT_TRUE(grab(kMagnet, std::nullopt));
        auto parts = last_add();
        // Skips the urls and category parts; this relies on the category being set in every case.
        EXPECT_EQ(std::vector<std::string>(parts.begin() + 2, parts.end()), c.tail);
    }
}

TEST_F(Grab, QbitAnswersToTheAdd) {
    // A 200 answer whose body is "Fails." still counts as a rejection.
    qbit.set_add_answer(200, "Fails.");
    auto r = grab(kMagnet, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "qBittorrent rejected the torrent (duplicate or invalid)");

    // An empty category creates nothing and sends none.
    reconfigure([](Config& c) { c.qbitCategory.clear(); });
    qbit.set_add_answer(200, "Ok.");
    // The createCategory count before the grab; with no category configured it must not grow.
    auto cats = qbit.requests_to("/api/v2/torrents/createCategory").size();
    ASSERT_TRUE(grab(kMagnet, std::nullopt));
    EXPECT_EQ(qbit.requests_to("/api/v2/torrents/createCategory").size(), cats);
    EXPECT_EQ(last_add(),
              (std::vector<std::string>{"urls=" + kMagnet, "paused=false", "stopped=false"}));
}

TEST_F(Grab, ExpiredCookieIsRenewedByTheVersionCallBeforeTheAdd) {
    reconfigure([](Config& c) { c.qbitCategory.clear(); });
    ASSERT_TRUE(grab(kMagnet, std::nullopt));
    int logins = qbit.login_attempts();
    qbit.expire_sessions(1);
    ASSERT_TRUE(grab(kMagnet, std::nullopt));
    // The expired session costs exactly one extra login, and the grab still succeeds.
    EXPECT_EQ(qbit.login_attempts(), logins + 1);
}

// Only the kinds "tv" and "movie" choose a save folder. "movies" and "music" send no savepath part
// at all.
TEST_F(Grab, CommandPicksTheSaveFolderByKind) {
    CommandTable table;
    register_commands(table, veltrin::test::all_modules());
    struct Case {
        std::string kind;
        std::string savepath;  // "" : none sent
    };
    for (const auto& c : {Case{"tv", "/media/tv"}, Case{"movie", "/media/movies"},
                          Case{"movies", ""}, Case{"music", ""}}) {
        SCOPED_TRACE(c.kind);
        // The command takes the magnet link as "magnetUrl" and answers with ok and detail, as
        // send_release does.
        auto r = table.invoke_json(*app, "grab",
                                   {{"title", "T"}, {"kind", c.kind}, {"magnetUrl", kMagnet}});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, (OJson{{"ok", true}, {"detail", "Sent to qBittorrent: T"}}));
        EXPECT_EQ(last_add_part("savepath"), c.savepath.empty() ? "<missing>" : c.savepath);
    }
    // An empty TV folder means no savepath part is sent, rather than an empty one.
    reconfigure([](Config& c) { c.savePathTv.clear(); });
    ASSERT_TRUE(
        table.invoke_json(*app, "grab", {{"title", "T"}, {"kind", "tv"}, {"magnetUrl", kMagnet}}));
    EXPECT_EQ(last_add_part("savepath"), "<missing>");
}

}  // namespace
