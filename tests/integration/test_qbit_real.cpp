// Grabbing, the downloads view, torrent actions and details against a real qbittorrent-nox.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "core/downloads/downloads.h"
#include "core/downloads/grab.h"
#include "core/downloads/qbit.h"
#include "core/kernel/commands.h"
#include "fakes/fake_downloads.h"
#include "support/app_fixture.h"
#include "support/qbit_fixture.h"
#include "support/testutil.h"

using namespace veltrin;
using namespace veltrin::test;
namespace fs = std::filesystem;

namespace {

// The log line qBittorrent itself writes for each refused WebAPI login. Counting it in the
// server's log measures logins from the server's side.
const char* kLoginFailure = "WebAPI login failure";

// 40 lowercase hex characters, the form of a hex info hash. The generator is seeded once per
// process, so tests that share one qBittorrent do not collide on hashes or folder names.
std::string random_hash() {
    static std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (int i = 0; i < 40; ++i) h += hex[rng() % 16];
    return h;
}

// Each test gets its own data dir, a fake download server used as Prowlarr, an app state built
// with all modules, and a command table. SetUp must obtain qBittorrent first, because config()
// reads its url and credentials, and the app must be built before set_config.
class RealQbit : public ::testing::Test {
  protected:
    QbitProcess* qbt = nullptr;
    TempDir dir;
    FakeDownloads prowlarr;
    std::unique_ptr<AppState> app;
    CommandTable table;

    void SetUp() override {
        std::string why;
        qbt = QbitProcess::shared(&why);
        // Unlike a skip, a qBittorrent that cannot be started fails every test in this fixture.
        ASSERT_NE(qbt, nullptr) << why;
        auto built =
            build_app_state(dir.path(), Services{}, RunMode::Invoke, veltrin::test::all_modules());
        ASSERT_TRUE(built) << built.error().message();
        app = std::move(*built);
        register_commands(table, veltrin::test::all_modules());
        ASSERT_TRUE(app->set_config(config()));
    }

    // The ratio seed policy with 1.5 shows up as qBittorrent's ratio_limit in the grab test. The
    // separate tv and movie save paths let that test tell from the folder which kind a grab was
    // given.
    Config config() const {
        Config c;
        c.qbitUrl = qbt->url() + "/";  // a trailing "/" must not matter
        c.qbitUsername = qbt->username();
        c.qbitPassword = qbt->password();
        c.qbitCategory = "veltrin";
        c.addPaused = true;
        c.seedPolicy = "ratio";
        c.seedRatio = 1.5;
        c.savePathTv = (qbt->data_dir() / "tv").string();
        c.savePathMovies = (qbt->data_dir() / "movies").string();
        c.prowlarrUrl = prowlarr.url();
        c.prowlarrApiKey = "prowlarr-key";
        return c;
    }

    // Runs a named command in process against this test's app state, returning its JSON or its
    // error.
    Result<OJson> invoke(const std::string& name, const Json& args) {
        return table.invoke_json(*app, name, args);
    }

