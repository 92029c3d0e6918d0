// The scheduler cycle against the fake TVmaze, the fake Prowlarr and a real qbittorrent-nox: due
// episodes grabbed (a pack when four or more of a season are due), marked "downloaded" once the
// torrent finishes, dead ledger grabs stalled and stopped; overlapping triggers; the loop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "core/base/text.h"
#include "core/downloads/grab.h"
#include "core/downloads/qbit.h"
#include "core/kernel/activity.h"
#include "core/tv/episode_search.h"
#include "core/tv/follows.h"
#include "core/tv/scheduler.h"
#include "fakes/fake_downloads.h"
#include "fakes/fake_prowlarr.h"
#include "fakes/fake_qbit.h"
#include "fakes/fake_tvmaze.h"
#include "support/app_fixture.h"
#include "support/qbit_fixture.h"

using namespace veltrin;
using namespace veltrin::test;
using namespace veltrin::fake;
namespace fs = std::filesystem;

namespace {

// Seconds in a day. The tests place air dates relative to the clock with it: now - 30 * kDay is
// thirty days before the fixture's now.
constexpr std::int64_t kDay = 86400;

// Current system time in whole seconds since the epoch. Tests pass it to fx.set_now and compare
// stored lastSearchedAt values against it. The dead-swarm tests move the app's clock hours past
// it, against torrents the real qBittorrent added at that real time.
std::int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns forty lowercase hex characters, the length of a hex SHA-1 info hash, so the result can
// go into a magnet link. The generator is static, so it is seeded once and each call gives a new
// value. Tests also use it to make torrent content and folder names unique within the one
// qBittorrent that all tests share.
std::string random_hash() {
    static std::mt19937_64 rng{std::random_device{}()};
    std::string h;
    // 2^64 is a multiple of 16, so rng() % 16 picks each digit equally often.
    for (int i = 0; i < 40; ++i) h += "0123456789abcdef"[rng() % 16];
    return h;
}

// True for any state beginning with "paused" or "stopped", such as "pausedDL" or "stoppedDL". A
// torrent object with no state gives an empty string and false. Used both as a wait_for predicate
// and to check what wait_for returns.
bool stopped(const nlohmann::json& t) {
    auto s = t.value("state", std::string());
    return s.starts_with("paused") || s.starts_with("stopped");
}

// Keeps the app's notifications and events in the order they arrive. One mutex guards both vectors
// because the scheduler can report from its own thread while the test reads. Tests that read notes
// or events directly take mu first.
struct Recorder : Notifier, EventSink {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> notes, events;
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lk(mu);
        notes.emplace_back(title, body);
    }
    void emit(const std::string& name, const std::string& payload) override {
        std::lock_guard lk(mu);
        events.emplace_back(name, payload);
    }
    // A locked count for polling loops, such as the one in LoopRunsCyclesUntilShutdown that waits
    // for three events while the loop thread may still be emitting.
    std::size_t event_count() {
        std::lock_guard lk(mu);
        return events.size();
    }
};

// Builds Services with the notifier and the event sink both pointing at the same Recorder. It is
// handed to the app when the fixture builds it, so every notification and every event lands in one
// place.
Services recording(const std::shared_ptr<Recorder>& r) {
    Services s;
    s.notifier = r;
    s.events = r;
    return s;
}

// The application with the fakes it talks to; qBittorrent is chosen by each test.
class Cycle : public ::testing::Test {
  protected:
    // Members are built in declaration order, so rec already exists when fx's initializer passes
    // it to recording().
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    AppFixture fx{all_modules(), recording(rec)};
    FakeTvmaze tvmaze;
    FakeProwlarr prowlarr;
    // The id the fake Prowlarr gave the indexer. set_releases and set_fault use it to choose which
    // indexer answers.
    std::int32_t indexer = 0;

    void SetUp() override {
        // Stops the test at once, with the fixture's reason, if the app did not start. Nothing
        // below can run without fx.app.
        ASSERT_TRUE(fx.app) << fx.error;
        // The third argument 1 overwrites any existing value. It points the app's TVmaze lookups
        // at this fixture's own fake server.
        setenv(kTvmazeUrlEnv, tvmaze.url().c_str(), 1);
        // With the pause at zero, a cycle that runs several searches, such as the first test's
        // three, does not wait on it.
        fx.app->module_state<TvTimings>().search_pause = Millis(0);
        Indexer ix;
        ix.name = "Northwind Trackers";
        // This name is what later appears in activity lines, history entries and preview picks.
        indexer = prowlarr.add_indexer(ix);
    }

    // Points the app at the fake Prowlarr and the chosen qBittorrent in one configuration write.
    // The more callback runs last, so it can override anything set before it. A failed ASSERT
    // returns only from this helper, but the test is still marked failed.
    void configure(const std::string& qbit_url, const std::string& user, const std::string& pass,
                   const std::function<void(Config&)>& more = {}) {
        ASSERT_TRUE(fx.configure([&](Config& c) {
            c.prowlarrUrl = prowlarr.url();
            c.prowlarrApiKey = prowlarr.api_key();
            c.qbitUrl = qbit_url;
            c.qbitUsername = user;
            c.qbitPassword = pass;
            // Torrents start at once. The pack tests need qBittorrent to check the data on disk
            // and finish, and the dead-swarm checks need magnets sitting in metaDL rather than
            // paused.
            c.addPaused = false;
            if (more) more(c);
        }));
    }

    // Show `id` with the given seasons of aired episodes (ids id*100 + season*10 + n).
    void serve_show(std::int64_t id, const std::string& name, const std::string& status,
                    std::vector<std::pair<int, std::int64_t>> seasons /* count, first air */) {
        // Episode ids follow make_season's first id and count. Season s (1-based) starts at id*100
        // + s*10 + 1, so show 2001's second season holds 200121 and 200122. Each pair in seasons
        // is an episode count and a first air time.
        auto show = make_show(id, name, status);
        std::vector<OJson> eps;
        for (std::size_t s = 0; s < seasons.size(); ++s) {
            auto season = make_season(id * 100 + (s + 1) * 10 + 1, static_cast<std::int32_t>(s + 1),
                                      seasons[s].first, seasons[s].second);
            eps.insert(eps.end(), season.begin(), season.end());
        }
        set_episodes(show, eps);
        tvmaze.put_show(show);
    }

    // Runs a command through the fixture and records a non-fatal failure with its message. On
    // error it returns a null OJson, so the test goes on and reports later mismatches too.
    OJson ok(const std::string& name, const Json& args = Json::object()) {
        auto r = fx.call(name, args);
        EXPECT_TRUE(r) << name << ": " << r.error().message();
        return r ? *r : OJson();
    }
    // The stored episodes of a show, keyed by TVmaze episode id so tests can index them with the
    // computed ids. operator[] on an id that was never stored inserts a default-constructed row
    // instead of throwing.
    std::map<std::int64_t, EpisodeRow> episodes(std::int64_t show) {
        std::map<std::int64_t, EpisodeRow> out;
        auto rows = fx.app->with_db([&](Db& db) { return list_episodes(db, show); });
        for (auto& e : *rows) out[e.tvmazeEpId] = e;
        return out;
    }
    // Up to 100 activity entries. The tests read them newest first: the first test expects the
    // S02E01 grab ahead of the pack, which was searched and grabbed before it.
    std::vector<ActivityEntry> activity() {
        return *fx.app->with_db([](Db& db) { return list_activity(db, 100); });
    }
    // The ledger state of the row with exactly this title, or "(none)" when no such row exists. A
    // missing row then shows up as a readable mismatch instead of an error.
    std::string ledger_state(const std::string& title) {
        return fx.app->with_db([&](Db& db) {
            auto st = db.prepare("SELECT state FROM grab_ledger WHERE title = ?1");
            st->bind(1, title);
            return *st->step() ? st->col_text(0) : std::string("(none)");
        });
    }
};

