// `veltrin invoke brief_run_now` as a script runs it: the command answers null, the process lives
// until the run it started has finished, and prints the run's report.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_model.h"
#include "fakes/fake_prowlarr.h"
#include "support/testutil.h"

using namespace veltrin;
using namespace veltrin::test;

namespace {

TEST(BriefsCli, RunNowWaitsForItsRunAndPrintsTheReport) {
    TempDir dir;
    fake::FakeModel model;
    fake::FakeProwlarr prowlarr;
    fake::Indexer ix;
    ix.name = "Public";
    ix.match_any_query = true;
    ix.releases = {fake::make_release("Arrival.2016.1080p.BluRay.x264-GRP", 9'000'000'000, 120,
                                      std::string(40, 'a'), {2000})};
    prowlarr.add_indexer(ix);
    // The model answers late: a process that did not wait would be gone before the run ends.
    auto demo = fake::demo_responder();
    // Each answer this fallback gives is the demo responder's answer held back by 400 ms, so the
    // run cannot finish before a process that did not wait for it would have exited.
    model.set_fallback([demo](const Json& req) {
        auto r = demo(req);
        r.fault.delay = std::chrono::milliseconds(400);
        return r;
    });

    const std::map<std::string, std::string> env = {{"VELTRIN_DATA_DIR", dir.str()}};
    // Each call prepends the binary and "invoke", and every process gets the same
    // VELTRIN_DATA_DIR, so what one process saves is what the next one reads.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {VELTRIN_BINARY, "invoke"});
        return run_process(args, env, 120);
    };
    OJson cfg = {{"config",
                  {{"prowlarrUrl", prowlarr.url()},
                   {"prowlarrApiKey", prowlarr.api_key()},
                   {"agentBaseUrl", model.url()},
                   {"qbitUrl", "http://127.0.0.1:" + std::to_string(free_port())}}}};
    // qbitUrl points at a port from free_port() where this test starts no fake.
    auto r = run({"set_config", cfg.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // compile_brief prints the plan as JSON; it is parsed and stored as the brief's "plan" below.
    r = run({"compile_brief", R"({"prompt": "arrival"})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    OJson save = {{"name", "Films"},      {"prompt", "arrival"}, {"plan", OJson::parse(r.out)},
                  {"cadenceMinutes", 60}, {"mode", "propose"},   {"maxGrabsPerRun", 2},
                  {"maxGbPerRun", 20},    {"maxGbPerDay", 40},   {"enabled", true}};
    r = run({"brief_save", save.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // brief_save prints the new brief's id: 1, since this is the first brief in a fresh data
    // folder, and the id used by brief_run_now below.
    EXPECT_EQ(r.out, "1\n");

    r = run({"brief_run_now", R"({"id": 1})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Two lines in order: the command's own answer (null), then the finished run's report, printed
    // only after the delayed model answers came back.
    EXPECT_EQ(r.out,
              "null\n{\"ok\":true,\"text\":\"Proposed Arrival.2016.1080p.BluRay.x264-GRP for "
              "approval.\"}\n");

    // The run was recorded before the process ended.
    r = run({"proposals_list"});
    // A new process sees one proposal, because the brief's "propose" mode leaves the release
    // waiting for approval.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto inbox = OJson::parse(r.out);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0]["briefName"], "Films");
    r = run({"briefs_list"});
    auto briefs = OJson::parse(r.out);
    EXPECT_GT(briefs[0]["lastRunAt"].get<std::int64_t>(), 0);
    EXPECT_EQ(briefs[0]["lastReport"], "Proposed Arrival.2016.1080p.BluRay.x264-GRP for approval.");

    // No brief has id 9: exit code 1 with the message on standard error.
    r = run({"brief_run_now", R"({"id": 9})"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("brief not found"), std::string::npos) << r.err;
}

}  // namespace