    // qBittorrent applies some changes a moment after answering.
    nlohmann::json wait_for(const std::string& hash,
                            const std::function<bool(const nlohmann::json&)>& ok) {
        // Polls up to 200 times, 50 ms apart (about 10 s). It returns the first state that
        // satisfies ok, else the last state seen, which is null if the torrent never appeared.
        // Callers therefore test the condition again or check is_null.
        nlohmann::json last;
        for (int i = 0; i < 200; ++i) {
            if (auto t = qbt->torrent(hash)) {
                last = *t;
                if (ok(last)) return last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }
};

// Normalising and then appending "" gives both paths one trailing separator. That way "/d/tv" and
// "/d/tv/" compare equal, whichever form qBittorrent reports.
bool same_dir(const std::string& a, const fs::path& b) {
    return fs::path(a).lexically_normal() / "" == b.lexically_normal() / "";
}

TEST_F(RealQbit, GrabByMagnetAndTorrentFileAddsWithCategoryFolderPausedStateAndSeedLimit) {
    auto magnet_hash = random_hash();
    auto magnet = "magnet:?xt=urn:btih:" + magnet_hash + "&dn=Show.Name.S01E05.720p";
    auto r =
        invoke("grab", {{"title", "Show.Name.S01E05.720p"}, {"kind", "tv"}, {"magnetUrl", magnet}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (OJson{{"ok", true}, {"detail", "Sent to qBittorrent: Show.Name.S01E05.720p"}}));

    auto file = make_torrent("Movie.Title.2019.1080p.mkv", "movie bytes " + random_hash());
    // The grab is given no magnet, only a download url on the fake Prowlarr, so the torrent file
    // bytes must be fetched from there and sent on as a file.
    prowlarr.on("/1/download", {200, file.bytes, "application/x-bittorrent", "", "prowlarr-key"});
    r = invoke("grab", {{"title", "Movie Title (2019) 1080p"},
                        {"kind", "movie"},
                        {"magnetUrl", nullptr},
                        {"downloadUrl", prowlarr.url("/1/download")}});
    ASSERT_TRUE(r) << r.error().message();

    // qBittorrent 4.5 (libtorrent 2) shows a torrent added stopped as "checkingResumeData" until
    // it is first started, or as "pausedDL"; a started one moves on to "metaDL" or "downloading".
    auto stopped = [](const nlohmann::json& t) {
        auto s = t["state"].get<std::string>();
        return s.starts_with("paused") || s == "checkingResumeData";
    };
    struct Case {
        std::string hash;
        fs::path folder;
    };
    for (const auto& c : {Case{magnet_hash, qbt->data_dir() / "tv"},
                          Case{file.info_hash, qbt->data_dir() / "movies"}}) {
        SCOPED_TRACE(c.hash);
        // The loop waits for both the ratio limit and a stopped state, since qBittorrent applies
        // them a moment after the add. A missing ratio_limit reads as -1.0 and keeps waiting.
        auto t = wait_for(c.hash, [&](const auto& t) {
            return t.value("ratio_limit", -1.0) == 1.5 && stopped(t);
        });
        ASSERT_FALSE(t.is_null()) << "qBittorrent does not hold the torrent";
        EXPECT_EQ(t["category"], "veltrin");
        EXPECT_TRUE(same_dir(t["save_path"].get<std::string>(), c.folder)) << t["save_path"];
        EXPECT_TRUE(stopped(t)) << t["state"];
        EXPECT_DOUBLE_EQ(t["ratio_limit"].get<double>(), 1.5);
    }

    // The downloads view lists both, newest first, with the 15 keys in order.
    auto d = invoke("downloads", {{"all", false}});
    ASSERT_TRUE(d) << d.error().message();
    std::vector<std::string> keys;
    // The keys are read in the order the JSON object keeps them, so this checks the view's key
    // order as well as its key set.
    for (const auto& [k, v] : (*d)["torrents"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"hash", "name", "size", "progress", "dlspeed", "upspeed",
                                        "eta", "state", "category", "save_path", "added_on",
                                        "num_seeds", "num_leechs", "ratio", "content_path"}));
    std::vector<std::string> hashes;
    for (const auto& t : (*d)["torrents"]) {
        EXPECT_EQ(t["category"], "veltrin");
        hashes.push_back(t["hash"]);
    }
    // Membership rather than position is checked, since the shared qBittorrent may still hold
    // torrents from other tests.
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), magnet_hash), hashes.end());
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), file.info_hash), hashes.end());
    EXPECT_TRUE((*d)["transfer"].is_object());
    EXPECT_TRUE((*d)["transfer"]["dl_info_speed"].is_number_integer());

    // The same magnet again is refused by qBittorrent.
    r = invoke("grab", {{"title", "Show.Name.S01E05.720p"}, {"kind", "tv"}, {"magnetUrl", magnet}});
    // qBittorrent refuses the second add of the same magnet. The client maps that refusal to the
    // duplicate-or-invalid message, as a 200 "Fails." to an add is mapped in the client tests.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "qBittorrent rejected the torrent (duplicate or invalid)");
}