// Runs against the one qbittorrent-nox process handed out by QbitProcess::shared. Each test gets
// its own save folder and the "veltrin-tv" category, and several tests delete their torrents at
// the end.
class CycleRealQbit : public Cycle {
  protected:
    QbitProcess* qbt = nullptr;
    FakeDownloads files;
    fs::path tv_dir;

    void SetUp() override {
        Cycle::SetUp();
        std::string why;
        // shared() returns null and fills why when the process cannot be had. The ASSERT then
        // fails SetUp with that reason, and the test body does not run.
        qbt = QbitProcess::shared(&why);
        ASSERT_NE(qbt, nullptr) << why;
        // Eight random hex characters keep this test's TV folder apart from other tests' folders
        // inside the shared data directory.
        tv_dir = qbt->data_dir() / ("tv-" + random_hash().substr(0, 8));
        fs::create_directories(tv_dir);
        // qBittorrent saves TV grabs under tv_dir. Pack content written there before a grab lets
        // that torrent complete without any peers.
        configure(qbt->url(), qbt->username(), qbt->password(), [&](Config& c) {
            c.savePathTv = tv_dir.string();
            c.qbitCategory = "veltrin-tv";
        });
    }

    // Polls every 50 ms, up to 300 times (about 15 seconds), until done holds. Returns the last
    // state seen even when done never held, or a null JSON if qBittorrent never listed the hash,
    // so callers check the returned state again.
    nlohmann::json wait_for(const std::string& hash,
                            const std::function<bool(const nlohmann::json&)>& done) {
        nlohmann::json last;
        for (int i = 0; i < 300; ++i) {
            if (auto t = qbt->torrent(hash)) {
                last = *t;
                if (done(last)) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }
};

TEST_F(CycleRealQbit, GrabsDueEpisodesAsPackAndSinglesThenMarksThemDownloaded) {
    const std::int64_t now = wall_now();
    fx.set_now(now);
    // Season 1: five aired episodes (a pack); season 2: two aired more than a week ago.
    serve_show(2001, "Pier & Nights", "Running", {{5, now - 200 * kDay}, {2, now - 30 * kDay}});
    // backfill makes the episodes that have already aired wanted now. With backfill false, as for
    // the ended shows below, nothing is wanted.
    ok("follow_show", {{"tvmazeId", 2001}, {"backfill", true}});

    // The pack is a torrent file whose content is already in the save folder, so qBittorrent
    // finishes it at once; the single episode is a magnet link nobody seeds.
    const std::string pack = "Pier.and.Nights.S01.1080p.WEB.x265-GRP";
    // Random content gives the torrent a new info hash on every run, so the shared qBittorrent
    // cannot already hold it.
    const std::string content = "pack content " + random_hash();
    auto pack_file = make_torrent(pack, content);
    // The same bytes, under the torrent's own name, in the save folder: qBittorrent checks them
    // and finds the pack complete.
    write_text(tv_dir / pack, content);
    files.on("/pack.torrent", {200, pack_file.bytes});
    // 4'200'000'000 bytes is what the activity line below prints as "4.2 GB", and 800'000'000
    // prints as "800 MB".
    OJson pack_release = make_release(pack, 4'200'000'000, 40, "", {5000});
    pack_release["downloadUrl"] = files.url("/pack.torrent");
    // With no magnet, the app has to fetch the .torrent file from the fake file server at
    // downloadUrl.
    pack_release.erase("magnetUrl");
    const std::string single = "Pier.and.Nights.S02E01.720p.HDTV.x264-ABC";
    const std::string single_hash = random_hash();
    OJson single_release = make_release(single, 800'000'000, 12, "", {5000});
    // A magnet for a random hash has no peers anywhere, so qBittorrent keeps waiting for its
    // metadata and it never finishes.
    single_release["magnetUrl"] = "magnet:?xt=urn:btih:" + single_hash + "&dn=" + single;
    // Candidates that lose: wrong season, no seeders, a 2160p release outside the profile.
    prowlarr.set_releases(
        indexer, {pack_release, single_release,
                  make_release("Pier.and.Nights.S03E01.1080p.WEB.x265-GRP", 1, 50, "", {5000}),
                  make_release("Pier.and.Nights.S02E01.1080p.WEB.x265-DEAD", 1, 0, "", {5000}),
                  make_release("Pier.and.Nights.S02E01.2160p.WEB.x265-UHD", 1, 90, "", {5000})});
    // The pack counts as one grab and the single as another, so the count is two even though six
    // episodes change state.
    auto grabs = run_cycle(*fx.app);
    ASSERT_TRUE(grabs) << grabs.error().message();
    EXPECT_EQ(*grabs, 2u);

    auto eps = episodes(2001);
    // 200111 to 200115 are the five season-1 episodes. Each carries the pack's title and is
    // stamped with the fixture's now.
    for (std::int64_t id = 200111; id <= 200115; ++id) {
        EXPECT_EQ(eps[id].state, "grabbed") << id;
        EXPECT_EQ(eps[id].grabbedTitle, pack) << id;
        EXPECT_EQ(eps[id].lastSearchedAt, now) << id;
    }
    EXPECT_EQ(eps[200121].state, "grabbed");
    EXPECT_EQ(eps[200121].grabbedTitle, single);
    EXPECT_EQ(eps[200122].state, "wanted");  // nothing found for it
    // The episode is stamped even though nothing was found. That stamp keeps it from being due
    // again in the second cycle below.
    EXPECT_EQ(eps[200122].lastSearchedAt, now);

    // The searches: the pack first, then each episode of season 2.
    std::vector<std::string> queries;
    // Pulls each search query out of the request target: the text after "query=" up to the next
    // '&', with %20 and '+' turned back into spaces. Other escapes are left as they are.
    for (const auto& r : prowlarr.requests())
        if (r.path == "/api/v1/search") {
            auto q = r.target.substr(r.target.find("query=") + 6);
            q = q.substr(0, q.find('&'));
            for (auto pos = q.find("%20"); pos != std::string::npos; pos = q.find("%20"))
                q.replace(pos, 3, " ");
            std::replace(q.begin(), q.end(), '+', ' ');
            queries.push_back(q);
        }
    // One season search stands in for the five season-1 episode searches. Season 2 has two
    // episodes due, fewer than the four that make a pack, so each is searched on its own.
    EXPECT_EQ(queries, (std::vector<std::string>{"Pier and Nights S01", "Pier and Nights S02E01",
                                                 "Pier and Nights S02E02"}));

    std::vector<std::string> grabbed;
    for (const auto& a : activity())
        if (a.kind == "grab") {
            EXPECT_EQ(a.show_id, 2001);
            grabbed.push_back(a.message);
        }
    // Each line reads "Grabbed <show> <episode or season pack> · <size> · <indexer> · <title>".
    // The list is newest first, so the later single comes before the pack.
    EXPECT_EQ(
        grabbed,
        (std::vector<std::string>{
            "Grabbed Pier & Nights S02E01 · 800 MB · Northwind Trackers · " + single,
            "Grabbed Pier & Nights S01 season pack · 4.2 GB · Northwind Trackers · " + pack}));
    {
        std::lock_guard lk(rec->mu);
        // Notes are kept in call order, so here the pack comes first, the reverse of the activity
        // list.
        EXPECT_EQ(rec->notes, (std::vector<std::pair<std::string, std::string>>{
                                  {"Veltrin grabbed", "Pier & Nights S01 season pack"},
                                  {"Veltrin grabbed", "Pier & Nights S02E01"}}));
    }

    // qBittorrent has both, in the category and the TV folder; the pack finishes.
    auto t = wait_for(pack_file.info_hash,
                      [](const auto& t) { return t.value("progress", 0.0) >= 0.999; });
    ASSERT_FALSE(t.is_null()) << "qBittorrent does not hold the pack";
    EXPECT_GE(t["progress"].get<double>(), 0.999) << t.dump();
    EXPECT_EQ(t["category"], "veltrin-tv");
    EXPECT_TRUE(qbt->torrent(single_hash).has_value());

    // The second cycle settles grabs against qBittorrent. The pack's five episodes become
    // "downloaded" and its ledger row "completed", while the single, whose magnet never completes,
    // stays "grabbed".
    grabs = run_cycle(*fx.app);
    ASSERT_TRUE(grabs) << grabs.error().message();
    EXPECT_EQ(*grabs, 0u);  // nothing due: season 2 aired over a week ago and was just searched
    eps = episodes(2001);
    for (std::int64_t id = 200111; id <= 200115; ++id) EXPECT_EQ(eps[id].state, "downloaded");
    EXPECT_EQ(eps[200121].state, "grabbed");
    EXPECT_EQ(ledger_state(pack), "completed");
    // Per-state counts for the one followed show: 5 downloaded (the pack), 1 grabbed (200121) and
    // 1 wanted (200122).
    auto summary = ok("get_shows")[0];
    EXPECT_EQ(summary["downloaded"], 5);
    EXPECT_EQ(summary["grabbed"], 1);
    EXPECT_EQ(summary["wanted"], 1);
}

TEST_F(CycleRealQbit, SchedulerGrabsAreMatchedByHashWhateverTheirNameAndLength) {
    const std::int64_t now = wall_now();
    fx.set_now(now);
    std::vector<StalledGrab> medic_calls;
    // The medic is replaced by a recorder, so the test sees every stalled grab handed to it.
    set_medic(*fx.app,
              [&](AppState&, const Config&, const StalledGrab& g) { medic_calls.push_back(g); });
    ASSERT_TRUE(fx.configure([](Config& c) {
        c.agentEnabled = true;
        c.medicMode = "propose";
    }));
    // Two episodes aired two days ago, each grabbed under a name longer than 140 characters.
    serve_show(2301, "Long Names", "Running", {{1, now - 2 * kDay}, {1, now - 2 * kDay}});
    ok("follow_show", {{"tvmazeId", 2301}, {"backfill", true}});
    // The tail is 1 + 150 + 19 = 170 characters, so each title is 17 + 170 = 187 characters, past
    // the 140 the assertion checks.
    const std::string tail = "." + std::string(150, 'x') + ".1080p.WEB.x264-GRP";
    const std::string done_title = "Long.Names.S01E01" + tail;
    const std::string dead_title = "Long.Names.S02E01" + tail;
    ASSERT_GT(done_title.size(), 140u);
    // The first finishes at once, under a torrent name of its own; the second nobody seeds.
    const std::string content = "long content " + random_hash();
    // The torrent's own name shares nothing with the release title, so only its info hash ties it
    // to the grab.
    auto done_file = make_torrent("Another Name Inside", content);
    write_text(tv_dir / "Another Name Inside", content);
    files.on("/long.torrent", {200, done_file.bytes});
    OJson done_release = make_release(done_title, 900'000'000, 40, "", {5000});
    done_release["downloadUrl"] = files.url("/long.torrent");
    done_release.erase("magnetUrl");
    const std::string dead_hash = random_hash();
    OJson dead_release = make_release(dead_title, 900'000'000, 40, "", {5000});
    dead_release["magnetUrl"] = "magnet:?xt=urn:btih:" + dead_hash + "&dn=" + dead_title;
    prowlarr.set_releases(indexer, {done_release, dead_release});

    auto grabs = run_cycle(*fx.app);
    ASSERT_TRUE(grabs) << grabs.error().message();
    EXPECT_EQ(*grabs, 2u);
    // Each is in the ledger under its full name and its info hash.
    fx.app->with_db([&](Db& db) {
        auto st =
            db.prepare("SELECT title, info_hash, source, state FROM grab_ledger ORDER BY title");
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->col_text(0), done_title);
        EXPECT_EQ(st->col_opt_text(1), done_file.info_hash);
        EXPECT_EQ(st->col_text(2), "scheduler");
        EXPECT_EQ(st->col_text(3), "grabbed");
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->col_text(0), dead_title);
        EXPECT_EQ(st->col_opt_text(1), dead_hash);
        EXPECT_FALSE(*st->step());
    });
    ASSERT_GE(wait_for(done_file.info_hash,
                       [](const auto& t) { return t.value("progress", 0.0) >= 0.999; })
                  .value("progress", 0.0),
              0.999);
    // metaDL is qBittorrent's state while it is still fetching a torrent's metadata. The dead
    // magnet never leaves it.
    ASSERT_EQ(wait_for(dead_hash, [](const auto& t) { return t["state"] == "metaDL"; })["state"],
              "metaDL");

    // Two hours later the finished one is downloaded and the dead one is found, paused, handed
    // to the medic, and its episode is wanted again.
    fx.set_now(wall_now() + 2 * 3600);
    grabs = run_cycle(*fx.app);
    ASSERT_TRUE(grabs) << grabs.error().message();
    auto eps = episodes(2301);
    EXPECT_EQ(eps[230111].state, "downloaded");
    EXPECT_EQ(ledger_state(done_title), "completed");
    EXPECT_EQ(ledger_state(dead_title), "stalled");
    EXPECT_EQ(eps[230121].state, "wanted");
    // The medic is called once, with the full title, the hash from the magnet and the single
    // episode the grab was for.
    ASSERT_EQ(medic_calls.size(), 1u);
    EXPECT_EQ(medic_calls[0].title, dead_title);
    EXPECT_EQ(medic_calls[0].hash, dead_hash);
    EXPECT_EQ(medic_calls[0].episode_ids, (std::vector<std::int64_t>{230121}));
    std::vector<std::string> errors;
    for (const auto& a : activity())
        if (a.kind == "error") errors.push_back(a.message);
    // The activity line shortens the title to 70 characters with truncate_chars, while the ledger
    // and the medic keep it whole.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Dead swarm: " + truncate_chars(dead_title, 70) +
                          " had no peers for over an hour — paused; hunting a replacement"}));
    // The pause is requested during the cycle. Waiting on the state gives qBittorrent time to
    // apply it before the check.
    EXPECT_TRUE(stopped(wait_for(dead_hash, stopped)));

    // The dead release is not sent again when the episode is planned anew.
    grabs = run_cycle(*fx.app);
    ASSERT_TRUE(grabs) << grabs.error().message();
    EXPECT_EQ(*grabs, 0u);
    EXPECT_EQ(episodes(2301)[230121].state, "wanted");
}

