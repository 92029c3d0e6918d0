// The model client against the fake model over loopback HTTP, and its decoders on plain text.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include "core/agent/llm.h"
#include "fakes/fake_model.h"
#include "support/loopback_server.h"
#include "support/testutil.h"

using namespace veltrin;
using namespace std::chrono_literals;
namespace fk = veltrin::fake;

namespace {

// Tests the agent model client. decode_chat_response and decode_model_list are checked on literal
// bodies, ChatStreamReader on event-stream text fed in pieces, and LlmClient against a scripted
// FakeModel over loopback HTTP. error_of returns a Result's error message, or "(no error)", so
// equality checks on failure text also catch an unexpected success. Each FakeModel script is
// consumed one reply per request, in order. The fake records the request bodies and Authorization
// headers that the later checks read.
std::string error_of(const Result<ChatMsg>& r) {
    return r ? std::string("(no error)") : r.error().message();
}

// Decode failures share this prefix. Checks compare by prefix, so the detail after it can differ.
const char* kMalformed = "agent model returned malformed response: ";

TEST(LlmDecode, RepliesAndTheirFailures) {
    struct Case {
        const char* body;
        std::string want_error;  // "" when it must decode
    };
    // An empty want_error means the body must decode. Otherwise the error must begin with the
    // given text.
    const Case cases[] = {
        {R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})", ""},
        {R"({"choices":[]})", "agent model returned no choices"},
        {R"({"id":"x"})", std::string(kMalformed) + "missing field `choices`"},
        {R"({"choices":[{"message":{"content":"no role"}}]})",
         std::string(kMalformed) + "missing field `role`"},
        {R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"function":{"name":"x","arguments":{"a":1}}}]}}]})",
         std::string(kMalformed) + "invalid type for `arguments`: map, expected a string"},
        {"not json", std::string(kMalformed)},
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
         "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]",
         std::string(kMalformed) + "nesting deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        auto r = decode_chat_response(c.body);
        if (c.want_error.empty()) {
            EXPECT_TRUE(r) << c.body << ": " << error_of(r);
        } else {
            ASSERT_FALSE(r) << c.body;
            // rfind(x, 0) == 0 is a starts-with test.
            EXPECT_EQ(r.error().message().rfind(c.want_error, 0), 0u)
                << c.body << " gave " << r.error().message();
        }
    }
}

TEST(LlmDecode, ToolCallDefaultsAndFirstChoice) {
    // Only the first choice is used and the second is ignored. A null content becomes an empty
    // optional.
    auto r = decode_chat_response(
        R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[
            {"function":{"name":"get_downloads","arguments":"{}"}}]}},
            {"message":{"role":"assistant","content":"second"}}]})");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_FALSE(r->content);
    ASSERT_TRUE(r->tool_calls);
    ASSERT_EQ(r->tool_calls->size(), 1u);
    // A call without an id or type gets "call_0" and "function".
    EXPECT_EQ((*r->tool_calls)[0].id, "call_0");
    EXPECT_EQ((*r->tool_calls)[0].type, "function");
    EXPECT_EQ((*r->tool_calls)[0].function.name, "get_downloads");
    EXPECT_EQ((*r->tool_calls)[0].function.arguments, "{}");
}

TEST(LlmDecode, WireFormOfMessages) {
    ChatMsg tool = ChatMsg::tool("answer", "call_7");
    // A tool message carries its tool_call_id.
    EXPECT_EQ(compact(to_json(tool)),
              R"({"role":"tool","content":"answer","tool_call_id":"call_7"})");
    ChatMsg calls{
        "assistant", std::nullopt, std::vector<ToolCall>{{"c1", "function", {"x", "{}"}}}, {}};
    // An assistant message with no content leaves the content key out entirely.
    EXPECT_EQ(
        compact(to_json(calls)),
        R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"x","arguments":"{}"}}]})");
    OJson tools = OJson::array({{{"type", "function"}}});
    // Tools go into the body only when a tool list pointer is given, and stream is sent as false.
    auto with = Json::parse(chat_request_body("m", {ChatMsg::user("hi")}, &tools));
    EXPECT_EQ(with["stream"], false);
    EXPECT_EQ(with["tools"].size(), 1u);
    auto without = Json::parse(chat_request_body("m", {ChatMsg::user("hi")}, nullptr));
    EXPECT_FALSE(without.contains("tools"));
    // Without tools the body has just three keys.
    EXPECT_EQ(without.size(), 3u);  // model, messages, stream: no sampling options
}

