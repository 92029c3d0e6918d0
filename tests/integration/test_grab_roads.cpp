// Every road that sends a release to qBittorrent records it in the grab ledger, and every road
// that judges "already had" reads the ledger and qBittorrent's list: real program runs of
// `veltrin invoke` against a real qbittorrent-nox, the fake Prowlarr and the fake model.
#include <gtest/gtest.h>

#include <random>

#include "fakes/fake_model.h"
#include "fakes/fake_prowlarr.h"
#include "support/app_fixture.h"
#include "support/qbit_fixture.h"
#include "support/testutil.h"

using namespace veltrin;
using namespace veltrin::test;

namespace {

std::string random_hash() {
    static std::mt19937_64 rng{std::random_device{}()};
    std::string h;
    for (int i = 0; i < 40; ++i) h += "0123456789abcdef"[rng() % 16];
    return h;
}

// The JSON answers of every search_releases call the model was shown.
std::vector<Json> search_answers(const fake::FakeModel& model) {
    std::vector<Json> out;
    for (const auto& req : model.requests()) {
        const auto& msgs = req["messages"];
        if (!msgs.is_array() || msgs.empty()) continue;
        const auto& last = msgs.back();
        if (last.value("role", "") != "tool" || !last["content"].is_string()) continue;
        const std::string content = last["content"].get<std::string>();
        auto start = content.find('\n'), end = content.rfind('\n');
        if (start == std::string::npos || end <= start) continue;
        auto doc = Json::parse(content.substr(start + 1, end - start - 1), nullptr, false);
        if (doc.is_object() && doc.contains("results")) out.push_back(doc);
    }
    return out;
}

TEST(GrabRoads, ASearchGrabIsAlreadyHadForTheAgentAndNeverProposed) {
    std::string why;
    auto* qbt = QbitProcess::shared(&why);
    if (!qbt) GTEST_SKIP() << why;
    TempDir dir;
    fake::FakeModel model;
    fake::FakeProwlarr prowlarr;
    const std::string hash = random_hash();
    const std::string title = "Arrival.2016.1080p.BluRay.x264-GRP";
    fake::Indexer ix;
    ix.name = "Public";
    ix.match_any_query = true;
    auto release = fake::make_release(title, 9'000'000'000, 120, hash, {2000});
    ix.releases = {release};
    prowlarr.add_indexer(ix);

    const std::map<std::string, std::string> env = {{"VELTRIN_DATA_DIR", dir.str()}};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {VELTRIN_BINARY, "invoke"});
        return run_process(args, env, 120);
    };
    OJson cfg = {{"config",
                  {{"prowlarrUrl", prowlarr.url()},
                   {"prowlarrApiKey", prowlarr.api_key()},
                   {"agentBaseUrl", model.url()},
                   {"qbitUrl", qbt->url()},
                   {"qbitUsername", qbt->username()},
                   {"qbitPassword", qbt->password()},
                   {"qbitCategory", "veltrin-roads"},
                   {"addPaused", true}}}};
    auto r = run({"set_config", cfg.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The Search road, as the front end sends it.
    OJson grab = {
        {"title", title},         {"kind", "movie"},       {"magnetUrl", release["magnetUrl"]},
        {"downloadUrl", nullptr}, {"size", 9'000'000'000}, {"infoHash", hash},
        {"episode", false}};
    r = run({"grab", grab.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(OJson::parse(r.out)["detail"], "Sent to qBittorrent: " + title);
    ASSERT_TRUE(qbt->torrent(hash)) << "qBittorrent has the torrent";

    // The agent's search sees it as had.
    r = run({"agent_send", R"({"text": "arrival"})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto answers = search_answers(model);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0]["results"].size(), 1u) << answers[0].dump();
    EXPECT_EQ(answers[0]["results"][0]["title"], title);
    EXPECT_EQ(answers[0]["results"][0]["alreadyHave"], true) << answers[0].dump();

    // A brief never proposes it.
    r = run({"compile_brief", R"({"prompt": "arrival"})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    OJson save = {{"name", "Films"},      {"prompt", "arrival"}, {"plan", OJson::parse(r.out)},
                  {"cadenceMinutes", 60}, {"mode", "propose"},   {"maxGrabsPerRun", 2},
                  {"maxGbPerRun", 20},    {"maxGbPerDay", 40},   {"enabled", true}};
    r = run({"brief_save", save.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run({"brief_run_now", R"({"id": 1})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("Proposed"), std::string::npos) << r.out;
    r = run({"proposals_list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(OJson::parse(r.out), OJson::array()) << r.out;

    // A proposal of it made before the grab (an older run) is taken out of the inbox by "Grab
    // it" without a second send, which qBittorrent would refuse as a duplicate.
    {
        auto db = open_test_db(dir.path() / "veltrin.db");
        ASSERT_TRUE(db) << db.error().message();
        OJson record = {{"title", title},
                        {"size", 9'000'000'000},
                        {"magnetUrl", release["magnetUrl"]},
                        {"downloadUrl", nullptr},
                        {"infoHash", hash}};
        auto st = db->prepare(
            "INSERT INTO proposals (content_key, result_json, reason, status, first_seen, "
            "last_seen) VALUES ('item:arrival:2016', ?1, 'older run', 'pending', 1, 1)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, record.dump()).run());
    }
    r = run({"proposal_resolve", R"({"id": 1, "approve": true})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\"Already grabbed: " + title + "\"\n");
    r = run({"proposals_list"});
    EXPECT_EQ(OJson::parse(r.out), OJson::array()) << r.out;

    // Even with an empty ledger (a database made anew), qBittorrent's list alone says "had".
    TempDir fresh;
    const std::map<std::string, std::string> env2 = {{"VELTRIN_DATA_DIR", fresh.str()}};
    auto run2 = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {VELTRIN_BINARY, "invoke"});
        return run_process(args, env2, 120);
    };
    ASSERT_EQ(run2({"set_config", cfg.dump()}).exit_code, 0);
    model.clear_requests();
    r = run2({"agent_send", R"({"text": "arrival"})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    answers = search_answers(model);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["results"][0]["alreadyHave"], true) << answers[0].dump();

    (void)qbt->api("POST", "/api/v2/torrents/delete", "hashes=" + hash + "&deleteFiles=true");
}

}  // namespace
