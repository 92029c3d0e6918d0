// The agent core's own cost per step: tool dispatch, guards, JSON in and out, events and the chat
// history row, with 200 results in the run's table and a conversation that already holds a
// 25-result search answer.
//   1. The core alone: one step's work without the model transfer (encode the request, decode a
//      reply with a tool call, run the tool, summarise, wrap the answer, emit, store), repeated.
//   2. Whole runs of 12 steps against the fake model on loopback, answering at once: per step,
//      including the loopback round trip.
// Target: under 2 ms per step.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "core/agent/llm.h"
#include "core/agent/run.h"
#include "core/agent/tools.h"
#include "fakes/fake_model.h"
#include "support/app_fixture.h"

using namespace veltrin;
using Tick = std::chrono::steady_clock;
namespace fk = veltrin::fake;

namespace {

// 200 entries keyed "r1" to "r200" by fill_results; reply_body and the fallback pick ids as i %
// kResults + 1, so every proposed id exists in the table.
constexpr int kResults = 200;

// Season and episode come from i / 20 + 1 and i % 20 + 1, so i = 1 gives S01E02, i = 25 gives
// S02E06 and i = 200 gives S11E01; seeders equal i, so they run from 1 to 200.
void fill_results(RunContext& ctx) {
    for (int i = 1; i <= kResults; ++i) {
        ResultEntry e;
        e.title = fmt::format("Some.Show.S{:02}E{:02}.1080p.WEB-DL.DDP5.1.H.264-GRP", i / 20 + 1,
                              i % 20 + 1);
        e.content_key = fmt::format("tv:some show:s{:02}e{:02}", i / 20 + 1, i % 20 + 1);
        e.indexer = "Indexer";
        e.resolution = "1080p";
        e.source = "WEB-DL";
        e.codec = "x264";
        e.magnet_url = "magnet:?xt=urn:btih:" + std::string(40, 'a');
        e.seeders = i;
        e.size = 1'500'000'000;
        ctx.results.emplace(fmt::format("r{}", i), std::move(e));
    }
    // next_result is set to the number of entries just added.
    ctx.next_result = kResults;
}

// A conversation as it stands a few steps into a run: system, user, a search call and its answer.
std::vector<ChatMsg> conversation() {
    std::vector<ChatMsg> msgs{ChatMsg::system(base_prompt()), ChatMsg::user("find some show")};
    msgs.push_back(ChatMsg{
        "assistant",
        std::nullopt,
        std::vector<ToolCall>{{"c0", "function", {"search_releases", R"({"query":"some show"})"}}},
        {}});
    // The 25 results use the same ids "r1" to "r25" as the run's table, so the conversation refers
    // to results the tools can find.
    OJson answer = {{"query", "some show"}, {"results", OJson::array()}, {"searchesRemaining", 7}};
    for (int i = 1; i <= 25; ++i)
        answer["results"].push_back(
            {{"id", fmt::format("r{}", i)},
             {"title", fmt::format("Some.Show.S01E{:02}.1080p.WEB-DL.DDP5.1.H.264-GRP", i)},
             {"sizeGb", 1.5},
             {"seeders", i},
             {"indexer", "Indexer"},
             {"resolution", "1080p"},
             {"source", "WEB-DL"},
             {"codec", "x264"},
             {"seasonPack", false},
             {"alreadyHave", false}});
    // The tool message carries id "c0", pairing it with the assistant's search call above.
    msgs.push_back(ChatMsg::tool(tool_message_content(answer), "c0"));
    return msgs;
}

// Builds a chat-completions reply with one propose_release call; the doubled braces are fmt
// escapes for literal braces. With i = 0 the call proposes r1, with i = 199 r200, and with i = 200
// it wraps back to r1.
std::string reply_body(int i) {
    OJson msg = {{"role", "assistant"},
                 {"content", nullptr},
                 {"tool_calls",
                  {{{"id", fmt::format("call_{}", i)},
                    {"type", "function"},
                    {"function",
                     {{"name", "propose_release"},
                      {"arguments", fmt::format(R"({{"result_id":"r{}","reason":"best swarm"}})",
                                                i % kResults + 1)}}}}}}};
    return OJson{{"id", "x"}, {"choices", {{{"index", 0}, {"message", msg}}}}}.dump();
}

}  // namespace

