// The assistant chat on the fake model: refusals, the context window, history, deadlines that
// really stop the model request, the step limit, and `veltrin invoke agent_send`.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/agent/chat.h"
#include "core/agent/context.h"
#include "core/agent/run.h"
#include "fakes/fake_model.h"
#include "support/app_fixture.h"
#include "support/event_recorder.h"
#include "support/testutil.h"

using namespace veltrin;
using namespace veltrin::test;
using namespace std::chrono_literals;
namespace fk = veltrin::fake;

namespace {

// Drives the agent chat end to end against a scripted fake model, with `recording` building
// Services that carry only the shared event recorder. Each Chat test points the agent at the fake
// model and the other services at unused ports, sends messages through fx.call, and checks three
// views together: the requests the model received, the step events recorded, and the history read
// back through agent_history. Runs are spawned in the background, so each send is followed by
// wait_spawned before anything is checked. Helpers write chat_messages rows straight into the
// database and attach stray rows to conversation 1, so old or oversized history needs no run to
// set up. The last test runs the built binary as separate processes sharing one data directory.
Services recording(std::shared_ptr<EventRecorder> r) {
    Services s;
    s.events = std::move(r);
    return s;
}

// Members initialize in declaration order, so events must come before fx, which receives it
// through recording; model is a separate fake server whose URL is written into the config in
// SetUp.
class Chat : public ::testing::Test {
  protected:
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    // The fixture and the test share one recorder, so events the app emits during runs can be read
    // through events.
    AppFixture fx{all_modules(), recording(events)};
    fk::FakeModel model;

    void SetUp() override {
        // Each assert aborts SetUp, and so the test, if the app failed to start or the config was
        // refused; the fixture's error text is printed on failure.
        ASSERT_TRUE(fx.app) << fx.error;
        ASSERT_TRUE(fx.configure([&](Config& c) {
            // Every agent request in these tests goes to the fake model unless a test reconfigures
            // agentBaseUrl.
            c.agentBaseUrl = model.url();
            // Nothing answers here: tools that reach qBittorrent or Prowlarr fail quickly.
            c.qbitUrl = "http://127.0.0.1:" + std::to_string(free_port());
            c.prowlarrUrl = "http://127.0.0.1:" + std::to_string(free_port());
            c.prowlarrApiKey = "k";
        }));
    }

    // Returns the run id on success and the error text behind "error: " on failure, so a test can
    // compare one string either way; callers that ignore the result still go on to wait_spawned.
    std::string send(const std::string& text) {
        auto r = fx.call("agent_send", {{"text", text}});
        return r ? r->get<std::string>() : "error: " + r.error().message();
    }

    // The compacted result is parsed back into Json; a failed call yields a default Json instead.
    Json history() {
        auto h = fx.call("agent_history");
        return h ? Json::parse(compact(*h)) : Json();
    }

    // Inserts n rows of one role with ts 1 and content "<role> <index>", counting from first; for
    // example insert_rows(1, "user", 3) stores "user 3". The ASSERTs inside the lambda return only
    // from the lambda, not from the test.
    void insert_rows(int n, const char* role, int first = 0) {
        fx.app->with_db([&](Db& db) {
            auto st =
                db.prepare("INSERT INTO chat_messages (ts, role, content) VALUES (1, ?1, ?2)");
            ASSERT_TRUE(st);
            for (int i = 0; i < n; ++i) {
                // The statement is reset before each row so it can be rebound and run again.
                st->reset();
                st->bind(1, role).bind(2, fmt::format("{} {}", role, first + i));
                ASSERT_TRUE(st->run());
            }
        });
        // Rows are adopted after each call, so rows inserted across several calls all land in
        // conversation 1.
        adopt_rows();
    }

