// What a run keeps of the model's replies and what it sends back: cuts with their notes, and the
// byte budget of one request.
#include <gtest/gtest.h>

#include "core/agent/context.h"

using namespace veltrin;

namespace {

// The tests measure a request as the sum of `message_bytes` over its messages and compare that sum
// to the budget given to `fit_context`.
std::size_t bytes_of(const std::vector<ChatMsg>& msgs) {
    std::size_t n = 0;
    for (const auto& m : msgs) n += message_bytes(m);
    return n;
}

// An assistant message with no text and n calls to get_activity, with ids call_0, call_1 and so
// on, each carrying the same arguments.
ChatMsg with_calls(std::size_t n, const std::string& args) {
    ChatMsg m{"assistant", std::nullopt, std::vector<ToolCall>{}, std::nullopt};
    for (std::size_t i = 0; i < n; ++i)
        m.tool_calls->push_back({"call_" + std::to_string(i), "function", {"get_activity", args}});
    return m;
}

// A text at or under the cap passes unchanged. A longer one keeps its first bytes plus an ellipsis
// and a note. The note gives the full size in units of 1000, with one decimal: 3,000,000 → 3.0 MB
// and 2,500 → 2.5 KB, while small sizes stay in bytes. A cut never splits a UTF-8 character, yet
// the note still reports the cap.
TEST(AgentContext, TextsAreCutWithANote) {
    struct Case {
        std::string in;
        std::size_t cap;
        std::string want;
    };
    const Case cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {std::string(3'000'000, 'x'), 4,
         "xxxx… [cut: the reply was 3.0 MB; kept the first 4 bytes]"},
        {std::string(2500, 'y'), 3, "yyy… [cut: the reply was 2.5 KB; kept the first 3 bytes]"},
        // "é" is two bytes: a cut inside it keeps the whole character out.
        {"aé" + std::string(10, 'z'), 2,
         "a… [cut: the reply was 13 bytes; kept the first 2 bytes]"},
    };
    for (const auto& c : cases) EXPECT_EQ(keep_text(c.in, c.cap), c.want) << c.in.substr(0, 20);
    EXPECT_EQ(byte_size_text(32'000), "32 KB");
    EXPECT_EQ(cut_text("abcdef", 9'000'000, 3, "the message"),
              "abc… [cut: the message was 9.0 MB; kept the first 3 bytes]");
}

TEST(AgentContext, ReplyKeptWithinItsCaps) {
    // kToolCallsKept + 4 calls against a note of 36 shows that 32 calls are kept. Content ten
    // times the text cap, reported as 320 KB, shows a cap of 32,000 bytes.
    ChatMsg huge = with_calls(kToolCallsKept + 4, std::string(5000, 'a'));
    huge.content = std::string(kReplyTextKept * 10, 'c');
    huge.tool_calls->front().function.arguments = R"({"limit":3})";
    huge.tool_calls->front().id = std::string(5000, 'i');
    ChatMsg kept = keep_reply(huge);

    ASSERT_TRUE(kept.content);
    EXPECT_EQ(kept.content->substr(0, kReplyTextKept), std::string(kReplyTextKept, 'c'));
    // The text-cut note comes first, and the calls note follows on its own line.
    EXPECT_EQ(kept.content->substr(kReplyTextKept),
              "… [cut: the reply was 320 KB; kept the first 32 KB]\n"
              "[cut: the reply asked for 36 tool calls; kept the first 32]");
    ASSERT_EQ(kept.tool_calls->size(), kToolCallsKept);
    EXPECT_EQ(kept.tool_calls->front().function.arguments, R"({"limit":3})");
    EXPECT_LE(kept.tool_calls->front().id.size(), 200u);
    // Arguments over 4 KB are replaced by a small JSON object describing the cut. Short arguments,
    // like those of the first call, stay as they are.
    EXPECT_EQ(kept.tool_calls->back().function.arguments,
              R"({"cut":"the arguments were 5 KB; the limit is 4 KB"})");
    // The bound is roughly 400 bytes per kept call on top of the capped text.
    EXPECT_LT(message_bytes(kept), kReplyTextKept + kToolCallsKept * 400);

    // A small reply passes as it came; calls without content get the note as their content.
    ChatMsg small = with_calls(2, "{}");
    // A reply within every cap comes back unchanged.
    EXPECT_EQ(to_json(keep_reply(small)), to_json(small));
    // A reply with no text gets the calls note as its whole content. A 33rd call is enough to
    // trigger it.
    EXPECT_EQ(keep_reply(with_calls(33, "{}")).content,
              "[cut: the reply asked for 33 tool calls; kept the first 32]");
}

TEST(AgentContext, RequestFitsItsBudgetOldestHistoryFirst) {
    const std::string big(30'000, 'h');
    std::vector<ChatMsg> msgs = {ChatMsg::system("SYSTEM")};
    for (int i = 0; i < 10; ++i) {
        msgs.push_back(ChatMsg::user("old question " + std::to_string(i)));
        msgs.push_back(ChatMsg::assistant(std::to_string(i) + big));
    }
    msgs.push_back(ChatMsg::user("the new question"));
    msgs.push_back(with_calls(1, "{}"));
    msgs.push_back(ChatMsg::tool("answer", "call_0"));

    // Within the budget nothing changes.
    EXPECT_EQ(fit_context(msgs, 1'000'000).size(), msgs.size());

    // Each old answer is about 30 KB, so a 100,000-byte budget leaves room for only a few. The
    // system message stays first, with a note added to it that counts the dropped older messages.
    auto fitted = fit_context(msgs, 100'000);
    EXPECT_LE(bytes_of(fitted), 100'000u);
    ASSERT_GE(fitted.size(), 4u);
    EXPECT_EQ(fitted.front().content->substr(0, 6), "SYSTEM");
    const std::size_t left_out = msgs.size() - fitted.size();
    EXPECT_NE(fitted.front().content->find(
                  "[Earlier conversation cut: " + std::to_string(left_out) + " older messages"),
              std::string::npos);
    // The newest history stayed, the current turn whole and last.
    EXPECT_EQ(fitted[fitted.size() - 4].content->substr(0, 1), "9");
    EXPECT_EQ(fitted[fitted.size() - 3].content, "the new question");
    EXPECT_EQ(fitted.back().content, "answer");

    // A current turn too large on its own: its older texts give way, the last message stays.
    std::vector<ChatMsg> run = {ChatMsg::system("S"), ChatMsg::user("go")};
    for (int i = 0; i < 5; ++i) {
        ChatMsg reply = with_calls(1, "{}");
        reply.content = std::string(30'000, 'r');
        run.push_back(reply);
        run.push_back(ChatMsg::tool(std::string(20'000, 't'), "call_0"));
    }
    fitted = fit_context(run, 120'000);
    ASSERT_EQ(fitted.size(), run.size());
    EXPECT_LE(bytes_of(fitted), 120'000u);
    EXPECT_EQ(fitted[2].content, "[cut to fit the request: this text was 30 KB]");
    EXPECT_EQ(fitted[3].content, "[cut to fit the request: this tool answer was 20 KB]");
    EXPECT_EQ(fitted.back().content, run.back().content);
    EXPECT_EQ(fitted[1].content, "go");
}

}  // namespace