TEST(LlmDecode, ModelLists) {
    // Entries without a string name are skipped, so {"size":1} is dropped.
    auto three = decode_model_list(R"({"models":[{"name":"a"},{"size":1},{"name":"c"}]})");
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, (std::vector<std::string>{"a", "c"}));
    // A body with no list gives an empty list, not an error.
    auto empty = decode_model_list("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The other list form reads "data[].id"; a numeric id is skipped.
    auto openai = decode_model_list(R"({"object":"list","data":[{"id":"llama"},{"id":3}]})");
    ASSERT_TRUE(openai);
    EXPECT_EQ(*openai, (std::vector<std::string>{"llama"}));
    // A body that is not JSON fails.
    EXPECT_FALSE(decode_model_list("<html>"));
}

// One chunk event of a streamed answer.
std::string chunk(const std::string& delta, const char* finish = nullptr) {
    // The delta JSON is inserted as it stands. finish_reason is quoted or null, and the blank line
    // ends the event.
    return std::string("data: {\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
                       "\"delta\":") +
           delta + ",\"finish_reason\":" + (finish ? std::string("\"") + finish + "\"" : "null") +
           "}]}\n\n";
}

TEST(LlmStream, EventsFedInAnyPiecesGiveTheReply) {
    // The ": keep-alive" comment line and the role-only chunk add no text.
    const std::string content = chunk(R"({"role":"assistant","content":""})") +
                                ": keep-alive\n\n" + chunk(R"({"content":"Hel"})") +
                                chunk(R"({"content":"lo, wörld"})") + chunk("{}", "stop") +
                                "data: [DONE]\n\n";
    // Tool call deltas are merged by index. For index 0 the arguments "" + "{\"query\":" +
    // "\"dune\"}" join into {"query":"dune"}, even though index 1 arrives in between.
    const std::string calls =
        chunk(R"({"content":"Let me look. "})") +
        chunk(R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"search_releases","arguments":""}}]})") +
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"query\":"}}]})") +
        chunk(R"({"tool_calls":[{"index":1,"id":"c2","function":{"name":"get_downloads"}}]})") +
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"dune\"}"}}]})") +
        chunk("{}", "tool_calls");
    // A server that sends each call whole, without an index, and lines ended by CRLF.
    std::string whole_calls =
        chunk(R"({"tool_calls":[{"id":"a","function":{"name":"remember","arguments":{"k":1}}}]})") +
        chunk(R"({"tool_calls":[{"id":"b","function":{"name":"get_activity","arguments":"{}"}}]})") +
        "data: [DONE]\n\n";
    // Each '\n' becomes "\r\n", and at += 2 steps past the pair just written so the same '\n' is
    // not found again.
    for (std::size_t at = 0; (at = whole_calls.find('\n', at)) != std::string::npos; at += 2)
        whole_calls.replace(at, 1, "\r\n");

    // Feeding 1 byte at a time splits the multi-byte ö and every line. 100000 bytes delivers each
    // body in one feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
        SCOPED_TRACE(piece);
        auto read = [&](const std::string& body, std::string& sunk) {
            // A fresh reader for each body. The sink collects each content delta as it arrives.
            ChatStreamReader r([&](std::string_view t) { sunk += t; });
            for (std::size_t i = 0; i < body.size(); i += piece) r.feed(body.substr(i, piece));
            return r.finish();
        };
        std::string sunk;
        auto text = read(content, sunk);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(text->content, "Hello, wörld");
        EXPECT_FALSE(text->tool_calls);
        EXPECT_EQ(sunk, "Hello, wörld");

        sunk.clear();
        auto tools = read(calls, sunk);
        ASSERT_TRUE(tools) << tools.error().message();
        // Only content reaches the sink, never tool call text.
        EXPECT_EQ(sunk, "Let me look. ");
        ASSERT_TRUE(tools->tool_calls);
        ASSERT_EQ(tools->tool_calls->size(), 2u);
        EXPECT_EQ((*tools->tool_calls)[0].id, "c1");
        EXPECT_EQ((*tools->tool_calls)[0].function.name, "search_releases");
        EXPECT_EQ((*tools->tool_calls)[0].function.arguments, R"({"query":"dune"})");
        EXPECT_EQ((*tools->tool_calls)[1].function.name, "get_downloads");
        // Call 1 never received arguments, so it finishes as "{}".
        EXPECT_EQ((*tools->tool_calls)[1].function.arguments, "{}");

        sunk.clear();
        auto whole = read(whole_calls, sunk);
        ASSERT_TRUE(whole) << whole.error().message();
        ASSERT_EQ(whole->tool_calls->size(), 2u);
        // Unlike a whole reply, a streamed call with object arguments is accepted and turned into
        // its JSON text. Calls without an index each become their own call.
        EXPECT_EQ((*whole->tool_calls)[0].function.arguments, R"({"k":1})");
        EXPECT_EQ((*whole->tool_calls)[1].function.name, "get_activity");
    }
}