    // Rows written without a conversation join the first one.
    void adopt_rows() {
        fx.app->with_db([&](Db& db) {
            // INSERT OR IGNORE keeps repeated calls harmless once conversation 1 exists; only rows
            // still without a conversation are moved, so rows in other conversations stay put.
            ASSERT_TRUE(db.exec("INSERT OR IGNORE INTO conversations (id, title, created_at, "
                                "updated_at) VALUES (1, 'Earlier', 1, 1)"));
            ASSERT_TRUE(db.exec(
                "UPDATE chat_messages SET conversation_id = 1 WHERE conversation_id IS NULL"));
        });
    }
};

// A disabled agent and a whitespace-only message are both refused before any run starts, leaving
// no history and no events; the next valid send still gets a run id and stores both the question
// and the reply.
TEST_F(Chat, Refusals) {
    ASSERT_TRUE(fx.configure([](Config& c) { c.agentEnabled = false; }));
    EXPECT_EQ(fx.error_of("agent_send", {{"text", "hi"}}), "the agent is disabled in Settings");
    ASSERT_TRUE(fx.configure([](Config& c) { c.agentEnabled = true; }));

    // Spaces, a tab and a newline all count as empty, so the text is trimmed before the check.
    EXPECT_EQ(fx.error_of("agent_send", {{"text", " \t\n "}}), "empty message");
    EXPECT_EQ(history().size(), 0u);
    EXPECT_TRUE(events->events().empty());

    model.script({fk::say("hello")});
    // The run id is "chat-" plus the fixture clock in seconds, as the later set_now calls show.
    EXPECT_EQ(send("hi"), "chat-1700000000");  // the flag was cleared by the refusal
    fx.app->wait_spawned();
    // Two rows once the run has ended: the user's message and the model's reply.
    EXPECT_EQ(history().size(), 2u);
}

// run_agent is called directly, so only the check at the start of the run can refuse it; zero chat
// calls shows the refusal comes before any model request.
TEST_F(Chat, DisabledBetweenSendAndRunEmitsOnlyTheError) {
    // A run started while enabled and then switched off stops at its start with the text.
    model.script({fk::say("never")});
    RunContext ctx(RunKind::chat(), true);
    ASSERT_TRUE(fx.configure([](Config& c) { c.agentEnabled = false; }));
    auto r = run_agent(*fx.app, ctx, {ChatMsg::user("x")}, "chat-1", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the agent is disabled in Settings");
    // Nothing is recorded: the failure comes back only as the returned error.
    EXPECT_TRUE(events->events().empty());
    EXPECT_EQ(model.chat_calls(), 0u);
}

TEST_F(Chat, HangingModelIsCutAtItsDeadlineAndChatWorksAgain) {
    // The deadline is shortened to 400 ms so the hanging reply is cut quickly; the 10 s bound
    // below shows the model request itself is abandoned rather than waited out.
    fx.app->module_state<AgentTimings>().chat_deadline = 400ms;
    model.script({fk::hang()});
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(send("are you there?"), "chat-1700000000");
    // While the run lasts, another message is refused and stores nothing.
    EXPECT_EQ(fx.error_of("agent_send", {{"text", "hello?"}}),
              "the agent is still working on the previous message");
    fx.app->wait_spawned();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // A cut run emits only thinking and then error, and stores the user message plus a row
    // repeating the error text behind a ⚠ sign.
    EXPECT_EQ(events->step_kinds(), (std::vector<std::string>{"thinking", "error"}));
    EXPECT_EQ(events->events().back().second["payload"]["message"],
              "the run exceeded its 5-minute deadline");
    auto h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1]["content"], "⚠ the run exceeded its 5-minute deadline");

