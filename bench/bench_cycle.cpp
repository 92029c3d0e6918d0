// One scheduler cycle over 200 followed shows of 50 episodes each, against the fake TVmaze,
// Prowlarr and qBittorrent on loopback answering at once, with the planner's pause set to 0.
// Every show has two due episodes (400 searches, 400 grabs) and the torrent list then reports
// all 400 finished (400 episodes marked downloaded). Figures: the cycle's time per show (the
// fakes answer from the same machine, so this includes their share of loopback HTTP) and the
// database work of the whole cycle: the thread CPU time of every statement from its first step to
// its end (target: at most 50 ms in each cycle), and SQLite's own per-statement profile, which
// counts wall time (so it grows with the machine's load) in whole milliseconds. BENCH_SQL=1 lists
// the statements. A second cycle 21 hours later also refreshes all 200 shows from TVmaze.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "core/kernel/app.h"
#include "core/tv/episode_search.h"
#include "core/tv/scheduler.h"
#include "fakes/fake_prowlarr.h"
#include "fakes/fake_qbit.h"
#include "fakes/fake_tvmaze.h"
#include "support/app_fixture.h"

using namespace veltrin;
using Tick = std::chrono::steady_clock;

namespace {

constexpr int kShows = 200;
constexpr int kSeasons = 5;
constexpr int kPerSeason = 10;
constexpr std::int64_t kDay = 86400;

struct DbProfile {
    std::atomic<std::int64_t> ns{0};
    std::atomic<std::int64_t> statements{0};
    std::atomic<std::int64_t> cpu_ns{0};
    std::map<std::string, std::pair<std::int64_t, int>> by_sql;  // CPU time and runs
    std::map<void*, std::int64_t> started;                       // statement -> thread CPU time
};

std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int on_profile(unsigned type, void* ctx, void* stmt, void* x) {
    auto* p = static_cast<DbProfile*>(ctx);
    if (type == SQLITE_TRACE_STMT) {
        p->started[stmt] = thread_cpu_ns();
    } else if (type == SQLITE_TRACE_PROFILE) {
        std::int64_t cpu = 0;
        if (auto it = p->started.find(stmt); it != p->started.end()) {
            cpu = thread_cpu_ns() - it->second;
            p->started.erase(it);
        }
        p->cpu_ns += cpu;
        p->ns += *static_cast<sqlite3_int64*>(x);
        ++p->statements;
        auto& e = p->by_sql[sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))];
        e.first += cpu;
        ++e.second;
    }
    return 0;
}

std::string show_name(int i) {
    return fmt::format("Bench Show {:03}", i);
}

void fail(const std::string& what) {
    std::fprintf(stderr, "bench_cycle: %s\n", what.c_str());
    std::exit(1);
}

struct Run {
    double wall_ms = 0;
    double db_ms = 0;
    double db_cpu_ms = 0;
    std::int64_t statements = 0;
    std::uint64_t grabs = 0;
};

Run cycle(AppState& app, DbProfile& profile) {
    profile.ns = 0;
    profile.statements = 0;
    profile.by_sql.clear();
    profile.cpu_ns = 0;
    auto t0 = Tick::now();
    auto grabs = run_cycle(app);
    Run r;
    r.wall_ms = std::chrono::duration<double, std::milli>(Tick::now() - t0).count();
    if (!grabs) fail(grabs.error().message());
    r.grabs = *grabs;
    r.db_ms = static_cast<double>(profile.ns.load()) / 1e6;
    r.statements = profile.statements.load();
    r.db_cpu_ms = static_cast<double>(profile.cpu_ns.load()) / 1e6;
    if (std::getenv("BENCH_SQL"))
        for (const auto& [sql, e] : profile.by_sql)
            std::printf("    %8.2f ms %6d x %.90s\n", e.first / 1e6, e.second, sql.c_str());
    return r;
}

}  // namespace