TEST_F(CycleRealQbit, AFailedEpisodeMarkIsReportedAndSettledWithoutASecondSend) {
    const std::int64_t now = wall_now();
    fx.set_now(now);
    serve_show(2401, "Locked Rows", "Running", {{1, now - 2 * kDay}});
    ok("follow_show", {{"tvmazeId", 2401}, {"backfill", true}});
    const std::string title = "Locked.Rows.S01E01.1080p.WEB.x264-GRP";
    const std::string hash = random_hash();
    OJson release = make_release(title, 700'000'000, 30, "", {5000});
    release["magnetUrl"] = "magnet:?xt=urn:btih:" + hash + "&dn=" + title;
    prowlarr.set_releases(indexer, {release});
    // The episode cannot be marked while the trigger stands.
    fx.app->with_db([](Db& db) {
        // The trigger aborts any update that sets an episode's state to 'grabbed'. The send to
        // qBittorrent therefore succeeds, and the recording step after it fails with the trigger's
        // message.
        ASSERT_TRUE(
            db.exec("CREATE TRIGGER no_marks BEFORE UPDATE OF state ON episodes WHEN NEW.state = "
                    "'grabbed' BEGIN SELECT RAISE(ABORT, 'episodes are locked'); END"));
    });

    auto grabs = run_cycle(*fx.app);
    ASSERT_TRUE(grabs) << grabs.error().message();
    // The torrent reached qBittorrent even though the episode stayed wanted.
    EXPECT_TRUE(qbt->torrent(hash).has_value());
    EXPECT_EQ(episodes(2401)[240111].state, "wanted");
    // The row stays at "sending", between the send and the recording, until a later cycle looks at
    // it.
    EXPECT_EQ(ledger_state(title), "sending");  // left for settling
    std::vector<std::string> errors;
    for (const auto& a : activity())
        if (a.kind == "error") errors.push_back(a.message);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Sent " + title + " to qBittorrent but could not record it"))
        << errors[0];
    // The error carries the database's own text, here the trigger's RAISE message.
    EXPECT_NE(errors[0].find("episodes are locked"), std::string::npos) << errors[0];

    // The next cycle settles it against qBittorrent: marked, and not sent a second time.
    fx.app->with_db([](Db& db) { ASSERT_TRUE(db.exec("DROP TRIGGER no_marks")); });
    grabs = run_cycle(*fx.app);
    ASSERT_TRUE(grabs) << grabs.error().message();
    EXPECT_EQ(*grabs, 0u);
    EXPECT_EQ(episodes(2401)[240111].state, "grabbed");
    EXPECT_EQ(episodes(2401)[240111].grabbedTitle, title);
    EXPECT_EQ(ledger_state(title), "grabbed");
}