    // At once usable again.
    events->clear();
    model.script({fk::say("back")});
    // The clock moves on one second so the new run id, chat-1700000001, differs from the first.
    fx.set_now(1'700'000'001);
    ASSERT_EQ(send("again"), "chat-1700000001");
    fx.app->wait_spawned();
    EXPECT_EQ(events->step_kinds(), (std::vector<std::string>{"thinking", "text", "done"}));
    EXPECT_EQ(history().back()["content"], "back");
}

TEST_F(Chat, ShutdownEndsARunPromptly) {
    model.script({fk::hang()});
    ASSERT_EQ(send("wait"), "chat-1700000000");
    // The run is given 100 ms to get going before the shutdown token is cancelled; it must then
    // end within 3 s with an error as its last step.
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    fx.app->shutdown.cancel();
    fx.app->wait_spawned();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(events->step_kinds().back(), "error");
}

TEST_F(Chat, ModelDownOrBroken) {
    ASSERT_TRUE(fx.configure(
        [](Config& c) { c.agentBaseUrl = "http://127.0.0.1:" + std::to_string(free_port()); }));
    send("hi");
    fx.app->wait_spawned();
    std::string down = events->events().back().second["payload"]["message"];
    // rfind(prefix, 0) == 0 tests that the message starts with the prefix; the stored row repeats
    // the event's message behind ⚠.
    EXPECT_EQ(down.rfind("agent model unreachable: ", 0), 0u) << down;
    EXPECT_EQ(history().back()["content"], "⚠ " + down);

    ASSERT_TRUE(fx.configure([&](Config& c) { c.agentBaseUrl = model.url(); }));
    events->clear();
    // A 500 answer with body boom: the error message carries both the status and the body.
    model.script({fk::raw("boom", 500)});
    send("hi again");
    fx.app->wait_spawned();
    EXPECT_EQ(events->events().back().second["payload"]["message"], "agent model error 500: boom");
}

TEST_F(Chat, ContextWindowAndMessageCut) {
    // Twenty user/assistant pairs, then three tool rows that are newer still, so the window has to
    // skip them.
    for (int i = 0; i < 20; ++i) {
        insert_rows(1, "user", i);
        insert_rows(1, "assistant", i);
    }
    insert_rows(3, "tool");
    model.script({fk::say("ok")});
    // A 5000-char message with 'b' at index 3999, padded with two spaces on each side: it is
    // trimmed first and then cut to 4000 chars, so the b ends the text; cutting before trimming
    // would have kept the leading spaces and dropped the b.
    std::string longer(5000, 'a');
    longer.replace(3999, 1, "b");
    send("  " + longer + "  ");
    fx.app->wait_spawned();
    auto reqs = model.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& msgs = reqs[0]["messages"];
    // The new message is stored before the window is read, so it is one of the 16: assistant 12
    // through assistant 19 make the other 15.
    ASSERT_EQ(msgs.size(), 17u);  // system + the 16 newest user and assistant rows
    EXPECT_EQ(msgs[0]["role"], "system");
    EXPECT_EQ(msgs[1]["content"], "assistant 12");  // chronological: oldest of the window first
    EXPECT_EQ(msgs[15]["content"], "assistant 19");
    std::string sent = msgs[16]["content"];
    EXPECT_EQ(sent.size(), 4000u);
    EXPECT_EQ(sent.back(), 'b');
    // Tool rows never reach the model as messages, even when they are the newest stored rows.
    for (const auto& m : msgs) EXPECT_NE(m["role"], "tool");
}

TEST_F(Chat, HistoryIsTheNewest400AndClearEmptiesIt) {
    // In a fresh database the 450 rows get ids 1 to 450; keeping the newest 400 starts the history
    // at id 51 and ends it at id 450, whose content is "user 449" because indices start at 0.
    insert_rows(450, "user");
    auto h = history();
    ASSERT_EQ(h.size(), 400u);
    EXPECT_EQ(h.front()["id"], 51);
    EXPECT_EQ(h.back()["id"], 450);
    EXPECT_EQ(h.back()["content"], "user 449");
    // A row without a tool name reports toolName as null.
    EXPECT_EQ(h.back()["toolName"], nullptr);
    // agent_clear without a conversation id returns null and leaves the history read below empty.
    auto cleared = fx.call("agent_clear");
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->is_null());
    EXPECT_EQ(history().size(), 0u);
}

TEST_F(Chat, StepLimitAndToolArgumentsThatAreNotJson) {
    // The first reply calls search_releases with arguments that are not JSON; every later reply
    // comes from the fallback, which calls get_downloads again, so only the step limit of 12 model
    // calls ends the run.
    model.script({fk::call_raw("search_releases", "{not json")});
    model.set_fallback([](const Json&) { return fk::call("get_downloads", Json::object()); });
    send("loop forever");
    fx.app->wait_spawned();
    EXPECT_EQ(model.chat_calls(), 12u);
    auto evs = events->events();
    ASSERT_GE(evs.size(), 3u);
    // The unreadable arguments become an empty object, and the tool then fails for lack of a
    // query.
    EXPECT_EQ(evs[1].second["payload"]["args"], Json::object());
    EXPECT_EQ(evs[2].second["payload"]["summary"], "⚠ query is required");
    auto kinds = events->step_kinds();
    // Each of the 12 steps emits thinking, tool_call and tool_result, 36 kinds; the limit then
    // adds the text and one final kind, 38 in all.
    ASSERT_EQ(kinds.size(), 12u * 3 + 2);
    EXPECT_EQ(kinds[kinds.size() - 2], "text");
    EXPECT_EQ(evs[evs.size() - 2].second["payload"]["text"],
              "I hit this run's step limit. So far: 0 grabbed, 0 proposed.");
    auto h = history();
    EXPECT_EQ(h.back()["role"], "tool");  // the step-limit text is not stored
    // Thirteen rows: the user's message and one tool row for each of the 12 calls.
    EXPECT_EQ(h.size(), 1u + 12u);
}

