// Nothing is grabbed twice after a crash: the real program is killed with SIGKILL at random
// moments while it sends releases to a real qbittorrent-nox (scheduler cycles and proposal
// approvals), restarted each time, and the duplicate sends are counted: there must be none.
// Heavy (over a hundred program runs): skipped under the sanitizers.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/kernel/db.h"
#include "fakes/fake_prowlarr.h"
#include "fakes/fake_tvmaze.h"
#include "support/app_fixture.h"
#include "support/loopback_server.h"
#include "support/qbit_fixture.h"
#include "support/testutil.h"

extern char** environ;

using namespace veltrin;
using namespace veltrin::test;
using namespace std::chrono_literals;

namespace {

constexpr int kShows = 20;
constexpr int kSeasons = 8;  // one aired episode in each (never enough for a season pack)
// Runs are started until this many were killed in their grab phase (a run may end first).
constexpr int kCycleKills = 60;
constexpr int kApprovalKills = 45;
constexpr int kProposals = 60;
const std::string kCategory = "veltrin-kill";

std::int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Serves the .torrent files of the releases, each answer a little late so that kills land while
// sends are in flight, and counts the requests.
class TorrentServer {
  public:
    TorrentServer() {
        server_.http().Get(R"(/t/(\d+))",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               const int i = std::stoi(req.matches[1]);
                               hits_.fetch_add(1);
                               server_.sleep_unless_stopping(std::chrono::milliseconds(40));
                               std::lock_guard lk(mu_);
                               auto it = files_.find(i);
                               if (it == files_.end()) {
                                   res.status = 404;
                                   return;
                               }
                               res.set_content(it->second, "application/x-bittorrent");
                           });
        server_.start();
    }
    // The release's download address; its torrent is named `title`.
    std::string add(int i, const std::string& title, std::string* hash) {
        auto t = make_torrent(title, "content of " + title);
        *hash = t.info_hash;
        std::lock_guard lk(mu_);
        files_[i] = t.bytes;
        return server_.url() + "/t/" + std::to_string(i);
    }
    int hits() const { return hits_.load(); }

  private:
    LoopbackServer server_;
    std::mutex mu_;
    std::map<int, std::string> files_;
    std::atomic<int> hits_{0};
};

// One run of `veltrin invoke`, killed with SIGKILL `kill_after` after the torrent server saw its
// `nth` request since the start (never killed when that does not come before it ends). True when
// it was killed.
bool run_and_kill(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  TorrentServer& torrents, int nth, std::chrono::milliseconds kill_after) {
    std::vector<std::string> argv = {VELTRIN_BINARY, "invoke"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("VELTRIN_")) continue;
        envs.emplace_back(kv);
    }
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int base = torrents.hits();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn: " << rc;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return false;  // ended by itself
        if (torrents.hits() - base >= nth) {
            std::this_thread::sleep_for(kill_after);
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return WIFSIGNALED(status);
        }
        std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "a run did not end within 60 s";
    return false;
}

