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

std::string error_of(const Result<ChatMsg>& r) {
    return r ? std::string("(no error)") : r.error().message();
}

const char* kMalformed = "agent model returned malformed response: ";

TEST(LlmDecode, RepliesAndTheirFailures) {
    struct Case {
        const char* body;
        std::string want_error;  // "" when it must decode
    };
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
            EXPECT_EQ(r.error().message().rfind(c.want_error, 0), 0u)
                << c.body << " gave " << r.error().message();
        }
    }
}

TEST(LlmDecode, ToolCallDefaultsAndFirstChoice) {
    auto r = decode_chat_response(
        R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[
            {"function":{"name":"get_downloads","arguments":"{}"}}]}},
            {"message":{"role":"assistant","content":"second"}}]})");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_FALSE(r->content);
    ASSERT_TRUE(r->tool_calls);
    ASSERT_EQ(r->tool_calls->size(), 1u);
    EXPECT_EQ((*r->tool_calls)[0].id, "call_0");
    EXPECT_EQ((*r->tool_calls)[0].type, "function");
    EXPECT_EQ((*r->tool_calls)[0].function.name, "get_downloads");
    EXPECT_EQ((*r->tool_calls)[0].function.arguments, "{}");
}

TEST(LlmDecode, WireFormOfMessages) {
    ChatMsg tool = ChatMsg::tool("answer", "call_7");
    EXPECT_EQ(compact(to_json(tool)),
              R"({"role":"tool","content":"answer","tool_call_id":"call_7"})");
    ChatMsg calls{
        "assistant", std::nullopt, std::vector<ToolCall>{{"c1", "function", {"x", "{}"}}}, {}};
    EXPECT_EQ(
        compact(to_json(calls)),
        R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"x","arguments":"{}"}}]})");
    OJson tools = OJson::array({{{"type", "function"}}});
    auto with = Json::parse(chat_request_body("m", {ChatMsg::user("hi")}, &tools));
    EXPECT_EQ(with["stream"], false);
    EXPECT_EQ(with["tools"].size(), 1u);
    auto without = Json::parse(chat_request_body("m", {ChatMsg::user("hi")}, nullptr));
    EXPECT_FALSE(without.contains("tools"));
    EXPECT_EQ(without.size(), 3u);  // model, messages, stream: no sampling options
}

TEST(LlmDecode, ModelLists) {
    auto three = decode_model_list(R"({"models":[{"name":"a"},{"size":1},{"name":"c"}]})");
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, (std::vector<std::string>{"a", "c"}));
    auto empty = decode_model_list("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto openai = decode_model_list(R"({"object":"list","data":[{"id":"llama"},{"id":3}]})");
    ASSERT_TRUE(openai);
    EXPECT_EQ(*openai, (std::vector<std::string>{"llama"}));
    EXPECT_FALSE(decode_model_list("<html>"));
}

class LlmClientTest : public ::testing::Test {
  protected:
    fk::FakeModel model;
    LlmClient client(std::string suffix = "", std::string key = "",
                     Millis limit = kModelRequestLimit) {
        return LlmClient(model.url() + suffix, "test-model", key, limit);
    }
};

TEST_F(LlmClientTest, PostsToOnePathWithTheWholeConversation) {
    model.script({fk::say("hello")});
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
    model.script({fk::raw(std::string(kModelBodyLimit + 1, ' '))});
    auto r = client().chat({ChatMsg::user("u")}, nullptr);
    EXPECT_EQ(error_of(r), "agent model unreachable: response body too large (over " +
                               std::to_string(kModelBodyLimit) + " bytes)");
}

TEST_F(LlmClientTest, ModelThatIsDownOrHangs) {
    int port = test::free_port();
    LlmClient down("http://127.0.0.1:" + std::to_string(port), "m");
    auto r = down.chat({ChatMsg::user("u")}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("agent model unreachable: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("onnect"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().service, AppError::Service::Llm);

    model.script({fk::hang()});
    auto start = std::chrono::steady_clock::now();
    auto hung = client("", "", Millis{300}).chat({ChatMsg::user("u")}, nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message().rfind("agent model unreachable: operation timed out", 0), 0u)
        << hung.error().message();
    EXPECT_LT(took, 10s);

    model.script({fk::hang()});
    CancelToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    auto cancelled = client().chat({ChatMsg::user("u")}, nullptr, token);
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
    ASSERT_EQ(auth.size(), 3u);
    EXPECT_EQ(auth[0], "");
    EXPECT_EQ(auth[1], "Bearer sk-123");
    EXPECT_EQ(auth[2], "Bearer sk-123");
}

TEST_F(LlmClientTest, ModelListFromOllamaThenOpenAi) {
    model.set_tags({"llama3:8b", "qwen2.5"});
    auto ollama = client("/").list_models();
    ASSERT_TRUE(ollama);
    EXPECT_EQ(*ollama, (std::vector<std::string>{"llama3:8b", "qwen2.5"}));

    model.set_tags({});
    auto none = client().list_models();  // Ollama's list empty, no OpenAI list (404 page)
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());

    model.set_openai_models({"served-model"});
    auto openai = client().list_models();
    ASSERT_TRUE(openai);
    EXPECT_EQ(*openai, (std::vector<std::string>{"served-model"}));

    model.set_route_fault("/api/tags", {.malformed = true});
    model.set_route_fault("/v1/models", {.malformed = true});
    auto broken = client().list_models();
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("parse error"), std::string::npos)
        << broken.error().message();

    LlmClient down("http://127.0.0.1:" + std::to_string(test::free_port()), "m");
    auto unreachable = down.list_models();
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message().rfind("agent endpoint unreachable: ", 0), 0u)
        << unreachable.error().message();
    EXPECT_EQ(broken.error().service, AppError::Service::Llm);
    EXPECT_EQ(unreachable.error().service, AppError::Service::Llm);
}

}  // namespace