TEST_F(Chat, SeveralToolsInOneReplyThenEmptyAnswer) {
    // Three tool calls in one reply run in order, each with its call and result, before a second
    // thinking step; the second reply has an empty tool_calls list and no content, which ends the
    // run with an empty answer.
    model.script({fk::calls({{"get_activity", {{"limit", 99}}},
                             {"list_follows", Json::object()},
                             {"remember", {{"key", "k"}, {"value", "v"}}}}),
                  fk::raw(R"({"choices":[{"message":{"role":"assistant","tool_calls":[]}}]})")});
    send("status?");
    fx.app->wait_spawned();
    EXPECT_EQ(events->step_kinds(),
              (std::vector<std::string>{"thinking", "tool_call", "tool_result", "tool_call",
                                        "tool_result", "tool_call", "tool_result", "thinking",
                                        "text", "done"}));
    auto h = history();
    // Five rows: the question, three tool rows holding each tool's summary, and the empty answer;
    // remember fails in a chat run and its failure summary is stored like any other.
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[1]["content"], "Read recent activity");
    EXPECT_EQ(h[3]["content"], "⚠ memory is only available to brief runs");
    EXPECT_EQ(h[4]["role"], "assistant");
    EXPECT_EQ(h[4]["content"], "");
}

// Long texts compared without printing them whole: the size and the end of the one found.
::testing::AssertionResult same_text(const Json& got, const std::string& want) {
    if (!got.is_string()) return ::testing::AssertionFailure() << "not a text: " << got.type_name();
    const std::string text = got.get<std::string>();
    if (text == want) return ::testing::AssertionSuccess();
    // At most the last 90 bytes of each text are shown; min keeps the substr start in range for
    // texts shorter than 90.
    return ::testing::AssertionFailure()
           << "got " << text.size() << " bytes ending \""
           << text.substr(text.size() - std::min<std::size_t>(text.size(), 90)) << "\", want "
           << want.size() << " bytes ending \""
           << want.substr(want.size() - std::min<std::size_t>(want.size(), 90)) << "\"";
}

// What a request may hold beyond the messages' budget: the tool list and the JSON around them.
constexpr std::size_t kRequestSlack = 20'000;

// Replies of 3 MB and 40 oversized tool calls must not grow any request past kContextBytes plus
// the slack: reply text keeps kReplyTextKept bytes and a note, only kToolCallsKept calls survive,
// and arguments over 4 KB become a short JSON note.
TEST_F(Chat, HugeRepliesAreKeptCutAndTheRequestsStayBounded) {
#if defined(VELTRIN_TEST_ASAN) || defined(VELTRIN_TEST_TSAN)
    GTEST_SKIP() << "replies of 3 MB through the loopback are slow under sanitizers";
#endif
    // Two replies of 3 MB, and one asking for 40 calls with oversized arguments.
    fk::ModelReply talkative = fk::call("get_activity", {{"limit", 2}});
    talkative.message["content"] = std::string(3'000'000, 'c');
    std::vector<std::pair<std::string, OJson>> many;
    for (int i = 0; i < 40; ++i)
        many.push_back({"get_activity", {{"limit", i}, {"pad", std::string(5000, 'p')}}});
    // Four replies are scripted but the run makes three requests, ending at the 3 MB answer with
    // no tool call; "ok" is left for the later send.
    model.script({talkative, fk::calls(many), fk::say(std::string(3'000'000, 'f')), fk::say("ok")});
    send("go");
    fx.app->wait_spawned();

    const std::string cut_note = "… [cut: the reply was 3.0 MB; kept the first 32 KB]";
    auto reqs = model.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (std::size_t n : model.request_sizes()) EXPECT_LE(n, kContextBytes + kRequestSlack);
    // The second request carries the first reply cut, the third the 32 calls kept.
    const Json& kept = reqs[1]["messages"][2];
    EXPECT_EQ(kept["role"], "assistant");
    EXPECT_TRUE(same_text(kept["content"], std::string(kReplyTextKept, 'c') + cut_note));
    const Json& calls = reqs[2]["messages"][4];
    ASSERT_EQ(calls["tool_calls"].size(), kToolCallsKept);
    EXPECT_EQ(calls["content"], "[cut: the reply asked for 40 tool calls; kept the first 32]");
    // Each padded argument object holds 5000 chars of p, so every kept call's arguments are
    // replaced by the note.
    EXPECT_EQ(calls["tool_calls"][0]["function"]["arguments"],
              R"({"cut":"the arguments were 5 KB; the limit is 4 KB"})");

    // The final answer: cut in the event and in the stored history.
    const std::string final_text = std::string(kReplyTextKept, 'f') + cut_note;
    auto evs = events->events();
    ASSERT_GE(evs.size(), 2u);
    // The text event is next to last, just before the run's closing event.
    EXPECT_TRUE(same_text(evs[evs.size() - 2].second["payload"]["text"], final_text));
    auto h = history();
    EXPECT_EQ(h.back()["role"], "assistant");
    EXPECT_TRUE(same_text(h.back()["content"], final_text));

    // The next message sends the stored answer as it was kept.
    model.clear_requests();
    send("and now?");
    fx.app->wait_spawned();
    ASSERT_EQ(model.request_sizes().size(), 1u);
    EXPECT_LE(model.request_sizes()[0], kContextBytes + kRequestSlack);
    // messages[2], after the system prompt and go, is the stored answer, sent already cut and not
    // cut again.
    EXPECT_TRUE(same_text(model.requests()[0]["messages"][2]["content"], final_text));
}