int main() {
    const std::int64_t now = 1'800'000'000;
    fake::FakeTvmaze tvmaze;
    fake::FakeProwlarr prowlarr;
    test::FakeQbit qbit;
    setenv(kTvmazeUrlEnv, tvmaze.url().c_str(), 1);

    // Shows: four seasons aired long ago, the fifth with episodes 5 and 6 aired in the last days.
    fake::Indexer ix;
    ix.name = "Bench";
    OJson torrents = OJson::array();
    for (int i = 0; i < kShows; ++i) {
        auto show = fake::make_show(10000 + i, show_name(i));
        std::vector<OJson> eps;
        for (int s = 1; s <= kSeasons; ++s) {
            std::int64_t first = s < kSeasons ? now - (400 - s * 60) * kDay : now - 40 * kDay;
            auto season =
                fake::make_season((10000 + i) * 100LL + s * 10 + 1 - 10, s, kPerSeason, first);
            eps.insert(eps.end(), season.begin(), season.end());
        }
        fake::set_episodes(show, eps);
        tvmaze.put_show(show);
        for (int e : {5, 6}) {
            auto title = fmt::format("Bench.Show.{:03}.S05E{:02}.1080p.WEB.x264-GRP", i, e);
            ix.releases.push_back(fake::make_release(title, 1'500'000'000, 20,
                                                     fmt::format("{:040x}", i * 10 + e), {5000}));
            torrents.push_back({{"hash", fmt::format("{:040x}", i * 10 + e)},
                                {"name", title},
                                {"size", 1'500'000'000},
                                {"progress", 1.0},
                                {"state", "stalledUP"},
                                {"save_path", "/tv/"},
                                {"added_on", now - 60},
                                {"num_seeds", 0}});
        }
    }
    prowlarr.add_indexer(ix);
    qbit.set_torrents_answer(200, torrents.dump());

    test::AppFixture fx;
    if (!fx.app) fail(fx.error);
    AppState& app = *fx.app;
    fx.set_now(now);
    app.module_state<TvTimings>().search_pause = Millis(0);
    if (!fx.configure([&](Config& c) {
            c.prowlarrUrl = prowlarr.url();
            c.prowlarrApiKey = prowlarr.api_key();
            c.qbitUrl = qbit.url();
            c.qbitUsername = "admin";
            c.qbitPassword = "secret";
            c.notifyOnGrab = false;
        }))
        fail("settings");
    for (int i = 0; i < kShows; ++i) {
        auto r = fx.call("follow_show", {{"tvmazeId", 10000 + i}, {"backfill", false}});
        if (!r) fail(r.error().message());
    }
    // Episodes 5 and 6 of season 5 are wanted (aired 12 and 5 days ago: 6 is due as recent, 5
    // as never searched).
    app.with_db([&](Db& db) {
        if (!db.exec("UPDATE episodes SET state = 'wanted' WHERE season = 5 AND number IN (5, 6)"))
            fail("setup update");
    });

    DbProfile profile;
    app.with_db([&](Db& db) {
        sqlite3_trace_v2(db.raw(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, on_profile, &profile);
    });

    auto a = cycle(app, profile);
    if (a.grabs != 2 * kShows) fail(fmt::format("expected {} grabs, got {}", 2 * kShows, a.grabs));
    auto downloaded = app.with_db([](Db& db) {
        auto st = db.prepare("SELECT COUNT(*) FROM episodes WHERE state = 'downloaded'");
        return st && *st->step() ? st->col_int(0) : -1;
    });
    if (downloaded != 2 * kShows)
        fail(fmt::format("expected {} episodes downloaded, got {}", 2 * kShows, downloaded));
    std::printf("cycle, %d shows x %d episodes, %d searches and grabs, %d marked downloaded:\n",
                kShows, kSeasons * kPerSeason, 2 * kShows, 2 * kShows);
    std::printf("  wall %.1f ms, %.3f ms per show\n", a.wall_ms, a.wall_ms / kShows);
    std::printf(
        "  database work %.1f ms of CPU time (target: <= 50 ms), %.0f ms of wall time by "
        "SQLite's own profile, in %lld statements\n",
        a.db_cpu_ms, a.db_ms, static_cast<long long>(a.statements));

    // An hour later: nothing is due, nothing is stale (the usual cycle).
    fx.set_now(now + 3600);
    auto quiet = cycle(app, profile);
    std::printf("cycle an hour later, nothing due or stale:\n");
    std::printf("  wall %.1f ms, %.3f ms per show\n", quiet.wall_ms, quiet.wall_ms / kShows);
    std::printf("  database work %.1f ms of CPU time, %.0f ms of wall time, in %lld statements\n",
                quiet.db_cpu_ms, quiet.db_ms, static_cast<long long>(quiet.statements));

    // 21 hours later: nothing is due (all downloaded), but every show is refreshed.
    fx.set_now(now + 21 * 3600);
    auto b = cycle(app, profile);
    std::printf("cycle 21 h later, every show refreshed from TVmaze, nothing due:\n");
    std::printf("  wall %.1f ms, %.3f ms per show\n", b.wall_ms, b.wall_ms / kShows);
    std::printf("  database work %.1f ms of CPU time, %.0f ms of wall time, in %lld statements\n",
                b.db_cpu_ms, b.db_ms, static_cast<long long>(b.statements));
    app.with_db([&](Db& db) { sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr); });
    // Every cycle's database work stays within the target.
    return std::max({a.db_cpu_ms, quiet.db_cpu_ms, b.db_cpu_ms}) <= 50.0 ? 0 : 1;
}