TEST(LlmStream, BrokenStreamsAndWholeAnswers) {
    struct Case {
        std::string body;
        std::string want;  // the content, or the error prefixed by "!"
    };
    const Case cases[] = {
        // A server that ignores "stream" answers whole.
        {R"( {"choices":[{"message":{"role":"assistant","content":"whole"}}]})", "whole"},
        {chunk(R"({"content":"half"})"), "!agent model stream ended before the reply was complete"},
        {chunk(R"({"content":"so far"})") + "data: {\"error\":{\"message\":\"overloaded\"}}\n\n",
         "!agent model error: overloaded"},
        {"data: {\"error\":\"quota\"}\n\n", "!agent model error: quota"},
        {"data: {not json\n\n", "!" + std::string(kMalformed)},
        {"data: [1]\n\n", "!" + std::string(kMalformed) + "a stream event is not an object"},
        {"", "!" + std::string(kMalformed)},
        // The last event may lack its blank line.
        {chunk(R"({"content":"end"})", "stop").substr(0, chunk(R"({"content":"end"})", "stop").size() - 2),
         "end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The reader also works with no sink.
        ChatStreamReader r(nullptr);
        r.feed(c.body);
        auto m = r.finish();
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(m) << m->content.value_or("");
            EXPECT_EQ(m.error().message().rfind(c.want.substr(1), 0), 0u) << m.error().message();
            // All stream errors are tagged with the Llm service.
            EXPECT_EQ(m.error().service, AppError::Service::Llm);
        } else {
            ASSERT_TRUE(m) << m.error().message();
            EXPECT_EQ(m->content, c.want);
        }
    }
}

class LlmClientTest : public ::testing::Test {
  protected:
    fk::FakeModel model;
    // Builds a client for the fake model's address plus an optional suffix, with model name
    // "test-model".
    LlmClient client(std::string suffix = "", std::string key = "",
                     Millis limit = kModelRequestLimit) {
        return LlmClient(model.url() + suffix, "test-model", key, limit);
    }
};

TEST_F(LlmClientTest, PostsToOnePathWithTheWholeConversation) {
    model.script({fk::say("hello")});
    // The "///" suffix is normalised away, so the one request still reaches the chat route.
    auto r = client("///").chat({ChatMsg::system("s"), ChatMsg::user("u")}, nullptr);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->content, "hello");
    auto reqs = model.requests();
    ASSERT_EQ(reqs.size(), 1u);  // the route is exactly /v1/chat/completions
    EXPECT_EQ(reqs[0]["model"], "test-model");
    EXPECT_EQ(reqs[0]["messages"].size(), 2u);
    EXPECT_EQ(reqs[0]["messages"][1]["content"], "u");
}

TEST_F(LlmClientTest, FailureTexts) {
    // A 2000-character error page comes back in the message cut to 300 characters, after the
    // status code.
    std::string page(2000, 'x');
    model.script(
        {fk::raw(page, 404), fk::raw(R"({"choices":[]})"),
         fk::raw(
             R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"function":{"name":"a","arguments":{}}}]}}]})")});
    auto c = client();
    for (const std::string& text :
         {"agent model error 404: " + std::string(300, 'x'),
          std::string("agent model returned no choices"),
          std::string(kMalformed) + "invalid type for `arguments`: map, expected a string"}) {
        auto r = c.chat({ChatMsg::user("u")}, nullptr);
        EXPECT_EQ(error_of(r), text);
        if (!r) {
            EXPECT_EQ(r.error().service, AppError::Service::Llm) << text;
        }
    }
}

TEST_F(LlmClientTest, ReplyBodyOverItsCapIsRefused) {
#if defined(VELTRIN_TEST_ASAN) || defined(VELTRIN_TEST_TSAN)
    GTEST_SKIP() << "a body of 4 MB through the loopback is slow under sanitizers";
#endif
    // One byte over kModelBodyLimit is refused, and the message uses the "unreachable" wording.
    model.script({fk::raw(std::string(kModelBodyLimit + 1, ' '))});
    auto r = client().chat({ChatMsg::user("u")}, nullptr);
    EXPECT_EQ(error_of(r), "agent model unreachable: response body too large (over " +
                               std::to_string(kModelBodyLimit) + " bytes)");
}