TEST_F(Chat, OldHugeRowsAreReadClippedIntoHistoryAndContext) {
    // Rows stored before replies were cut: 16 of 40 KB, then one of 300 KB and a tool row whose
    // payload is 100 KB. SQLite builds the texts.
    fx.app->with_db([&](Db& db) {
        // hex(zeroblob(n)) gives 2n zero digits that replace turns into a letter, so 20000 makes
        // 40 KB, 150000 makes 300 KB and 50000 makes 100 KB; the recursive CTE numbers 16 rows
        // from 0 to 15, alternating user and assistant, each prefixed with its index.
        ASSERT_TRUE(
            db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 15) "
                    "INSERT INTO chat_messages (ts, role, content) SELECT 1, "
                    "CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, "
                    "i || replace(hex(zeroblob(20000)), '0', 'a') FROM n"));
        ASSERT_TRUE(
            db.exec("INSERT INTO chat_messages (ts, role, content) VALUES "
                    "(2, 'assistant', replace(hex(zeroblob(150000)), '0', 'b'))"));
        ASSERT_TRUE(
            db.exec("INSERT INTO chat_messages (ts, role, content, tool_name, "
                    "tool_payload) VALUES (3, 'tool', 'Read recent activity', "
                    "'get_activity', replace(hex(zeroblob(50000)), '0', '7'))"));
    });
    adopt_rows();
    auto h = history();
    // Eighteen rows: the 16 from the CTE, the 300 KB answer and the tool row; the content and the
    // tool payload are each clipped to kHistoryTextKept with a note naming the stored size.
    ASSERT_EQ(h.size(), 18u);
    EXPECT_TRUE(
        same_text(h[16]["content"], std::string(kHistoryTextKept, 'b') +
                                        "… [cut: the message was 300 KB; kept the first 33 KB]"));
    EXPECT_EQ(h[17]["content"], "Read recent activity");
    EXPECT_EQ(h[17]["toolName"], "get_activity");
    EXPECT_TRUE(same_text(h[17]["toolPayload"],
                          std::string(kHistoryTextKept, '7') +
                              "… [cut: the message was 100 KB; kept the first 33 KB]"));
    // Even the first 40 KB row is over the limit and carries the note.
    EXPECT_TRUE(h[0]["content"].get<std::string>().ends_with("kept the first 33 KB]"));

    // The window of 16 rows, each as clipped, and a long new message: over the budget, so the
    // oldest rows give way with a note, and the new message is last, whole.
    model.script({fk::say("ok")});
    const std::string question(4000, 'q');
    send(question);
    fx.app->wait_spawned();
    ASSERT_EQ(model.request_sizes().size(), 1u);
    EXPECT_LE(model.request_sizes()[0], kContextBytes + kRequestSlack);
    const Json msgs = model.requests()[0]["messages"];
    EXPECT_NE(msgs[0]["content"].get<std::string>().find("[Earlier conversation cut: "),
              std::string::npos);
    // Fewer than 17 messages shows rows were dropped; the one before last is the 300 KB row
    // exactly as the history clipped it, so context and history clip alike.
    EXPECT_LT(msgs.size(), 17u);
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_TRUE(same_text(msgs[msgs.size() - 2]["content"], h[16]["content"].get<std::string>()));
    EXPECT_TRUE(same_text(msgs.back()["content"], question));
}

// Each step's text in order: what the model streamed, and the final text.
std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    // Concatenating the deltas must rebuild the reply exactly, with nothing lost or repeated.
    for (const auto& p : parts) s += p;
    return s;
}