TEST_F(CycleRealQbit, APickQbittorrentAlreadyHoldsIsMarkedNotSentAgain) {
    const std::int64_t now = wall_now();
    fx.set_now(now);
    serve_show(2501, "Held Before", "Running", {{1, now - 2 * kDay}});
    ok("follow_show", {{"tvmazeId", 2501}, {"backfill", true}});
    const std::string title = "Held.Before.S01E01.1080p.WEB.x264-GRP";
    const std::string hash = random_hash();
    OJson release = make_release(title, 700'000'000, 30, "", {5000});
    // dn=other gives the torrent a name unrelated to the release title, so only the hash matches.
    release["magnetUrl"] = "magnet:?xt=urn:btih:" + hash + "&dn=other";
    prowlarr.set_releases(indexer, {release});
    // Added by hand, with no ledger row.
    QbitClient qbit(fx.app->config(), fx.app->client);
    ASSERT_TRUE(qbit.login());
    AddTorrent add;
    add.magnet = release["magnetUrl"].get<std::string>();
    ASSERT_TRUE(qbit.add_torrent(add));
    // The always-true predicate returns on the first poll that lists the hash. is_object fails if
    // the hash never appeared.
    ASSERT_TRUE(wait_for(hash, [](const auto&) { return true; }).is_object());

    // The cycle picks this release, finds its hash already in qBittorrent and marks the episode
    // without counting a grab or logging an error.
    auto grabs = run_cycle(*fx.app);
    ASSERT_TRUE(grabs) << grabs.error().message();
    EXPECT_EQ(*grabs, 0u);
    EXPECT_EQ(episodes(2501)[250111].state, "grabbed");
    EXPECT_EQ(episodes(2501)[250111].grabbedTitle, title);
    for (const auto& a : activity()) EXPECT_NE(a.kind, "error") << a.message;
    (void)qbt->api("POST", "/api/v2/torrents/delete", "hashes=" + hash + "&deleteFiles=false");
}

// "Search now" on the wanted list: one search per episode, the best release by the show's
// profile grabbed into qBittorrent as the road "wanted", and each outcome said.
TEST_F(CycleRealQbit, SearchingWantedEpisodesGrabsTheBestReleaseOfEach) {
    const std::int64_t now = wall_now();
    fx.set_now(now);
    serve_show(2601, "Wanted Bay", "Running", {{3, now - 30 * kDay}});
    // monitor "all" makes all three aired episodes wanted, as the results below show.
    ok("follow_show", {{"tvmazeId", 2601}, {"monitor", "all"}});
    const std::string best = "Wanted.Bay.S01E01.1080p.WEB.x265-GRP";
    const std::string hash = random_hash();
    OJson release = make_release(best, 900'000'000, 25, "", {5000});
    release["magnetUrl"] = "magnet:?xt=urn:btih:" + hash + "&dn=" + best;
    prowlarr.set_releases(
        indexer, {release, make_release("Wanted.Bay.S01E01.2160p.WEB.x265-UHD", 1, 90, "", {5000}),
                  make_release("Wanted.Bay.S01E03.1080p.WEB.x265-DEAD", 1, 0, "", {5000})});
    // Ignored before the search, so E03 gets "not wanted any more" even though a release exists
    // for it.
    ok("set_episode_state", {{"tvmazeEpId", 260113}, {"newState", "ignored"}});

    // The result holds one entry per requested id, in request order. 999 is not an episode of any
    // followed show.
    auto out = ok("search_wanted", {{"tvmazeEpIds", {260111, 260112, 260113, 999}}});
    ASSERT_EQ(out.size(), 4u);
    // The 2160p release is outside the profile and loses despite its 90 seeders, so the 1080p one
    // is grabbed.
    EXPECT_EQ(out[0], (OJson{{"tvmazeEpId", 260111}, {"grabbedTitle", best}, {"error", nullptr}}));
    // Nothing for E02 (no release), E03 is no longer wanted, 999 does not exist.
    EXPECT_EQ(out[1], (OJson{{"tvmazeEpId", 260112}, {"grabbedTitle", nullptr}, {"error", nullptr}}));
    EXPECT_EQ(out[2]["error"], "not wanted any more");
    EXPECT_EQ(out[3]["error"], "no such episode");

    auto eps = episodes(2601);
    EXPECT_EQ(eps[260111].state, "grabbed");
    EXPECT_EQ(eps[260111].grabbedTitle, best);
    EXPECT_EQ(eps[260112].state, "wanted");
    EXPECT_EQ(eps[260112].lastSearchedAt, now);
    EXPECT_TRUE(wait_for(hash, [](const auto&) { return true; }).is_object());
    // The history says who sent it, and from where.
    auto history = ok("get_episode_history", {{"tvmazeEpId", 260111}});
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0]["kind"], "grab");
    EXPECT_EQ(history[0]["road"], "wanted");
    EXPECT_EQ(history[0]["indexer"], "Northwind Trackers");
    EXPECT_EQ(history[0]["title"], best);
    EXPECT_EQ(history[0]["state"], "grabbed");
    // An episode that was never grabbed has an empty history rather than an error.
    EXPECT_EQ(ok("get_episode_history", {{"tvmazeEpId", 260112}}), OJson::array());
    // 101 ids, all the same, are refused as a whole. The limit counts ids as sent, duplicates
    // included.
    EXPECT_TRUE(fx.call("search_wanted", {{"tvmazeEpIds", std::vector<int>(101, 1)}}).error()
                    .message()
                    .find("at most 100 episodes at a time") != std::string::npos);
    (void)qbt->api("POST", "/api/v2/torrents/delete", "hashes=" + hash + "&deleteFiles=false");
}

