// Fan-out of the aggregated search against the fake Prowlarr on loopback: 50 and 100 indexers
// answering after delays spread evenly from 50 ms to 1 s. The figure is the search's time minus
// the slowest indexer's delay (targets with 100 indexers: 15 ms for the search itself, 25 ms
// through the `search` command). A second run adds one indexer that never answers in time and
// shows the search ending at the limit plus that overhead; it uses a 1 s limit instead of the
// production 15 s so the run stays short. A median past its target is marked MISSED and makes the
// exit status 1.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <filesystem>

#include "core/kernel/app.h"
#include "core/kernel/commands.h"
#include "core/search/fanout.h"
#include "core/search/rank.h"
#include "fakes/fake_prowlarr.h"
#include "support/app_fixture.h"

using namespace veltrin;
using namespace std::chrono_literals;
using Tick = std::chrono::steady_clock;

namespace {

constexpr const char* kKey = "bench-key";
constexpr double kFanOutTargetMs = 15;   // 100 indexers, the search alone
constexpr double kCommandTargetMs = 25;  // 100 indexers, through the `search` command
int missed = 0;

// " (target <= 15 ms: met)", or MISSED when the median is past it.
std::string verdict(double median, double target) {
    if (median <= target) return fmt::format(" [target <= {:.0f} ms: met]", target);
    ++missed;
    return fmt::format(" [target <= {:.0f} ms: MISSED by {:.1f} ms]", target, median - target);
}

double run_once(const ProwlarrClient& client, Millis limit, std::size_t expect_reports) {
    SearchRequest req;
    req.query = "film";
    auto t0 = Tick::now();
    auto out = aggregated_search(client, req, SearchLimits{.indexer_limit = limit});
    double ms = std::chrono::duration<double, std::milli>(Tick::now() - t0).count();
    if (!out || out->indexers.size() != expect_reports) {
        std::fprintf(stderr, "search failed: %s\n",
                     out ? "wrong report count" : out.error().message().c_str());
        std::exit(1);
    }
    return ms;
}

// n indexers of 20 releases each, answering after delays spread evenly from 50 ms to 1 s;
// returns the slowest delay.
Millis add_delayed_indexers(fake::FakeProwlarr& server, int n) {
    Millis slowest{0};
    for (int i = 0; i < n; ++i) {
        fake::Indexer ix;
        ix.name = fmt::format("Indexer {:03}", i);
        ix.match_any_query = true;
        for (int k = 0; k < 20; ++k)
            ix.releases.push_back(fake::make_release(
                fmt::format("Film.{}.{}.2020.1080p.WEB-DL-GRP", i, k), 2'000'000'000, k * 3,
                fmt::format("{:040x}", i * 100 + k), {2000}));
        Millis delay{50 + (n == 1 ? 0 : (950 * i) / (n - 1))};
        slowest = std::max(slowest, delay);
        ix.fault.delay = delay;
        server.add_indexer(std::move(ix));
    }
    return slowest;
}

void fan_out(int n, int rounds, std::optional<double> target) {
    fake::FakeProwlarr server(kKey);
    const Millis slowest = add_delayed_indexers(server, n);
    Config cfg;
    cfg.prowlarrUrl = server.url();
    cfg.prowlarrApiKey = kKey;
    HttpClient http;
    auto client = *ProwlarrClient::create(cfg, http);
    run_once(client, 15'000ms, n);  // warm-up
    std::vector<double> overhead;
    for (int r = 0; r < rounds; ++r)
        overhead.push_back(run_once(client, 15'000ms, n) - slowest.count());
    std::sort(overhead.begin(), overhead.end());
    const double median = overhead[overhead.size() / 2];
    std::printf(
        "%3d indexers, delays 50..%lld ms: search time - slowest delay: median %6.1f ms, min "
        "%6.1f, max %6.1f"
        " (%d rounds)%s\n",
        n, static_cast<long long>(slowest.count()), median, overhead.front(), overhead.back(),
        rounds, target ? verdict(median, *target).c_str() : "");
}

// The whole `search` command as the front end calls it: arguments checked, the fan-out, ranking
// and the answer's JSON text.
void command_path(int n, int rounds) {
    fake::FakeProwlarr server(kKey);
    const Millis slowest = add_delayed_indexers(server, n);
    auto dir = std::filesystem::temp_directory_path() /
               fmt::format("veltrin-fanout-bench-{}", static_cast<long>(::getpid()));
    std::filesystem::create_directories(dir);
    {
        auto app = build_app_state(dir, {}, RunMode::Invoke, veltrin::test::all_modules());
        if (!app) {
            std::fprintf(stderr, "cannot start: %s\n", app.error().message().c_str());
            std::exit(1);
        }
        Config cfg = (*app)->config();
        cfg.prowlarrUrl = server.url();
        cfg.prowlarrApiKey = kKey;
        if (auto saved = (*app)->set_config(cfg); !saved) {
            std::fprintf(stderr, "cannot save settings: %s\n", saved.error().message().c_str());
            std::exit(1);
        }
        CommandTable table;
        register_commands(table, veltrin::test::all_modules());
        std::vector<double> overhead;
        std::size_t bytes = 0;
        for (int r = 0; r <= rounds; ++r) {
            auto t0 = Tick::now();
            auto text = table.invoke_text(**app, "search", R"({"query":"film","kind":"all"})");
            double ms = std::chrono::duration<double, std::milli>(Tick::now() - t0).count();
            if (!text) {
                std::fprintf(stderr, "search failed: %s\n", text.error().message().c_str());
                std::exit(1);
            }
            bytes = text->size();
            if (r > 0) overhead.push_back(ms - slowest.count());  // round 0 warms up
        }
        std::sort(overhead.begin(), overhead.end());
        const double median = overhead[overhead.size() / 2];
        std::printf(
            "%3d indexers through the search command (%zu bytes of JSON out): time - slowest "
            "delay: median %6.1f ms, min %6.1f, max %6.1f (%d rounds)%s\n",
            n, bytes, median, overhead.front(), overhead.back(), rounds,
            verdict(median, kCommandTargetMs).c_str());
    }
    std::filesystem::remove_all(dir);
}

void timed_out(int n, int rounds) {
    fake::FakeProwlarr server(kKey);
    for (int i = 0; i < n; ++i) {
        fake::Indexer ix;
        ix.name = fmt::format("Indexer {:03}", i);
        ix.match_any_query = true;
        ix.releases.push_back(
            fake::make_release(fmt::format("Film.{}.2020.1080p", i), 1, 1, "", {2000}));
        ix.fault.delay = Millis{50 + (500 * i) / std::max(1, n - 1)};
        server.add_indexer(std::move(ix));
    }
    fake::Indexer stuck;
    stuck.name = "Stuck";
    stuck.fault.delay = 10'000ms;
    server.add_indexer(std::move(stuck));
    Config cfg;
    cfg.prowlarrUrl = server.url();
    cfg.prowlarrApiKey = kKey;
    HttpClient http;
    auto client = *ProwlarrClient::create(cfg, http);
    const Millis limit{1000};
    std::vector<double> over;
    for (int r = 0; r < rounds; ++r) over.push_back(run_once(client, limit, n + 1) - limit.count());
    std::sort(over.begin(), over.end());
    std::printf(
        "%3d indexers + 1 that answers after 10 s, limit %lld ms: search time - limit: median "
        "%6.1f ms, "
        "max %6.1f (%d rounds)\n",
        n, static_cast<long long>(limit.count()), over[over.size() / 2], over.back(), rounds);
}

// Small requests one after another (as the downloads view polls qBittorrent), from one thread and
// from four at once: the cost of a request when connections are kept and reused.
void small_requests(int per_thread) {
    fake::FakeProwlarr server(kKey);
    Config cfg;
    cfg.prowlarrUrl = server.url();
    cfg.prowlarrApiKey = kKey;
    HttpClient http;
    auto client = *ProwlarrClient::create(cfg, http);
    for (int threads : {1, 4}) {
        if (!client.system_status()) std::exit(1);  // warm-up
        auto t0 = Tick::now();
        std::vector<std::thread> pool;
        std::atomic<int> failed{0};
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i)
                    if (!client.system_status()) ++failed;
            });
        for (auto& t : pool) t.join();
        double ms = std::chrono::duration<double, std::milli>(Tick::now() - t0).count();
        if (failed) std::exit(1);
        std::printf("%d thread(s) x %d status requests in a row: %6.3f ms per request\n", threads,
                    per_thread, ms / (threads * per_thread));
    }
}

}  // namespace

int main(int argc, char** argv) {
    tune_allocator();  // as the program does at start
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::printf(
        "targets with 100 indexers, median time over the slowest indexer: the search %.0f ms, the "
        "search command %.0f ms; a timed-out indexer ends the search at the limit plus about that "
        "overhead\n",
        kFanOutTargetMs, kCommandTargetMs);
    fan_out(50, rounds, std::nullopt);
    fan_out(100, rounds, kFanOutTargetMs);
    command_path(100, rounds);
    timed_out(100, rounds);
    small_requests(500);
    if (missed) std::printf("%d target(s) MISSED\n", missed);
    return missed ? 1 : 0;
}