// Three hundred words sent at once reach the recorder as at most 10 deltas whose concatenation
// equals both the reply and the stored answer.
TEST_F(Chat, RepliesStreamAsCoalescedDeltas) {
    std::string words;
    for (int i = 0; i < 300; ++i) words += fmt::format("w{} ", i);
    words += "end.";
    // Three hundred chunks at once: a few deltas carry them all.
    model.script({fk::say(words)});
    ASSERT_EQ(send("talk"), "chat-1700000000");
    fx.app->wait_spawned();
    EXPECT_EQ(events->step_kinds(), (std::vector<std::string>{"thinking", "text", "done"}));
    auto deltas = events->deltas();
    EXPECT_EQ(joined(deltas), words);
    EXPECT_LE(deltas.size(), 10u);
    EXPECT_EQ(history().back()["content"], words);
    for (const auto& [name, e] : events->events()) {
        if (name == "agent-step") {
            // Every agent-step event names conversation 1, the one this first send went to.
            EXPECT_EQ(e["conversationId"], 1) << e.dump();
        }
    }

    // Twenty chunks 40 ms apart: the text arrives in several deltas, none closer than 50 ms
    // except the last one of the turn.
    events->clear();
    model.set_chunk_delay(40ms);
    const std::string slow = "one two three four five six seven eight nine ten eleven twelve "
                             "thirteen fourteen fifteen sixteen seventeen eighteen nineteen end";
    model.script({fk::say(slow)});
    send("slowly");
    fx.app->wait_spawned();
    deltas = events->deltas();
    EXPECT_EQ(joined(deltas), slow);
    // The bounds leave room for scheduling: at least 4 shows the text was not held back until the
    // end, at most 17 that some chunks were merged.
    EXPECT_GE(deltas.size(), 4u);
    EXPECT_LE(deltas.size(), 17u);
}

TEST_F(Chat, CutStreamErrorEventAndAServerThatAnswersWhole) {
    fk::ModelReply cut = fk::say("I was saying something important");
    // cut_after ends the stream early, so only the start of the text arrives before the failure.
    cut.cut_after = 4;
    fk::ModelReply erring = fk::say("Almost");
    // This reply fails by an error sent inside the stream rather than by a broken connection.
    erring.stream_error = "the model is overloaded";
    model.script({cut, erring});
    send("one");
    fx.app->wait_spawned();
    Json last = events->events().back().second;
    EXPECT_EQ(last["kind"], "error");
    const std::string cut_text = last["payload"]["message"];
    EXPECT_EQ(cut_text.rfind("agent model stream was cut off: ", 0), 0u) << cut_text;
    // The service is reported as llm, for the streamed failure as for the one below.
    EXPECT_EQ(last["payload"]["service"], "llm");
    // What streamed before the cut stays in the history, above the failure.
    EXPECT_EQ(history().back()["content"], "I was saying \n\n⚠ " + cut_text);

    events->clear();
    send("two");
    fx.app->wait_spawned();
    last = events->events().back().second;
    EXPECT_EQ(last["payload"]["message"], "agent model error: the model is overloaded");
    EXPECT_EQ(last["payload"]["service"], "llm");

    events->clear();
    // With streaming off the reply comes as one body: no deltas are emitted, yet the step kinds
    // and stored answer are as in a streamed run.
    model.set_streaming(false);
    model.script({fk::say("whole")});
    send("three");
    fx.app->wait_spawned();
    EXPECT_TRUE(events->deltas().empty());
    EXPECT_EQ(events->step_kinds(), (std::vector<std::string>{"thinking", "text", "done"}));
    EXPECT_EQ(history().back()["content"], "whole");
}