TEST(GrabKill, KilledCyclesAndApprovalsNeverSendTwice) {
#if defined(VELTRIN_TEST_ASAN) || defined(VELTRIN_TEST_TSAN)
    GTEST_SKIP() << "over a hundred program runs: too slow under a sanitizer";
#endif
    std::string why;
    auto* qbt = QbitProcess::shared(&why);
    if (!qbt) GTEST_SKIP() << why;
    const auto started = std::chrono::steady_clock::now();
    TempDir dir;
    fake::FakeTvmaze tvmaze;
    fake::FakeProwlarr prowlarr;
    TorrentServer torrents;
    const std::int64_t now = wall_now();

    // The releases: two copies of every episode (different groups, different torrents).
    fake::Indexer ix;
    ix.name = "Kill";
    std::map<std::string, std::int64_t> episode_of;  // info hash -> episode id
    int n = 0;
    for (int s = 0; s < kShows; ++s) {
        const std::string name = fmt::format("Kill Show N{:02}", s);
        auto show = fake::make_show(7000 + s, name);
        std::vector<OJson> eps;
        for (int season = 1; season <= kSeasons; ++season) {
            auto one = fake::make_season((7000 + s) * 100 + season, season, 1, now - 2 * 86400);
            eps.insert(eps.end(), one.begin(), one.end());
            for (const char* grp : {"GRPA", "GRPB"}) {
                const std::string title =
                    fmt::format("Kill.Show.N{:02}.S{:02}E01.1080p.WEB.x264-{}", s, season, grp);
                auto r = fake::make_release(title, 1'000'000'000, 50, "", {5000});
                std::string hash;
                r["downloadUrl"] = torrents.add(n++, title, &hash);
                episode_of[hash] = (7000 + s) * 100 + season;
                ix.releases.push_back(r);
            }
        }
        fake::set_episodes(show, eps);
        tvmaze.put_show(show);
    }
    prowlarr.add_indexer(ix);

    const std::vector<std::string> env = {"VELTRIN_DATA_DIR=" + dir.str(),
                                          "VELTRIN_TVMAZE_URL=" + tvmaze.url(),
                                          "VELTRIN_TEST_HOOKS=1", "VELTRIN_TEST_SEARCH_PAUSE_MS=0"};
    std::map<std::string, std::string> env_map;
    for (const auto& e : env) env_map[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {VELTRIN_BINARY, "invoke"});
        return run_process(args, env_map, 120);
    };
    OJson cfg = {{"config",
                  {{"prowlarrUrl", prowlarr.url()},
                   {"prowlarrApiKey", prowlarr.api_key()},
                   {"qbitUrl", qbt->url()},
                   {"qbitUsername", qbt->username()},
                   {"qbitPassword", qbt->password()},
                   {"qbitCategory", kCategory},
                   {"addPaused", true},
                   {"agentEnabled", false}}}};
    ASSERT_EQ(run({"set_config", cfg.dump()}).exit_code, 0);
    for (int s = 0; s < kShows; ++s) {
        auto r =
            run({"follow_show", fmt::format(R"({{"tvmazeId": {}, "backfill": true}})", 7000 + s)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    std::mt19937 rng{std::random_device{}()};
    int kills = 0;
    for (int i = 0; i < 2 * kCycleKills && kills < kCycleKills; ++i) {
        const int nth = 1 + static_cast<int>(rng() % 3);
        const auto after = std::chrono::milliseconds(rng() % 90);
        if (run_and_kill({"run_scheduler_now"}, env, torrents, nth, after)) ++kills;
    }
    // One cycle to the end settles what the last kill left and grabs what is still wanted.
    auto last = run({"run_scheduler_now"});
    ASSERT_EQ(last.exit_code, 0) << last.err;
    const int cycle_kills = kills;

    // The approvals: proposals of releases of their own, approved and killed mid-grab.
    {
        auto db = open_test_db(dir.path() / "veltrin.db");
        ASSERT_TRUE(db) << db.error().message();
        for (int p = 0; p < kProposals; ++p) {
            const std::string title = fmt::format("Kill.Proposal.Film.{:02}.2019.1080p-GRP", p);
            std::string hash;
            OJson record = {
                {"title", title},        {"fullTitle", title},
                {"size", 2'000'000'000}, {"seeders", 40},
                {"magnetUrl", nullptr},  {"downloadUrl", torrents.add(n++, title, &hash)},
                {"infoHash", nullptr}};
            episode_of[hash] = -(p + 1);  // proposals as negative ids
            auto st = db->prepare(
                "INSERT INTO proposals (content_key, result_json, reason, status, first_seen, "
                "last_seen) VALUES (?1, ?2, 'r', 'pending', ?3, ?3)");
            ASSERT_TRUE(st);
            st->bind(1, fmt::format("item:kill proposal film {:02}:2019", p))
                .bind(2, record.dump())
                .bind(3, now);
            ASSERT_TRUE(st->run());
        }
    }
    int duplicate_answers = 0;
    // The proposals not approved yet, read while no program runs (a killed approval may have
    // left one 'approving': approving it again settles it first).
    auto pending_ids = [&] {
        std::vector<std::int64_t> ids;
        auto db = open_test_db(dir.path() / "veltrin.db");
        EXPECT_TRUE(db);
        if (!db) return ids;
        auto st = db->prepare("SELECT id FROM proposals WHERE status <> 'approved' ORDER BY id");
        while (*st->step()) ids.push_back(st->col_int(0));
        return ids;
    };
    int approval_kills = 0;
    for (int i = 0; i < 2 * kApprovalKills && approval_kills < kApprovalKills; ++i) {
        auto ids = pending_ids();
        if (ids.empty()) break;
        auto id = ids[rng() % ids.size()];
        const auto after = std::chrono::milliseconds(rng() % 50);
        if (run_and_kill({"proposal_resolve", fmt::format(R"({{"id": {}, "approve": true}})", id)},
                         env, torrents, 1, after))
            ++approval_kills;
    }
    // The inbox settles what the last kill left; every proposal still waiting is approved to the
    // end: none may be refused as a duplicate.
    ASSERT_EQ(run({"proposals_list"}).exit_code, 0);
    for (auto id : pending_ids()) {
        auto r = run({"proposal_resolve", fmt::format(R"({{"id": {}, "approve": true}})", id)});
        if (r.err.find("duplicate") != std::string::npos) ++duplicate_answers;
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    kills += approval_kills;

    // What qBittorrent holds, and what the database says of it.
    auto list = nlohmann::json::parse(
        qbt->api("GET", "/api/v2/torrents/info", "category=" + kCategory), nullptr, false);
    ASSERT_TRUE(list.is_array());
    std::map<std::int64_t, int> per_item;
    std::set<std::int64_t> held_episodes, held_proposals;
    for (const auto& t : list) {
        auto it = episode_of.find(t.value("hash", ""));
        ASSERT_NE(it, episode_of.end()) << t.dump();
        ++per_item[it->second];
        if (it->second > 0)
            held_episodes.insert(it->second);
        else
            held_proposals.insert(-it->second);
    }
    int twice = 0;
    for (const auto& [item, count] : per_item)
        if (count > 1) twice += count - 1;

    auto db = open_test_db(dir.path() / "veltrin.db");
    ASSERT_TRUE(db);
    int lost_marks = 0;  // a torrent in qBittorrent whose episode is still wanted
    for (auto ep : held_episodes) {
        auto st = db->prepare("SELECT state FROM episodes WHERE tvmaze_ep_id = ?1");
        st->bind(1, ep);
        ASSERT_TRUE(*st->step());
        if (st->col_text(0) != "grabbed") ++lost_marks;
    }
    int failed_as_duplicate = 0;
    {
        auto st = db->prepare(
            "SELECT count(*) FROM activity WHERE kind = 'error' AND message LIKE '%duplicate%'");
        ASSERT_TRUE(*st->step());
        failed_as_duplicate = static_cast<int>(st->col_int(0));
    }
    int stuck = 0, unsettled = 0, approved_without_grab = 0;
    {
        auto st = db->prepare("SELECT count(*) FROM proposals WHERE status NOT IN ('approved')");
        ASSERT_TRUE(*st->step());
        stuck = static_cast<int>(st->col_int(0));
        // An approval that says "approved" must have its torrent (proposal ids follow the
        // order they were made in).
        auto approved = db->prepare("SELECT id FROM proposals WHERE status = 'approved'");
        while (*approved->step())
            if (!held_proposals.count(approved->col_int(0))) ++approved_without_grab;
        auto rows = db->prepare("SELECT count(*) FROM grab_ledger WHERE state = 'sending'");
        ASSERT_TRUE(*rows->step());
        unsettled = static_cast<int>(rows->col_int(0));
    }
    // Every item is in qBittorrent exactly once, with its ledger row.
    int ledger_rows = 0;
    {
        auto st = db->prepare("SELECT count(*) FROM grab_ledger WHERE state = 'grabbed'");
        ASSERT_TRUE(*st->step());
        ledger_rows = static_cast<int>(st->col_int(0));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "kill test: %d kills (%d in cycles, %d in approvals), %d sends, %zu torrents, "
        "%d duplicates (%d same item twice, %d refused as duplicate, %d refused approvals), "
        "%d episodes held but wanted, %d proposals not approved, %d approved without a "
        "torrent, %d ledger rows unsettled; %.1f s\n",
        kills, cycle_kills, approval_kills, torrents.hits(), list.size(),
        twice + failed_as_duplicate + duplicate_answers, twice, failed_as_duplicate,
        duplicate_answers, lost_marks, stuck, approved_without_grab, unsettled, seconds);
    EXPECT_GE(kills, 100);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(failed_as_duplicate, 0);
    EXPECT_EQ(duplicate_answers, 0);
    EXPECT_EQ(lost_marks, 0);
    EXPECT_EQ(stuck, 0);
    EXPECT_EQ(approved_without_grab, 0);
    EXPECT_EQ(unsettled, 0);
    EXPECT_EQ(static_cast<std::size_t>(ledger_rows), list.size());
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kSeasons * kShows + kProposals));

    (void)qbt->api(
        "POST", "/api/v2/torrents/delete", "hashes=" + [&] {
            std::string all;
            for (const auto& t : list) all += (all.empty() ? "" : "|") + t.value("hash", "");
            return all;
        }() + "&deleteFiles=true");
}

}  // namespace