int main() {
    test::AppFixture fx;
    if (!fx.app) {
        std::fprintf(stderr, "set-up failed: %s\n", fx.error.c_str());
        return 1;
    }

    // 1. The core alone.
    {
        // Integer division drops any remainder of 2000 that is not a whole run, which is why done
        // is recomputed below.
        const int steps = 2000;
        double total_ms = 0, tool_ms = 0, db_ms = 0;
        for (int run = 0; run < steps / kStepLimit; ++run) {
            // A fresh context and conversation for each run, with the tool budget far above the
            // steps per run.
            RunContext ctx(RunKind::chat(), true);
            ctx.tool_budget = 1000;
            fill_results(ctx);
            auto msgs = conversation();
            // The clock starts after set-up, so filling 200 results and building the conversation
            // are not counted per step.
            auto t0 = Tick::now();
            for (int s = 0; s < kStepLimit; ++s) {
                emit_step(*fx.app, "bench", "thinking", OJson::object());
                const OJson tools = tool_list(ctx.kind, ctx.may_grab);
                // msgs grows by two messages each step, so later steps encode a longer request.
                std::string body = chat_request_body("m", msgs, &tools);
                auto reply = decode_chat_response(reply_body(run * kStepLimit + s));
                // A failed decode or an empty request body ends the bench with status 1.
                if (!reply || body.empty()) return 1;
                // reply_body always puts exactly one tool call in the reply, so the first call is
                // read without checking.
                const auto& call = (*reply->tool_calls)[0];
                // Arguments that do not parse fall back to an empty object rather than ending the
                // run.
                Json args = parse_json<Json>(call.function.arguments).value_or(Json::object());
                // The assistant reply is appended before its tool answer, keeping the
                // call-then-result order of conversation().
                msgs.push_back(*reply);
                emit_step(*fx.app, "bench", "tool_call",
                          {{"tool", call.function.name}, {"args", args}});
                auto tA = Tick::now();
                OJson answer = run_tool(*fx.app, ctx, call.function.name, args);
                tool_ms += std::chrono::duration<double, std::milli>(Tick::now() - tA).count();
                std::string summary = step_summary(call.function.name, args, answer);
                emit_step(*fx.app, "bench", "tool_result",
                          {{"tool", call.function.name}, {"summary", summary}, {"detail", answer}});
                auto tB = Tick::now();
                // The history row is timed on its own: ts is bound to 1, the content is the
                // summary and the payload is the compacted answer.
                fx.app->with_db([&](Db& db) {
                    auto st = db.prepare(
                        "INSERT INTO chat_messages (ts, role, content, tool_name, tool_payload) "
                        "VALUES (?1, 'tool', ?2, ?3, ?4)");
                    st->bind(1, 1)
                        .bind(2, summary)
                        .bind(3, call.function.name)
                        .bind(4, compact(answer));
                    (void)st->run();
                });
                db_ms += std::chrono::duration<double, std::milli>(Tick::now() - tB).count();
                msgs.push_back(ChatMsg::tool(tool_message_content(answer), call.id));
            }
            total_ms += std::chrono::duration<double, std::milli>(Tick::now() - t0).count();
            // Proposals are cleared outside the timed part, so each run starts with an empty
            // proposals table.
            fx.app->with_db([](Db& db) { (void)db.exec("DELETE FROM proposals"); });
        }
        int done = (steps / kStepLimit) * kStepLimit;
        std::printf("core alone: %.3f ms per step (%d steps, %d results in the table)\n",
                    total_ms / done, done, kResults);
        std::printf("  tool %.3f, history row %.3f\n", tool_ms / done, db_ms / done);
    }

    // 2. Whole runs against the fake model on loopback.
    {
        fk::FakeModel model;
        std::atomic<int> n{0};
        // Each request the fallback answers takes the next counter value, so successive steps
        // propose r1, r2 and so on, wrapping after r200.
        model.set_fallback([&n](const Json&) {
            int i = n++;
            return fk::call("propose_release", {{"result_id", fmt::format("r{}", i % kResults + 1)},
                                                {"reason", "best swarm"}});
        });
        fx.configure([&](Config& c) { c.agentBaseUrl = model.url(); });
        const int runs = 20;
        double total_ms = 0;
        for (int r = 0; r < runs; ++r) {
            RunContext ctx(RunKind::chat(), true);
            ctx.tool_budget = 1000;
            fill_results(ctx);
            auto t0 = Tick::now();
            auto out = run_agent(*fx.app, ctx, conversation(), "bench", true);
            total_ms += std::chrono::duration<double, std::milli>(Tick::now() - t0).count();
            if (!out) {
                std::fprintf(stderr, "run failed: %s\n", out.error().message().c_str());
                return 1;
            }
            fx.app->with_db([](Db& db) { (void)db.exec("DELETE FROM proposals"); });
        }
        // The per-step figure divides by runs times kStepLimit, counting every run as a full
        // kStepLimit steps.
        std::printf("whole step with the loopback model: %.3f ms per step (%d runs of %d steps)\n",
                    total_ms / (runs * kStepLimit), runs, kStepLimit);
    }
    return 0;
}