TEST_F(Chat, StopDuringTheModelKeepsWhatWasSaid) {
    // Chunks 150 ms apart keep the run streaming long enough to stop it; the loop polls every 25
    // ms, for at most 10 s, until two deltas have arrived.
    model.set_chunk_delay(150ms);
    model.script({fk::say("Searching your indexers for the best release of that film now")});
    const std::string run = send("go");
    for (int i = 0; i < 400 && events->deltas().size() < 2; ++i) std::this_thread::sleep_for(25ms);
    // value_or turns a failed call into a null value, so the comparison fails instead of
    // dereferencing an error.
    EXPECT_EQ(fx.call("agent_stop", {{"runId", run}}).value_or(OJson()), true);
    fx.app->wait_spawned();
    const std::string said = joined(events->deltas());
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(events->step_kinds().back(), "stopped");
    // Stopping keeps what was streamed and appends a blank line and "Stopped.".
    EXPECT_EQ(history().back()["content"], said + "\n\nStopped.");
    // An unknown run id gives false rather than an error.
    EXPECT_EQ(fx.call("agent_stop", {{"runId", "chat-0"}}).value_or(OJson()), false);
    // The next message is taken at once.
    model.set_chunk_delay(0ms);
    model.script({fk::say("ok")});
    fx.set_now(1'700'000'001);
    EXPECT_EQ(send("again"), "chat-1700000001");
    fx.app->wait_spawned();
}

TEST_F(Chat, ConversationsKeepTheirOwnContext) {
    // Errors are folded into a Json string so the helper always returns a value.
    auto call = [&](const char* cmd, Json args = Json::object()) {
        auto r = fx.call(cmd, args);
        return r ? Json::parse(compact(*r)) : Json("error: " + r.error().message());
    };
    // Lists the non-system contents of the newest request, oldest first.
    auto last_request = [&] {
        std::vector<std::string> texts;
        const auto requests = model.requests();
        for (const auto& m : requests.back()["messages"])
            if (m["role"] != "system") texts.push_back(m["content"]);
        return texts;
    };
    // The fallback echoes the last message behind "re: ", so each conversation's own replies can
    // be recognised in later windows.
    model.set_fallback([](const Json& req) {
        return fk::say("re: " + req["messages"].back()["content"].get<std::string>());
    });
    send("alpha\nline two");
    fx.app->wait_spawned();
    const Json second = call("agent_conversation_new");
    EXPECT_EQ(second["title"], "New conversation");
    EXPECT_EQ(second["messageCount"], 0);
    // Each send gets a later clock so "changed last" is well defined.
    fx.set_now(1'700'000'010);
    ASSERT_TRUE(fx.call("agent_send", {{"text", "beta"}, {"conversationId", second["id"]}}));
    fx.app->wait_spawned();
    // The new conversation's window holds only its own message.
    EXPECT_EQ(last_request(), (std::vector<std::string>{"beta"}));

    // Without an id a message goes to the conversation changed last.
    fx.set_now(1'700'000'020);
    send("gamma");
    fx.app->wait_spawned();
    // gamma joins the second conversation, changed at 1700000010, later than the first.
    EXPECT_EQ(last_request(), (std::vector<std::string>{"beta", "re: beta", "gamma"}));
    fx.set_now(1'700'000'030);
    ASSERT_TRUE(fx.call("agent_send", {{"text", "delta"}, {"conversationId", 1}}));
    fx.app->wait_spawned();
    EXPECT_EQ(last_request(),
              (std::vector<std::string>{"alpha\nline two", "re: alpha\nline two", "delta"}));

    Json list = call("agent_conversations");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], 1);  // changed last
    // The title is the first message with its newline turned to a space; messageCount counts two
    // questions and two replies.
    EXPECT_EQ(list[0]["title"], "alpha line two");
    EXPECT_EQ(list[0]["messageCount"], 4);
    EXPECT_EQ(list[1]["title"], "beta");
    // Search ignores case, matches reply text too, and treats % as a literal character rather than
    // a wildcard.
    EXPECT_EQ(call("agent_conversations", {{"query", "GAMMA"}}).size(), 1u);
    EXPECT_EQ(call("agent_conversations", {{"query", "re: alpha"}})[0]["id"], 1);
    EXPECT_EQ(call("agent_conversations", {{"query", "%"}}).size(), 0u);
    EXPECT_EQ(call("agent_history", {{"conversationId", second["id"]}})[0]["conversationId"],
              second["id"]);

    // A whitespace-only title and the never-created id 99 are both refused.
    EXPECT_EQ(fx.error_of("agent_conversation_rename", {{"id", 1}, {"title", " \t "}}),
              "a conversation needs a title");
    EXPECT_EQ(fx.error_of("agent_conversation_rename", {{"id", 99}, {"title", "x"}}),
              "no such conversation");
    EXPECT_EQ(fx.error_of("agent_send", {{"text", "x"}, {"conversationId", 99}}),
              "no such conversation");
    ASSERT_TRUE(fx.call("agent_conversation_rename", {{"id", 1}, {"title", "Films"}}));
    EXPECT_EQ(call("agent_conversations")[0]["title"], "Films");

    // Clear empties one conversation; delete takes it and its messages, but not while it runs.
    ASSERT_TRUE(fx.call("agent_clear", {{"conversationId", second["id"]}}));
    EXPECT_EQ(call("agent_conversations")[1]["messageCount"], 0);
    model.script({fk::hang()});
    // The hanging run lands in conversation 1, so deleting it is refused until the run is stopped
    // and waited for.
    const std::string run = send("wait");
    EXPECT_EQ(fx.error_of("agent_conversation_delete", {{"id", 1}}),
              "stop the run in this conversation first");
    ASSERT_TRUE(fx.call("agent_stop", {{"runId", run}}));
    fx.app->wait_spawned();
    ASSERT_TRUE(fx.call("agent_conversation_delete", {{"id", 1}}));
    // Deleting the same id twice fails the second time.
    EXPECT_EQ(fx.error_of("agent_conversation_delete", {{"id", 1}}), "no such conversation");
    EXPECT_EQ(call("agent_conversations").size(), 1u);
    // The delete also removed every message row of conversation 1, checked in the table itself.
    fx.app->with_db([](Db& db) {
        auto st = db.prepare("SELECT COUNT(*) FROM chat_messages WHERE conversation_id = 1");
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->col_int(0), 0);
    });
}

// In a fresh database the new conversation gets id 1 while 7 never exists; with no messages yet,
// both edit and regenerate are refused.
TEST_F(Chat, EditTheLastMessageAndAnswerAgain) {
    ASSERT_TRUE(fx.call("agent_conversation_new"));
    EXPECT_EQ(fx.error_of("agent_edit_last", {{"conversationId", 1}, {"text", "x"}}),
              "there is no message to edit");
    EXPECT_EQ(fx.error_of("agent_regenerate", {{"conversationId", 1}}),
              "there is no message to answer again");
    EXPECT_EQ(fx.error_of("agent_regenerate", {{"conversationId", 7}}), "no such conversation");
    model.script({fk::say("first answer"), fk::say("second answer"), fk::say("third answer")});
    send("question");
    fx.app->wait_spawned();
    auto contents = [&] {
        std::vector<std::string> out;
        for (const auto& r : history()) out.push_back(r["content"]);
        return out;
    };
    // Regenerating replaces the answer in place: the question stays, and only it is sent again.
    ASSERT_TRUE(fx.call("agent_regenerate", {{"conversationId", 1}}));
    fx.app->wait_spawned();
    EXPECT_EQ(contents(), (std::vector<std::string>{"question", "second answer"}));
    EXPECT_EQ(model.requests().back()["messages"].size(), 2u);  // system and the question

    // Editing trims and replaces the question, drops the old answer and answers again with the
    // next scripted reply.
    ASSERT_TRUE(fx.call("agent_edit_last", {{"conversationId", 1}, {"text", " better question "}}));
    fx.app->wait_spawned();
    EXPECT_EQ(contents(), (std::vector<std::string>{"better question", "third answer"}));
    EXPECT_EQ(model.requests().back()["messages"][1]["content"], "better question");
    // An empty edit is refused and leaves both rows as they were.
    EXPECT_EQ(fx.error_of("agent_edit_last", {{"conversationId", 1}, {"text", "  "}}),
              "empty message");
    EXPECT_EQ(contents().size(), 2u);
}

// Runs the built binary as separate processes sharing one data directory through VELTRIN_DATA_DIR:
// set_config stores the model URL, then each invoke agent_send waits for its run and prints two
// JSON lines. A reply with an escape sequence comes back escaped by JSON; a failing model gives
// exit code 1, the warning on stderr and an ok false line.
TEST(ChatCli, InvokeWaitsForTheRunAndPrintsTheReply) {
    fk::FakeModel model;
    model.script({fk::say("Line one.\nLine \x1b[31mtwo."), fk::raw("nope", 503)});
    TempDir dir;
    std::map<std::string, std::string> env{{"VELTRIN_DATA_DIR", dir.str()}};
    auto set = run_process({VELTRIN_BINARY, "invoke", "set_config",
                            R"({"config":{"agentBaseUrl":")" + model.url() + R"("}})"},
                           env);
    ASSERT_EQ(set.exit_code, 0) << set.err;
    auto r = run_process({VELTRIN_BINARY, "invoke", "agent_send", R"({"text":"hello"})"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // JSON Lines: the run id, then the reply (its terminal controls escaped by JSON itself).
    auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The first line is the run id as a JSON string, so it starts with a quote.
    EXPECT_EQ(r.out.rfind("\"chat-", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(nl + 1), "{\"ok\":true,\"text\":\"Line one.\\nLine \\u001b[31mtwo.\"}\n");
    EXPECT_EQ(OJson::parse(r.out.substr(nl + 1))["text"], "Line one.\nLine \x1b[31mtwo.");

    auto failed = run_process({VELTRIN_BINARY, "invoke", "agent_send", R"({"text":"again"})"}, env);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find("⚠ agent model error 503: nope"), std::string::npos) << failed.err;
    nl = failed.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << failed.out;
    EXPECT_EQ(OJson::parse(failed.out.substr(nl + 1)),
              (OJson{{"ok", false}, {"error", "⚠ agent model error 503: nope"}}));

    auto h = run_process({VELTRIN_BINARY, "invoke", "agent_history"}, env);
    ASSERT_EQ(h.exit_code, 0);
    // Both sends stored two rows each, the failed one its question and warning, so the history
    // holds 4.
    EXPECT_EQ(Json::parse(h.out).size(), 4u);
}

}  // namespace