TEST_F(LlmClientTest, ModelThatIsDownOrHangs) {
    // Nothing listens on the free port, so the connection fails. "onnect" matches "Connect" or
    // "connect".
    int port = test::free_port();
    LlmClient down("http://127.0.0.1:" + std::to_string(port), "m");
    auto r = down.chat({ChatMsg::user("u")}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("agent model unreachable: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("onnect"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().service, AppError::Service::Llm);

    model.script({fk::hang()});
    auto start = std::chrono::steady_clock::now();
    // A 300 ms limit against a hanging reply must end in a timeout, well under the 10 s bound.
    auto hung = client("", "", Millis{300}).chat({ChatMsg::user("u")}, nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message().rfind("agent model unreachable: operation timed out", 0), 0u)
        << hung.error().message();
    EXPECT_LT(took, 10s);

    model.script({fk::hang()});
    CancelToken token;
    // The token is cancelled from another thread while the request waits on a hang, under the
    // default limit.
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    auto cancelled = client().chat({ChatMsg::user("u")}, nullptr, token);
    // The thread is joined before the checks so it cannot outlive the token.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "agent model unreachable: request cancelled");
}

TEST_F(LlmClientTest, ApiKeyOnlyWhenSet) {
    model.script({fk::say("a"), fk::say("b")});
    ASSERT_TRUE(client().chat({ChatMsg::user("u")}, nullptr));
    ASSERT_TRUE(client("", "sk-123").chat({ChatMsg::user("u")}, nullptr));
    model.set_tags({"m"});
    ASSERT_TRUE(client("", "sk-123").list_models());
    auto auth = model.authorizations();
    // Three headers are recorded: two chats and one model-list request. An empty header means no
    // key was sent.
    ASSERT_EQ(auth.size(), 3u);
    EXPECT_EQ(auth[0], "");
    EXPECT_EQ(auth[1], "Bearer sk-123");
    EXPECT_EQ(auth[2], "Bearer sk-123");
}

TEST_F(LlmClientTest, ModelListFromOllamaThenOpenAi) {
    model.set_tags({"llama3:8b", "qwen2.5"});
    // The "/" suffix is normalised. The first list route answers with both tags.
    auto ollama = client("/").list_models();
    ASSERT_TRUE(ollama);
    EXPECT_EQ(*ollama, (std::vector<std::string>{"llama3:8b", "qwen2.5"}));

    model.set_tags({});
    // The first route's empty list plus a 404 on the second still gives an empty list, not an
    // error.
    auto none = client().list_models();  // Ollama's list empty, no OpenAI list (404 page)
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());

    model.set_openai_models({"served-model"});
    auto openai = client().list_models();
    ASSERT_TRUE(openai);
    EXPECT_EQ(*openai, (std::vector<std::string>{"served-model"}));

    // When both list routes send malformed bodies, the failure is a parse error.
    model.set_route_fault("/api/tags", {.malformed = true});
    model.set_route_fault("/v1/models", {.malformed = true});
    auto broken = client().list_models();
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("parse error"), std::string::npos)
        << broken.error().message();

    LlmClient down("http://127.0.0.1:" + std::to_string(test::free_port()), "m");
    auto unreachable = down.list_models();
    ASSERT_FALSE(unreachable);
    // Unreachable model lists use "agent endpoint" wording, while failed chats use "agent model".
    EXPECT_EQ(unreachable.error().message().rfind("agent endpoint unreachable: ", 0), 0u)
        << unreachable.error().message();
    EXPECT_EQ(broken.error().service, AppError::Service::Llm);
    EXPECT_EQ(unreachable.error().service, AppError::Service::Llm);
}

