#pragma once
// The language-model client: OpenAI-compatible chat completions (non-streaming, with tools) and
// the model list. Holds no conversation: callers pass the whole message list every time. What its
// calls and the decoders of the model's answers fail with concerns AppError::Service::Llm.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/kernel/config.h"
#include "core/net/http.h"

namespace veltrin {

struct FnCall {
    std::string name;
    std::string arguments;  // JSON text, as the model wrote it
};

struct ToolCall {
    std::string id = "call_0";
    std::string type = "function";
    FnCall function;
};

struct ChatMsg {
    std::string role;  // "system", "user", "assistant" or "tool"
    std::optional<std::string> content;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;

    static ChatMsg system(std::string text) { return {"system", std::move(text), {}, {}}; }
    static ChatMsg user(std::string text) { return {"user", std::move(text), {}, {}}; }
    static ChatMsg assistant(std::string text) { return {"assistant", std::move(text), {}, {}}; }
    static ChatMsg tool(std::string content, std::string call_id) {
        return {"tool", std::move(content), {}, std::move(call_id)};
    }
};

// The wire form: fields in the order role, content, tool_calls, tool_call_id; absent ones left out.
OJson to_json(const ChatMsg& m);
// A message as a reply carries it. A tool call without id or type reads as "call_0", "function";
// `arguments` must be a string.
Result<ChatMsg> chat_msg_from_json(const Json& j);

// The first choice's message of a chat-completions reply body. Fails with
// "agent model returned malformed response: {}" or "agent model returned no choices".
Result<ChatMsg> decode_chat_response(std::string_view body);

// The names of a model list: Ollama's {"models": [{"name"}]}, else the OpenAI form
// {"data": [{"id"}]}; entries without a text name are skipped. Fails with the parser's text when
// the body is not JSON.
Result<std::vector<std::string>> decode_model_list(std::string_view body);

// The request body of one chat turn: model, messages, "stream": false, and "tools" only when given.
std::string chat_request_body(const std::string& model, const std::vector<ChatMsg>& messages,
                              const OJson* tools);

// The total time one request may take.
inline constexpr Millis kModelRequestLimit{300'000};
// The largest reply body read: far above any real answer (a long one is tens of kilobytes), and
// still far below what would strain the memory.
inline constexpr std::size_t kModelBodyLimit = 4'000'000;

class LlmClient {
  public:
    // Never fails. The base address loses its trailing "/"s. An empty API key sends no
    // Authorization header; a key is sent as a bearer token to this base address only (redirects
    // are never followed).
    LlmClient(std::string base_url, std::string model, std::string api_key = {},
              Millis request_limit = kModelRequestLimit);
    static LlmClient from_config(const Config& c, Millis request_limit = kModelRequestLimit);

    // One turn. Failures are AppError::Other with the texts "agent model unreachable: {}",
    // "agent model error {}: {}", "agent model returned malformed response: {}" and
    // "agent model returned no choices". `cancel` aborts the request in flight.
    Result<ChatMsg> chat(const std::vector<ChatMsg>& messages, const OJson* tools,
                         const CancelToken& cancel = {}) const;

    // The model names the endpoint offers: /api/tags, and when that gives none, /v1/models.
    // "agent endpoint unreachable: {}" when neither answers.
    Result<std::vector<std::string>> list_models(const CancelToken& cancel = {}) const;

    const std::string& base_url() const { return base_; }

  private:
    HttpRequest request(std::string method, std::string_view path, const CancelToken& cancel) const;
    std::string base_;
    std::string model_;
    std::string api_key_;
    Millis limit_;
    HttpClient http_;
};

}  // namespace veltrin