// Torrents are added unpaused with the default seed policy, so no ratio limit stops them. With
// their data already on disk, qBittorrent checks them to progress 1 and seeds.
TEST_F(RealQbit, ActionsStopStartDeleteAndDeleteWithFiles) {
    auto cfg = config();
    cfg.addPaused = false;
    cfg.seedPolicy = "default";
    ASSERT_TRUE(app->set_config(cfg));
    // A random folder under the shared data dir keeps keep.bin and drop.bin apart from other
    // tests' files.
    auto folder = qbt->data_dir() / ("actions-" + random_hash().substr(0, 8));

    // Two complete torrents whose data is already on disk, so that deleting can show what it keeps.
    std::vector<TestTorrent> files;
    for (const char* name : {"keep.bin", "drop.bin"}) {
        std::string content = std::string(name) + random_hash();
        write_text(folder / name, content);
        files.push_back(make_torrent(name, content));
        // A client is built per torrent from the same settings and app HTTP client; its version
        // call logs it in before the add.
        QbitClient client(cfg, app->client);
        ASSERT_TRUE(client.version());  // logs in: the add itself never does
        AddTorrent add;
        add.torrent_file = files.back().bytes;
        add.file_name = name;
        add.save_path = folder.string();
        add.category = "veltrin";
        ASSERT_TRUE(client.add_torrent(add));
    }
    const auto& hash = files[0].info_hash;
    auto state_is = [](std::string prefix) {
        return [prefix](const nlohmann::json& t) {
            return t["state"].get<std::string>().starts_with(prefix);
        };
    };
    // Seeding means complete and neither paused nor still checking. The check state comes first
    // after an add or start, so it has to be excluded.
    auto seeding = [](const nlohmann::json& t) {
        auto s = t["state"].get<std::string>();
        return t["progress"].get<double>() == 1.0 && !s.starts_with("paused") &&
               !s.starts_with("checking");
    };
    ASSERT_TRUE(seeding(wait_for(hash, seeding))) << qbt->torrent(hash)->dump();

    auto r = invoke("torrent_action", {{"action", "stop"}, {"hash", hash}});
    ASSERT_TRUE(r) << r.error().message();
    // A successful action answers JSON null.
    EXPECT_EQ(*r, OJson(nullptr));
    EXPECT_TRUE(state_is("paused")(wait_for(hash, state_is("paused"))));

    r = invoke("torrent_action", {{"action", "start"}, {"hash", hash}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(seeding(wait_for(hash, seeding)));

    // "pause" is refused by name before any request is sent, whatever the server's web API
    // generation.
    r = invoke("torrent_action", {{"action", "pause"}, {"hash", hash}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown action pause");

    ASSERT_TRUE(invoke("torrent_action", {{"action", "delete"}, {"hash", files[0].info_hash}}));
    ASSERT_TRUE(
        invoke("torrent_action", {{"action", "deleteWithFiles"}, {"hash", files[1].info_hash}}));
    // Waits up to about 10 s until both torrents are gone and drop.bin has been removed from disk.
    for (int i = 0;
         i < 200 && (qbt->torrent(files[0].info_hash) || qbt->torrent(files[1].info_hash) ||
                     fs::exists(folder / "drop.bin"));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(qbt->torrent(files[0].info_hash));
    EXPECT_FALSE(qbt->torrent(files[1].info_hash));
    // A plain delete leaves keep.bin in place, while deleteWithFiles removes drop.bin.
    EXPECT_TRUE(fs::exists(folder / "keep.bin"));
    EXPECT_FALSE(fs::exists(folder / "drop.bin"));
}

// Three downloads polls, one grab of three requests and one connection test all report the login
// failure. Yet qBittorrent logs exactly one refused login, because the refusal is remembered
// across all of them.
TEST_F(RealQbit, WrongPasswordIsOneLoginAttemptHoweverOftenAsked) {
    auto cfg = config();
    cfg.qbitPassword = "wrong-" + random_hash();
    ASSERT_TRUE(app->set_config(cfg));
    int before = qbt->count_log_lines(kLoginFailure);

    // The downloads view polls; a grab asks three times (category, version, add).
    for (int i = 0; i < 3; ++i) {
        auto r = invoke("downloads", {{"all", true}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "qBittorrent login failed — check the username and password");
    }
    auto r = invoke(
        "grab",
        {{"title", "x"}, {"kind", "tv"}, {"magnetUrl", "magnet:?xt=urn:btih:" + random_hash()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "qBittorrent login failed — check the username and password");
    // test_connections itself succeeds and carries the login failure in qbitDetail instead of
    // failing.
    r = invoke("test_connections", Json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["qbitDetail"], "qBittorrent login failed — check the username and password");

    EXPECT_EQ(qbt->count_log_lines(kLoginFailure) - before, 1);

    // Corrected credentials are tried at once.
    ASSERT_TRUE(app->set_config(config()));
    // The saved, corrected password differs from the refused one, so it is tried at once with no
    // 60 s wait.
    EXPECT_TRUE(invoke("downloads", {{"all", true}}));
}

// Runs the real binary on a separately saved config and data dir, so config loading and the secret
// store are part of what is tested.
TEST_F(RealQbit, GrabThroughTheCommandLine) {
    TempDir data;
    FileSecretStore secrets(data.path() / "secrets.json");
    ASSERT_TRUE(save_config(data.path(), config(), secrets));
    auto file = make_torrent("Show.Name.S02E01.mkv", "episode " + random_hash());
    prowlarr.on("/2/download", {200, file.bytes, "application/x-bittorrent", "", "prowlarr-key"});

    Json args = {{"title", "Show Name S02E01 1080p"},
                 {"kind", "tv"},
                 {"downloadUrl", prowlarr.url("/2/download")}};
    auto p = run_process({VELTRIN_BINARY, "invoke", "grab", args.dump()},
                         {{"VELTRIN_DATA_DIR", data.str()}});
    ASSERT_EQ(p.exit_code, 0) << p.err;
    auto out = Json::parse(p.out);
    EXPECT_EQ(out, (Json{{"ok", true}, {"detail", "Sent to qBittorrent: Show Name S02E01 1080p"}}));
    auto t = wait_for(file.info_hash, [](const auto&) { return true; });
    ASSERT_FALSE(t.is_null());
    EXPECT_EQ(t["category"], "veltrin");

    p = run_process(
        {VELTRIN_BINARY, "invoke", "torrent_action", R"({"action":"pause","hash":"x"})"},
        {{"VELTRIN_DATA_DIR", data.str()}});
    // An unknown action exits with 1, and its message is the last line of stderr, either alone or
    // after earlier output.
    EXPECT_EQ(p.exit_code, 1);
    EXPECT_TRUE(p.err.ends_with("\nunknown action pause\n") || p.err == "unknown action pause\n")
        << p.err;
}

// The Prowlarr detail joins appName and version. The qBittorrent detail is "qBittorrent " plus
// whatever the server's own version endpoint answers.
TEST_F(RealQbit, TestConnectionsReportsBothVersions) {
    prowlarr.on("/api/v1/system/status", {200, R"({"appName":"Prowlarr","version":"1.24.3.4754"})",
                                          "application/json", "", "prowlarr-key"});
    auto r = invoke("test_connections", Json::object());
    ASSERT_TRUE(r) << r.error().message();
    auto version = qbt->api("GET", "/api/v2/app/version");
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(*r, (OJson{{"prowlarrOk", true},
                         {"prowlarrDetail", "Prowlarr 1.24.3.4754"},
                         {"qbitOk", true},
                         {"qbitDetail", "qBittorrent " + version}}));
}

// qBittorrent's session cookie goes to qBittorrent alone: Prowlarr and a server a download
// address leads to, both on qBittorrent's host at other ports, never see it, before or after the
// login.
TEST_F(RealQbit, SessionCookieNeverLeavesQbittorrent) {
    // A second server on the same host, reached only through a 302 from the fake Prowlarr's
    // download path.
    FakeDownloads elsewhere;
    prowlarr.on("/api/v1/system/status",
                {200, R"({"version":"1.24.3"})", "application/json", "", "prowlarr-key"});
    auto file = make_torrent("Cookie.Test.2020.1080p.mkv", "bytes " + random_hash());
    elsewhere.on("/t.torrent", {200, file.bytes});
    prowlarr.on("/1/download", {302, "", "text/plain", elsewhere.url("/t.torrent")});

    auto magnet = "magnet:?xt=urn:btih:" + random_hash() + "&dn=Cookie.Test";
    auto r = invoke("grab", {{"title", "Cookie.Test"}, {"kind", "tv"}, {"magnetUrl", magnet}});
    ASSERT_TRUE(r) << r.error().message();  // logged in by now
    r = invoke("test_connections", Json::object());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["prowlarrOk"], true);
    EXPECT_EQ((*r)["qbitOk"], true);
    r = invoke("grab", {{"title", "Cookie.Test.2020.1080p"},
                        {"kind", "movie"},
                        {"downloadUrl", prowlarr.url("/1/download")}});
    ASSERT_TRUE(r) << r.error().message();
    r = invoke("downloads", {{"all", true}});
    ASSERT_TRUE(r) << r.error().message();  // the session still serves qBittorrent

    // Prowlarr sees two requests (the status check and the download), and the redirect target sees
    // one, all after the login. None of them carries a cookie.
    auto proxy_hits = prowlarr.hits();
    auto other_hits = elsewhere.hits();
    ASSERT_EQ(proxy_hits.size(), 2u);
    ASSERT_EQ(other_hits.size(), 1u);
    for (const auto& h : proxy_hits) EXPECT_EQ(h.cookie, std::nullopt) << h.path;
    EXPECT_EQ(other_hits[0].cookie, std::nullopt);
}

// Settings being edited are tested as they stand: a wrong password fails even while the working
// login's cookie is still kept, and the settings in force stay as they were.
TEST_F(RealQbit, TestConnectionsWithUnsavedSettingsLogsInWithThem) {
    prowlarr.on("/api/v1/system/status",
                {200, R"({"version":"1.24.3"})", "application/json", "", "prowlarr-key"});
    // Logs in first, so a working session cookie is held while the draft is tested.
    ASSERT_TRUE(invoke("downloads", {{"all", true}}));  // logged in with the working password

    auto draft = config();
    draft.qbitPassword = "wrong-" + random_hash();
    draft.prowlarrApiKey = "";
    // The draft is passed through to_json, as the front end would send it. Its empty Prowlarr key
    // counts as not configured, and its wrong password fails even though a working session exists.
    auto r = invoke("test_connections", {{"config", Json::parse(to_json(draft).dump())}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(
        *r, (OJson{{"prowlarrOk", false},
                   {"prowlarrDetail", "Prowlarr is not configured yet — open Settings"},
                   {"qbitOk", false},
                   {"qbitDetail", "qBittorrent login failed — check the username and password"}}));
    // The saved password is unchanged, and the working session still serves the downloads view.
    EXPECT_EQ(app->config().qbitPassword, qbt->password());
    EXPECT_TRUE(invoke("downloads", {{"all", true}}));

    r = invoke("test_connections", {{"config", Json::parse(to_json(config()).dump())}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["prowlarrOk"], true);
    EXPECT_EQ((*r)["qbitOk"], true);

    // A bad field in the draft fails the command, with an error that names `config`.
    r = invoke("test_connections", {{"config", {{"schedulerMinutes", -1}}}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("`config`"), std::string::npos) << r.error().message();
}

// Two torrents are added in a fresh old category and one with no category. The move must report
// and change only the two.
TEST_F(RealQbit, MoveCategoryTakesOnlyTheOldCategorysTorrents) {
    auto cfg = config();
    QbitClient client(cfg, app->client);
    ASSERT_TRUE(client.version());
    const std::string old_cat = "old-" + random_hash().substr(0, 6);
    const std::string new_cat = "new-" + random_hash().substr(0, 6);
    ASSERT_TRUE(client.create_category(old_cat, ""));
    std::vector<std::string> ours, theirs;
    for (int i = 0; i < 3; ++i) {
        auto t = make_torrent("move" + std::to_string(i) + ".bin", random_hash());
        AddTorrent add;
        add.torrent_file = t.bytes;
        add.file_name = "move.torrent";
        add.paused = true;
        add.save_path = (qbt->data_dir() / "move").string();
        if (i < 2) add.category = old_cat;
        ASSERT_TRUE(client.add_torrent(add));
        (i < 2 ? ours : theirs).push_back(t.info_hash);
    }
    // Waits until every added torrent is listed, so the move sees all three.
    for (const auto& h : ours) wait_for(h, [](const auto&) { return true; });
    for (const auto& h : theirs) wait_for(h, [](const auto&) { return true; });

    auto r = invoke("move_category", {{"from", old_cat}, {"to", new_cat}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (OJson{{"moved", 2}}));
    for (const auto& h : ours)
        EXPECT_EQ(wait_for(h, [&](const auto& t) { return t["category"] == new_cat; })["category"],
                  new_cat);
    EXPECT_EQ(qbt->torrent(theirs[0]).value()["category"], "");

    // Moving again finds nothing left in the old category and reports 0.
    r = invoke("move_category", {{"from", old_cat}, {"to", new_cat}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (OJson{{"moved", 0}}));

    // An empty source category is rejected, and the uncategorised torrent keeps its empty
    // category.
    r = invoke("move_category", {{"from", ""}, {"to", new_cat}});
    ASSERT_FALSE(r);
    EXPECT_EQ(qbt->torrent(theirs[0]).value()["category"], "");
}

}  // namespace

namespace {

// The same fixture as RealQbit under its own name, grouping the details tests.
class RealQbitDetails : public RealQbit {};

}  // namespace

TEST_F(RealQbitDetails, DetailsCarrySavePathFilesTrackersAndPeers) {
    auto cfg = config();
    cfg.addPaused = false;
    cfg.seedPolicy = "default";
    ASSERT_TRUE(app->set_config(cfg));
    auto folder = qbt->data_dir() / ("details-" + random_hash().substr(0, 8));
    const std::string content = "details " + random_hash();
    write_text(folder / "sample.bin", content);
    auto torrent = make_torrent("sample.bin", content);
    QbitClient client(cfg, app->client);
    ASSERT_TRUE(client.version());
    AddTorrent add;
    add.torrent_file = torrent.bytes;
    add.file_name = "sample.bin";
    add.save_path = folder.string();
    add.category = "veltrin";
    ASSERT_TRUE(client.add_torrent(add));
    const auto& hash = torrent.info_hash;
    ASSERT_TRUE(wait_for(hash, [](const nlohmann::json& t) {
                    return t["progress"].get<double>() == 1.0;
                }).is_object());
    qbt->api("POST", "/api/v2/torrents/addTrackers",
             "hash=" + hash + "&urls=http%3A%2F%2F127.0.0.1%3A9%2Fannounce");

    Result<OJson> r;
    // r keeps the last answer. If the tracker never shows within 100 tries, the checks below run
    // on that answer and fail there.
    for (int i = 0; i < 100; ++i) {  // the tracker shows a moment after it is added
        r = invoke("torrent_details", {{"hash", hash}});
        ASSERT_TRUE(r) << r.error().message();
        bool has_tracker = false;
        for (const auto& t : (*r)["trackers"])
            has_tracker |= t["url"] == "http://127.0.0.1:9/announce";
        if (has_tracker && (*r)["files"][0]["progress"] == 1.0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto& d = *r;
    EXPECT_EQ(d["hash"], hash);
    EXPECT_TRUE(same_dir(d["properties"]["save_path"].get<std::string>(), folder))
        << d["properties"]["save_path"];
    // total_size and the single file's size both equal the written content's length.
    EXPECT_EQ(d["properties"]["total_size"], static_cast<std::int64_t>(content.size()));
    // Peer counts are only checked to be present and non-negative, since no peers are expected
    // locally.
    EXPECT_GE(d["properties"]["peers"].get<std::int64_t>(), 0);
    EXPECT_GE(d["properties"]["peers_total"].get<std::int64_t>(), 0);
    ASSERT_EQ(d["files"].size(), 1u);
    EXPECT_EQ(d["files"][0]["name"], "sample.bin");
    EXPECT_EQ(d["files"][0]["size"], static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(d["files"][0]["progress"], 1.0);
    std::vector<std::string> urls;
    for (const auto& t : d["trackers"]) urls.push_back(t["url"].get<std::string>());
    EXPECT_NE(std::find(urls.begin(), urls.end(), "http://127.0.0.1:9/announce"), urls.end())
        << d["trackers"].dump();

    // Plain delete removes the torrent from the shared qBittorrent and leaves the data folder in
    // place.
    ASSERT_TRUE(invoke("torrent_action", {{"action", "delete"}, {"hash", hash}}));
}

// A well-formed but unknown hash fails with the hash named in the message. "all", two hashes
// joined by "|" and a 39-character hash are each refused as an invalid hash. In qBittorrent's API
// the first two would select every torrent or a list of torrents.
TEST_F(RealQbitDetails, DetailsOfAnUnknownOrMalformedHashFailClearly) {
    const auto unknown = random_hash();
    auto r = invoke("torrent_details", {{"hash", unknown}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "qBittorrent has no torrent " + unknown);

    for (const auto& bad :
         std::vector<std::string>{"all", unknown + "|" + random_hash(), unknown.substr(1)}) {
        r = invoke("torrent_details", {{"hash", bad}});
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message().starts_with("invalid torrent hash "))
            << r.error().message();
    }
}