TEST_F(LlmClientTest, StreamedRepliesAndTheirFaults) {
    // The delay spaces out the streamed chunks.
    model.set_chunk_delay(5ms);
    auto c = client();
    std::string sunk;
    const TextSink sink = [&](std::string_view t) { sunk += t; };

    model.script({fk::say("one two three"), fk::call("get_downloads", Json::object())});
    // Passing a sink makes the client ask for a streamed reply, as the stream flag on each
    // recorded request shows.
    auto said = c.chat({ChatMsg::user("u")}, nullptr, {}, &sink);
    ASSERT_TRUE(said) << error_of(said);
    EXPECT_EQ(said->content, "one two three");
    EXPECT_EQ(sunk, "one two three");
    EXPECT_EQ(model.requests()[0]["stream"], true);
    auto called = c.chat({ChatMsg::user("u")}, nullptr, {}, &sink);
    ASSERT_TRUE(called) << error_of(called);
    ASSERT_TRUE(called->tool_calls);
    EXPECT_EQ((*called->tool_calls)[0].function.name, "get_downloads");
    EXPECT_EQ(model.requests()[1]["stream"], true);

    // Cut in the middle, an error event, and a server that answers whole.
    sunk.clear();
    fk::ModelReply cut = fk::say("never finished here");
    cut.cut_after = 3;
    fk::ModelReply erring = fk::say("partial answer");
    erring.stream_error = "model overloaded";
    model.script({cut, erring});
    auto r1 = c.chat({ChatMsg::user("u")}, nullptr, {}, &sink);
    EXPECT_EQ(error_of(r1).rfind("agent model stream was cut off: ", 0), 0u) << error_of(r1);
    // Only the text that arrived before the cut reached the sink.
    EXPECT_EQ(sunk, "never finished ");
    auto r2 = c.chat({ChatMsg::user("u")}, nullptr, {}, &sink);
    EXPECT_EQ(error_of(r2), "agent model error: model overloaded");

    model.set_streaming(false);
    sunk.clear();
    model.script({fk::say("all at once")});
    // With streaming turned off, the whole reply is still returned, but the sink receives nothing.
    auto whole = c.chat({ChatMsg::user("u")}, nullptr, {}, &sink);
    ASSERT_TRUE(whole) << error_of(whole);
    EXPECT_EQ(whole->content, "all at once");
    EXPECT_EQ(sunk, "");
}

TEST_F(LlmClientTest, ProbeSaysWhatTheEndpointCanDo) {
    model.set_tags({"llama3", "test-model"});
    auto full = client().probe();
    EXPECT_EQ(full.models, (std::vector<std::string>{"llama3", "test-model"}));
    EXPECT_EQ(full.model, "test-model");
    EXPECT_TRUE(full.chat);
    EXPECT_TRUE(full.tools);
    EXPECT_TRUE(full.streaming);
    EXPECT_FALSE(full.detail);
    // The probe sends two requests: a plain chat and then one with tools.
    auto reqs = model.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].contains("tools"));
    EXPECT_TRUE(reqs[1].contains("tools"));

    // A model the list lacks gives way to the first listed; a server that refuses tools and
    // answers whole.
    model.set_streaming(false);
    // The first reply answers the plain chat. The 400 refusal answers the tools request and sets
    // tools to false.
    model.script({fk::say("ok"), fk::raw(R"({"error":"llama3 does not support tools"})", 400)});
    LlmClient other(model.url(), "gone-model");
    auto no_tools = other.probe();
    // The configured model is not listed, so the first listed model is probed.
    EXPECT_EQ(no_tools.model, "llama3");
    EXPECT_TRUE(no_tools.chat);
    EXPECT_FALSE(no_tools.streaming);
    EXPECT_FALSE(no_tools.tools);
    ASSERT_TRUE(no_tools.detail);
    EXPECT_NE(no_tools.detail->find("does not support tools"), std::string::npos);
    EXPECT_NE(no_tools.message.find("tool calling"), std::string::npos) << no_tools.message;

    // A server that lists nothing is asked with the model set; with none set, there is none to ask.
    model.set_tags({});
    // With an empty list, the configured model is still tried; with no model set, the probe
    // reports an empty list.
    EXPECT_TRUE(client().probe().chat);
    EXPECT_NE(LlmClient(model.url(), "").probe().message.find("lists no models"),
              std::string::npos);

    // An unreachable endpoint gives a readable message and keeps the raw error in detail.
    LlmClient down("http://127.0.0.1:" + std::to_string(test::free_port()), "m");
    auto unreachable = down.probe();
    EXPECT_FALSE(unreachable.chat);
    EXPECT_NE(unreachable.message.find("Cannot reach the agent endpoint"), std::string::npos);
    ASSERT_TRUE(unreachable.detail);
    EXPECT_EQ(unreachable.detail->rfind("agent endpoint unreachable: ", 0), 0u);
    // An empty address is reported without any request being made.
    EXPECT_NE(LlmClient("", "m").probe().message.find("No agent endpoint is set"),
              std::string::npos);
}

}  // namespace