// The show panel's own search: a season's releases ranked as the search screen ranks them, then
// the pack chosen there grabbed for the season's aired wanted episodes, with its download's
// progress and its history.
TEST_F(CycleRealQbit, ASeasonSearchedInThePanelIsGrabbedForItsWantedEpisodes) {
    const std::int64_t now = wall_now();
    fx.set_now(now);
    // Season 1: four aired, one still to come.
    auto show = make_show(2701, "Panel Cove", "Running");
    // make_season(first id, season, count, first air) gives four aired episodes, 270111 to 270114.
    // 270115 airs in three days.
    auto eps = make_season(270111, 1, 4, now - 40 * kDay);
    eps.push_back(make_episode(270115, 1, 5, now + 3 * kDay));
    set_episodes(show, eps);
    tvmaze.put_show(show);
    ok("follow_show", {{"tvmazeId", 2701}, {"monitor", "all"}});
    // 270114 is marked downloaded by hand, so the pack must not be grabbed for it.
    ok("set_episode_state", {{"tvmazeEpId", 270114}, {"newState", "downloaded"}});

    const std::string pack = "Panel.Cove.S01.1080p.WEB.x264-PACK";
    const std::string content = "panel pack " + random_hash();
    auto pack_file = make_torrent(pack, content);
    write_text(tv_dir / pack, content);
    files.on("/panel.torrent", {200, pack_file.bytes});
    OJson pack_release = make_release(pack, 3'000'000'000, 40, "", {5000});
    pack_release["downloadUrl"] = files.url("/panel.torrent");
    pack_release.erase("magnetUrl");
    prowlarr.set_releases(indexer, {pack_release});

    // With no episode number, the whole season is searched. The pack is the only release and is
    // flagged seasonPack.
    auto found = ok("search_episode", {{"showId", 2701}, {"season", 1}});
    ASSERT_EQ(found["releases"].size(), 1u) << found.dump();
    const auto& r = found["releases"][0];
    EXPECT_EQ(r["title"], pack);
    EXPECT_TRUE(r["parsed"]["seasonPack"].get<bool>());

    // Sends back the chosen row's own fields, as the panel does. With a season and no number, the
    // grab covers that season's aired wanted episodes.
    auto grabbed = ok("grab_episode", {{"showId", 2701},
                                       {"season", 1},
                                       {"title", r["title"]},
                                       {"downloadUrl", r["downloadUrl"]},
                                       {"size", r["size"]},
                                       {"indexer", r["indexer"]}});
    EXPECT_EQ(grabbed["detail"], "Sent to qBittorrent: " + pack);
    // The downloaded episode and the one still to come are left alone.
    EXPECT_EQ(grabbed["tvmazeEpIds"], (OJson{270111, 270112, 270113}));
    auto stored = episodes(2701);
    for (std::int64_t id : {270111, 270112, 270113}) {
        EXPECT_EQ(stored[id].state, "grabbed") << id;
        EXPECT_EQ(stored[id].grabbedTitle, pack) << id;
    }
    EXPECT_EQ(stored[270114].state, "downloaded");
    EXPECT_EQ(stored[270115].state, "upcoming");

    // Its download, found by the ledger's info hash, finishes at once: its content is on disk.
    OJson downloads;
    // Polls up to 200 times at 50 ms (10 s) for one download row per grabbed episode, all three
    // the same torrent, with the first row finished.
    for (int i = 0; i < 200; ++i) {
        downloads = ok("get_episode_downloads", {{"tvmazeId", 2701}});
        if (downloads.size() == 3 && downloads[0]["progress"].get<double>() >= 1.0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // If the loop ran out, these assertions report the last answer seen.
    ASSERT_EQ(downloads.size(), 3u) << downloads.dump();
    EXPECT_EQ(downloads[0]["tvmazeEpId"], 270111);
    EXPECT_EQ(downloads[0]["name"], pack);
    EXPECT_EQ(downloads[0]["progress"], 1.0);

    auto history = ok("get_show_history", {{"tvmazeId", 2701}});
    ASSERT_GE(history.size(), 2u) << history.dump();
    // Show history mixes ledger grabs (kind "grab") with activity lines (kind "activity"), and
    // both must be present.
    bool grab_seen = false, activity_seen = false;
    for (const auto& h : history) {
        if (h["kind"] == "grab") {
            grab_seen = true;
            EXPECT_EQ(h["road"], "episode");
            EXPECT_EQ(h["indexer"], "Northwind Trackers");
            EXPECT_EQ(h["tvmazeEpIds"], (OJson{270111, 270112, 270113}));
        }
        if (h["kind"] == "activity" && h["activityKind"] == "grab") {
            activity_seen = true;
            EXPECT_NE(h["message"].get<std::string>().find("Panel Cove S01 season pack"),
                      std::string::npos);
        }
    }
    EXPECT_TRUE(grab_seen && activity_seen) << history.dump();

    // Each tuple holds a command, its arguments and the exact error expected. 4040 is neither a
    // followed show nor a stored episode id, and season 1 has no episode 9.
    for (auto [cmd, args, why] :
         {std::tuple{"search_episode", Json{{"showId", 4040}, {"season", 1}}, "show not followed"},
          std::tuple{"grab_episode",
                     Json{{"showId", 2701}, {"season", 1}, {"number", 9}, {"title", pack}},
                     "no such episode"},
          std::tuple{"get_show_history", Json{{"tvmazeId", 4040}}, "show not followed"},
          std::tuple{"get_episode_history", Json{{"tvmazeEpId", 4040}}, "no such episode"}}) {
        auto res = fx.call(cmd, args);
        ASSERT_FALSE(res) << cmd;
        EXPECT_EQ(res.error().message(), why) << cmd;
    }
    (void)qbt->api("POST", "/api/v2/torrents/delete",
                   "hashes=" + pack_file.info_hash + "&deleteFiles=false");
}

TEST_F(CycleRealQbit, DeadLedgerGrabsAreStalledStoppedAndTheFirstTwoGoToTheMedic) {
    std::vector<StalledGrab> medic_calls;
    // The fixture's configuration sets no medicMode, so "propose" is the mode the app starts with
    // here.
    set_medic(*fx.app, [&](AppState&, const Config& cfg, const StalledGrab& g) {
        EXPECT_EQ(cfg.medicMode, "propose");
        medic_calls.push_back(g);
    });
    // Three magnets nobody can answer, each with a ledger row; one more without a ledger row.
    QbitClient qbit(fx.app->config(), fx.app->client);
    ASSERT_TRUE(qbit.login());
    std::vector<std::pair<std::string, std::string>> dead;  // title, hash
    // Four magnets for random hashes go straight to qBittorrent under the app's category. Only the
    // first three (i = 1..3) get a ledger row.
    for (int i = 1; i <= 4; ++i) {
        auto title = fmt::format("Dead.Show.S01E0{}.720p.WEB.x264-NOPE", i);
        auto hash = random_hash();
        AddTorrent add;
        add.magnet = "magnet:?xt=urn:btih:" + hash + "&dn=" + title;
        add.category = "veltrin-tv";
        ASSERT_TRUE(qbit.add_torrent(add));
        if (i < 4)
            fx.app->with_db([&](Db& db) {
                // Each row is recorded at the wall-clock time of its add, with no show. The first
                // gets 3'000'000'000 bytes and the others 0, so the size passed to the medic can
                // be told apart.
                ASSERT_TRUE(record_grab(db, wall_now(), content_key_of(title), std::nullopt, title,
                                        hash, i == 1 ? 3'000'000'000 : 0));
            });
        dead.emplace_back(title, hash);
    }
    for (const auto& [title, hash] : dead)
        ASSERT_EQ(wait_for(hash, [](const auto& t) { return t["state"] == "metaDL"; })["state"],
                  "metaDL");

    // Fifty-nine minutes after the add nothing is dead yet.
    fx.set_now(wall_now() + 59 * 60);
    ASSERT_TRUE(run_cycle(*fx.app));
    EXPECT_EQ(ledger_state(dead[0].first), "grabbed");
    EXPECT_TRUE(medic_calls.empty());

    // At two hours past the adds, all three ledger rows qualify in the same cycle.
    fx.set_now(wall_now() + 2 * 3600);
    ASSERT_TRUE(run_cycle(*fx.app));
    std::vector<std::string> entries;
    for (const auto& a : activity())
        if (a.kind == "error") {
            // The rows were recorded without a show, so their error lines carry none.
            EXPECT_EQ(a.show_id, std::nullopt);
            entries.push_back(a.message);
        }
    EXPECT_EQ(entries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(dead[i].first);
        EXPECT_EQ(ledger_state(dead[i].first), "stalled");
        // These titles are 35 characters, under the 70 the message shortens to, so they appear
        // whole.
        EXPECT_NE(std::find(entries.begin(), entries.end(),
                            "Dead swarm: " + dead[i].first +
                                " had no peers for over an hour — paused; hunting a replacement"),
                  entries.end());
        auto t = wait_for(dead[i].second, stopped);
        EXPECT_TRUE(stopped(t)) << t["state"];
    }
    // The torrent without a ledger row is left alone.
    EXPECT_EQ(qbt->torrent(dead[3].second).value()["state"], "metaDL");
    // Three grabs stalled, but the medic got only two. Which two is not fixed, so each call is
    // matched to its entry in dead by title.
    ASSERT_EQ(medic_calls.size(), 2u);
    std::set<std::string> handed;
    for (const auto& g : medic_calls) {
        handed.insert(g.title);
        auto it =
            std::find_if(dead.begin(), dead.end(), [&](auto& d) { return d.first == g.title; });
        ASSERT_NE(it, dead.end());
        EXPECT_EQ(g.hash, it->second);
        // Only the first row was recorded with a size. When it is among the two handed over, its 3
        // GB must come through.
        if (g.title == dead[0].first) {
            EXPECT_EQ(g.size, 3'000'000'000);
        }
    }
    // A stalled row is not looked at again.
    medic_calls.clear();
    // The rows are now "stalled", so a further cycle hands nothing more to the medic.
    ASSERT_TRUE(run_cycle(*fx.app));
    EXPECT_TRUE(medic_calls.empty());
}

// "Check now" (and the tray's check) ends with one line of counts in the activity log, also with
// no shows; a cycle of the loop writes none. Every cycle's event carries the counts and the line.
TEST_F(CycleRealQbit, ACheckEndsWithItsCountsInTheActivityLog) {
    // Collects the "Checked ..." lines, newest first. Each must be a "grab" entry with no show.
    auto results = [&] {
        std::vector<std::string> out;
        for (const auto& a : activity())
            if (a.message.starts_with("Checked ")) {
                EXPECT_EQ(a.kind, "grab");
                EXPECT_EQ(a.show_id, std::nullopt);
                out.push_back(a.message);
            }
        return out;
    };
    // Parses the last event's payload, after checking that the latest event is the cycle report.
    auto last_event = [&] {
        std::lock_guard lk(rec->mu);
        EXPECT_EQ(rec->events.back().first, "scheduler-cycle");
        return nlohmann::json::parse(rec->events.back().second);
    };

    // A plain run_cycle emits the event but writes no activity line.
    ASSERT_TRUE(run_cycle(*fx.app));
    EXPECT_EQ(last_event()["message"], "Checked 0 shows · 0 grabbed · 0 failed");
    EXPECT_TRUE(results().empty());
    // run_scheduler_now answers null at once and runs the cycle as spawned work. wait_spawned
    // waits for it before the log is read.
    EXPECT_EQ(ok("run_scheduler_now"), nullptr);
    fx.app->wait_spawned();
    EXPECT_EQ(results(), (std::vector<std::string>{"Checked 0 shows · 0 grabbed · 0 failed"}));

    // One show grabbed, one whose only release cannot be fetched, one ended with nothing wanted.
    const std::int64_t now = wall_now();
    fx.set_now(now);
    serve_show(6001, "Alder Creek", "Running", {{1, now - kDay}});
    serve_show(6002, "Birch Hollow", "Running", {{1, now - kDay}});
    // An ended show with backfill off is counted among the shows even though nothing is wanted.
    serve_show(6003, "Cedar Point", "Ended", {{2, now - 900 * kDay}});
    ok("follow_show", {{"tvmazeId", 6001}, {"backfill", true}});
    ok("follow_show", {{"tvmazeId", 6002}, {"backfill", true}});
    ok("follow_show", {{"tvmazeId", 6003}, {"backfill", false}});
    const std::string alder = "Alder.Creek.S01E01.720p.HDTV.x264-ABC";
    OJson alder_release = make_release(alder, 900'000'000, 7, "", {5000});
    alder_release["magnetUrl"] = "magnet:?xt=urn:btih:" + random_hash() + "&dn=" + alder;
    OJson birch_release =
        make_release("Birch.Hollow.S01E01.720p.HDTV.x264-ABC", 900'000'000, 7, "", {5000});
    birch_release.erase("magnetUrl");
    // The download URL answers 404, so this grab fails and is the one failure counted.
    birch_release["downloadUrl"] = files.url("/gone.torrent");
    files.on("/gone.torrent", {404, "gone"});
    prowlarr.set_releases(indexer, {alder_release, birch_release});

    EXPECT_EQ(ok("run_scheduler_now"), nullptr);
    fx.app->wait_spawned();
    EXPECT_EQ(episodes(6001)[600111].state, "grabbed");
    EXPECT_EQ(episodes(6002)[600211].state, "wanted");
    auto event = last_event();
    EXPECT_EQ(event["grabs"], 1);
    // Three followed shows, one grab (Alder Creek) and one failure (Birch Hollow's fetch).
    EXPECT_EQ(event["shows"], 3);
    EXPECT_EQ(event["failed"], 1);
    EXPECT_EQ(event["message"], "Checked 3 shows · 1 grabbed · 1 failed");

    // Next, the search fails for the show still due: its planning is what failed.
    ASSERT_TRUE(fx.configure([](Config& c) { c.prowlarrApiKey.clear(); }));
    // The tray trigger writes its line too. The list is newest first, so the new line comes before
    // the two earlier ones.
    run_cycle_reported(*fx.app, CycleTrigger::Tray);
    EXPECT_EQ(results(), (std::vector<std::string>{"Checked 3 shows · 0 grabbed · 1 failed",
                                                   "Checked 3 shows · 1 grabbed · 1 failed",
                                                   "Checked 0 shows · 0 grabbed · 0 failed"}));
}

// The same cycle against the fake qBittorrent, for the answers a real one will not give.
class CycleFakeQbit : public Cycle {
  protected:
    FakeQbit qbit;
    void SetUp() override {
        Cycle::SetUp();
        configure(qbit.url(), "admin", "secret");
        // The app's clock is fixed at 1'700'000'000, so air dates and stamps in these tests are
        // exact numbers.
        fx.set_now(1'700'000'000);
    }
};

TEST_F(CycleFakeQbit, EndedShowsWithNothingWantedCostNothingAndFailuresDoNotStopTheCycle) {
    const std::int64_t now = 1'700'000'000;
    serve_show(3001, "Closed Book", "Ended", {{3, now - 900 * kDay}});
    serve_show(3002, "Open Book", "Running", {{2, now - 2 * kDay}});
    ok("follow_show", {{"tvmazeId", 3001}, {"backfill", false}});  // nothing wanted
    ok("follow_show", {{"tvmazeId", 3002}, {"backfill", true}});
    prowlarr.set_releases(indexer, {make_release("Open.Book.S01E01.1080p.WEB.x264-A", 1'500'000'000,
                                                 5, random_hash(), {5000})});
    // Adds are answered 500 "disk full" and torrent lists 500 "busy", so the grab fails and the
    // cycle has to carry on past it.
    qbit.set_add_answer(500, "disk full");
    qbit.set_torrents_answer(500, "busy");
    // Drops the requests made while following, so only the cycle's own requests are compared.
    tvmaze.clear_requests();

    // A day later both are stale: only the running show is refreshed and searched.
    fx.set_now(now + kDay);
    auto grabs = run_cycle(*fx.app);
    ASSERT_TRUE(grabs) << grabs.error().message();
    EXPECT_EQ(*grabs, 0u);
    // The ended show with nothing wanted costs no TVmaze request at all.
    EXPECT_EQ(tvmaze.requests(), (std::vector<std::string>{"/shows/3002?embed=episodes"}));
    auto eps = episodes(3002);
    EXPECT_EQ(eps[300211].state, "wanted");  // the grab failed
    EXPECT_EQ(eps[300211].lastSearchedAt, now + kDay);
    auto log = activity();
    ASSERT_FALSE(log.empty());
    // The newest entry is the failed grab, with qBittorrent's status in the message.
    EXPECT_EQ(log[0].kind, "error");
    EXPECT_TRUE(
        log[0].message.starts_with("Failed to grab Open Book S01: qBittorrent rejected the "
                                   "request (500)"))
        << log[0].message;

    // A stale refresh that fails and a search that fails are logged on the console only.
    tvmaze.set_show_fault(3002, {.status = 503, .body = "later"});
    // Two days later, both the refresh (503) and the planning (no API key) fail.
    fx.set_now(now + 3 * kDay);
    ASSERT_TRUE(fx.configure([](Config& c) { c.prowlarrApiKey.clear(); }));
    // The failures are looked for on stderr because they stay out of the activity log, as the size
    // check at the end confirms.
    testing::internal::CaptureStderr();
    grabs = run_cycle(*fx.app);
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(grabs);
    EXPECT_EQ(*grabs, 0u);
    EXPECT_NE(err.find("[veltrin] scheduler cycle: 2 show(s), 1 wanted episode(s)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[veltrin] refresh Open Book failed: TVmaze error 503: later"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[veltrin] planning Open Book failed: Prowlarr is not configured yet"),
              std::string::npos)
        << err;
    // The log has the same number of entries as before this cycle.
    EXPECT_EQ(activity().size(), log.size());
}

TEST_F(CycleFakeQbit, ADeadTorrentThatCannotBeStoppedIsNotCalledPaused) {
    const std::int64_t now = 1'700'000'000;
    const std::string title = "Stuck.Show.S01E01.720p.WEB.x264-NOPE";
    const std::string hash = std::string(40, 'c');
    fx.app->with_db([&](Db& db) {
        // Recorded two hours before the clock with a 1 GB size. The fake lists the torrent as
        // added at that same time, in metaDL, with no seeds and no progress.
        ASSERT_TRUE(record_grab(db, now - 7200, content_key_of(title), std::nullopt, title, hash,
                                1'000'000'000));
    });
    qbit.set_torrents_answer(
        200, fmt::format(R"([{{"hash":"{}","name":"{}","state":"metaDL","added_on":{},
            "num_seeds":0,"progress":0,"size":0,"save_path":"/d"}}])",
                         hash, title, now - 7200));
    // The fake answers torrent actions, the pause among them, with 500 "stuck".
    qbit.set_action_answer(500, "stuck");
    ASSERT_TRUE(run_cycle(*fx.app));
    // The row is stalled even though the pause failed.
    EXPECT_EQ(ledger_state(title), "stalled");
    std::vector<std::string> errors;
    for (const auto& a : activity())
        if (a.kind == "error") errors.push_back(a.message);
    ASSERT_EQ(errors.size(), 1u);
    // The message says the torrent could not be paused and carries the reason. "— paused" must not
    // appear in it.
    EXPECT_TRUE(errors[0].starts_with("Dead swarm: " + title +
                                      " had no peers for over an hour — could not be paused ("))
        << errors[0];
    EXPECT_NE(errors[0].find("stuck"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("— paused"), std::string::npos) << errors[0];
}

TEST_F(CycleFakeQbit, SecondTriggerDuringACycleReturnsZeroAtOnce) {
    const std::int64_t now = 1'700'000'000;
    serve_show(4001, "Slow Tide", "Running", {{1, now - kDay}});
    ok("follow_show", {{"tvmazeId", 4001}, {"backfill", true}});
    prowlarr.set_releases(indexer, {make_release("Slow.Tide.S01E01.1080p.WEB.x264-A", 1'000'000'000,
                                                 5, random_hash(), {5000})});
    // Every search on the indexer takes 1.5 s, long enough to catch the first cycle in the middle
    // of it.
    prowlarr.set_fault(indexer, {.delay = std::chrono::milliseconds(1500)});
    prowlarr.clear_requests();

    std::promise<Result<std::uint64_t>> first;
    // The first cycle runs on its own thread, and its result comes back through the promise.
    std::thread runner([&] { first.set_value(run_cycle(*fx.app)); });
    // Wait until the first cycle is inside its search.
    for (int i = 0; i < 400 && prowlarr.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fx.app->module_state<TvState>().cycle_running.load());

    // A second cycle started while one is running returns zero at once instead of waiting.
    auto second = run_cycle(*fx.app);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0u);
    testing::internal::CaptureStderr();
    // The manual check also finds the cycle running. Its console line reports zero grabs.
    EXPECT_EQ(ok("run_scheduler_now"), nullptr);
    fx.app->wait_spawned();
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[veltrin] manual cycle done: 0 grabs"), std::string::npos) << err;
    // Neither overlapping call cleared the flag, so the first cycle still holds it.
    EXPECT_TRUE(fx.app->module_state<TvState>().cycle_running.load());  // still the first one

    auto result = first.get_future().get();
    runner.join();
    ASSERT_TRUE(result);
    // Only the first cycle grabbed. One search and one add show that the overlapping calls did no
    // work.
    EXPECT_EQ(*result, 1u);
    EXPECT_FALSE(fx.app->module_state<TvState>().cycle_running.load());
    EXPECT_EQ(episodes(4001)[400111].state, "grabbed");
    int searches = 0;
    for (const auto& r : prowlarr.requests()) searches += r.path == "/api/v1/search";
    EXPECT_EQ(searches, 1);
    EXPECT_EQ(qbit.requests_to("/api/v2/torrents/add").size(), 1u);
    // The check that found a cycle running gets that cycle's result.
    std::vector<std::string> results;
    for (const auto& a : activity())
        if (a.message.starts_with("Checked ")) results.push_back(a.message);
    // The manual check logs the running cycle's counts, not its own zero, and only one such line
    // exists.
    EXPECT_EQ(results, (std::vector<std::string>{"Checked 1 show · 1 grabbed · 0 failed"}));
}

TEST_F(CycleFakeQbit, PreviewPlansWithForceAndWritesNothing) {
    const std::int64_t now = 1'700'000'000;
    serve_show(5001, "Quiet Harbor", "Running", {{4, now - 60 * kDay}});
    ok("follow_show", {{"tvmazeId", 5001}, {"backfill", true}});
    // Searched an hour ago and aired long ago: not due for the cycle, but the preview looks.
    fx.app->with_db([&](Db& db) {
        // Every episode is stamped an hour ago and aired long ago, so none is due for the cycle.
        ASSERT_TRUE(db.exec(fmt::format("UPDATE episodes SET last_searched_at = {}", now - 3600)));
    });
    prowlarr.set_releases(
        indexer,
        {make_release("Quiet.Harbor.S01.1080p.WEB.x264-P", 9'000'000'000, 20, "", {5000}),
         make_release("Quiet.Harbor.S01E02.1080p.WEB.x264-E", 2'000'000'000, 9, "", {5000})});
    // The E02 release is 2'000'000'000 bytes, within the 2 GB cap for a single episode.
    ok("set_show_options", {{"tvmazeId", 5001}, {"qualityJson", R"({"maxSizeGb": 2})"}});
    auto picks = ok("preview_show_grabs", {{"tvmazeId", 5001}});
    // The pack (9 GB) is over the cap of 2 GB x 4 stored episodes: episode by episode.
    ASSERT_EQ(picks.size(), 1u);
    std::vector<std::string> keys;
    // items() yields the keys in the object's own order, and that order is part of what is
    // compared.
    for (const auto& [k, v] : picks[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"showId", "showName", "season", "episodes", "epIds",
                                              "title", "indexer", "size", "seeders", "isPack",
                                              "magnetUrl", "downloadUrl"}));
    EXPECT_EQ(picks[0]["title"], "Quiet.Harbor.S01E02.1080p.WEB.x264-E");
    EXPECT_EQ(picks[0]["episodes"], (OJson{2}));
    EXPECT_EQ(picks[0]["epIds"], (OJson{500112}));
    EXPECT_EQ(picks[0]["isPack"], false);
    EXPECT_EQ(picks[0]["indexer"], "Northwind Trackers");

    // At 3 GB the pack cap becomes 3 × 4 = 12 GB. The 9 GB pack fits and covers all four episodes.
    ok("set_show_options", {{"tvmazeId", 5001}, {"qualityJson", R"({"maxSizeGb": 3})"}});
    picks = ok("preview_show_grabs", {{"tvmazeId", 5001}});
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0]["isPack"], true);
    EXPECT_EQ(picks[0]["episodes"], (OJson{1, 2, 3, 4}));

    // The preview wrote nothing: every episode keeps its state and its stamp from an hour ago.
    for (const auto& [id, e] : episodes(5001)) {
        EXPECT_EQ(e.state, "wanted");
        EXPECT_EQ(e.lastSearchedAt, now - 3600);
    }
    EXPECT_EQ(fx.error_of("preview_show_grabs", {{"tvmazeId", 9}}), "show not followed");
    // The cycle itself finds nothing due.
    prowlarr.clear_requests();
    // The cycle itself sends no search at all.
    ASSERT_TRUE(run_cycle(*fx.app));
    EXPECT_TRUE(prowlarr.requests().empty());
}

TEST_F(CycleFakeQbit, LoopRunsCyclesUntilShutdown) {
    auto& timings = fx.app->module_state<TvTimings>();
    timings.first_cycle_delay = Millis(1);
    timings.minute = Millis(2);  // the clamped 5 "minutes" are 10 ms
    // Runs every module's start hook where one exists, which sets the scheduler loop going on the
    // app.
    for (const auto& m : fx.modules)
        if (m.start) m.start(*fx.app);
    // Waits up to 1000 × 5 ms = 5 s for three cycle events.
    for (int i = 0; i < 1000 && rec->event_count() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(rec->event_count(), 3u);
    // The lock is held until the end of the test, so the loop thread cannot append while events[0]
    // is read.
    std::lock_guard lk(rec->mu);
    // No shows are followed, so the first event has all counts at zero and the "Checked 0 shows"
    // line.
    EXPECT_EQ(
        rec->events[0],
        (std::pair<std::string, std::string>{
            "scheduler-cycle",
            R"({"grabs":0,"shows":0,"failed":0,"message":"Checked 0 shows · 0 grabbed · 0 failed"})"}));
}

}  // namespace
