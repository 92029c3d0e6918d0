// `veltrin invoke run_scheduler_now` as a system timer runs it: the command answers null, and the
// process lives until the cycle it started has finished.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_prowlarr.h"
#include "fakes/fake_tvmaze.h"
#include "support/testutil.h"

using namespace veltrin;
using namespace veltrin::test;

namespace {

TEST(TvCli, RunSchedulerNowWaitsForItsCycle) {
    TempDir dir;
    fake::FakeTvmaze tvmaze;
    fake::FakeProwlarr prowlarr;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto show = fake::make_show(6001, "Night Ferry");
    fake::set_episodes(show, fake::make_season(600101, 1, 1, now - 86400));
    tvmaze.put_show(show);
    // The search answers late: a process that did not wait would be gone before the cycle ends.
    fake::Indexer ix;
    ix.name = "Slow";
    ix.fault.delay = std::chrono::milliseconds(800);
    prowlarr.add_indexer(ix);

    const std::map<std::string, std::string> env = {{"VELTRIN_DATA_DIR", dir.str()},
                                                    {"VELTRIN_TVMAZE_URL", tvmaze.url()}};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {VELTRIN_BINARY, "invoke"});
        return run_process(args, env, 120);
    };
    OJson cfg = {{"config",
                  {{"prowlarrUrl", prowlarr.url()},
                   {"prowlarrApiKey", prowlarr.api_key()},
                   {"qbitUrl", "http://127.0.0.1:" + std::to_string(free_port())}}}};
    auto r = run({"set_config", cfg.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run({"follow_show", R"({"tvmazeId": 6001, "backfill": true})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    r = run({"run_scheduler_now"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    EXPECT_NE(r.err.find("[veltrin] scheduler cycle: 1 show(s), 1 wanted episode(s)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[veltrin] manual cycle done: 0 grabs"), std::string::npos) << r.err;

    // The cycle recorded its search before the process ended.
    r = run({"get_show_episodes", R"({"tvmazeId": 6001})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto eps = OJson::parse(r.out);
    ASSERT_EQ(eps.size(), 1u);
    EXPECT_GT(eps[0]["lastSearchedAt"].get<std::int64_t>(), 0) << r.out;
    EXPECT_EQ(eps[0]["state"], "wanted");
}

}  // namespace
