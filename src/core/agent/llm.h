#pragma once
// The language-model client: OpenAI-compatible chat completions (non-streaming, with tools) and
// the model list. Holds no conversation: callers pass the whole message list every time. What its
// calls and the decoders of the model's answers fail with concerns AppError::Service::Llm.
#include <cstdint>
#include <functional>
#include <map>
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

// The request body of one chat turn: model, messages, "stream", and "tools" only when given.
std::string chat_request_body(const std::string& model, const std::vector<ChatMsg>& messages,
                              const OJson* tools, bool stream = false);

// Receives the text of a reply as it streams in. An empty piece is a tick, passed at least every
// 50 ms while the stream is quiet, so that a reader holding text back can pass it on.
using TextSink = std::function<void(std::string_view)>;

// Reads a chat-completions answer piece by piece: server-sent events of "chat.completion.chunk"
// objects (content and tool-call deltas, "[DONE]" at the end), or, from a server that does not
// stream, one whole JSON answer. Text deltas go to the sink as they are read.
class ChatStreamReader {
  public:
    explicit ChatStreamReader(TextSink sink) : sink_(std::move(sink)) {}
    void feed(std::string_view bytes);
    // The reply, once the transfer ended without a transport error. Fails with
    // "agent model stream ended before the reply was complete", "agent model error: {}" for an
    // error event, or the whole answer's decoding errors.
    Result<ChatMsg> finish();
    // Whether server-sent events were read (else the answer is one JSON body).
    bool streamed() const { return mode_ == Mode::Events; }
    const std::string& text() const { return content_; }

  private:
    enum class Mode { Unknown, Events, Whole };
    void line(std::string_view l);
    void event();
    TextSink sink_;
    Mode mode_ = Mode::Unknown;
    std::string pending_;  // an incomplete line
    std::string data_;     // the data lines of the event being read
    std::string whole_;    // the body of a non-streamed answer
    std::string content_;
    bool content_seen_ = false;
    std::map<std::int64_t, ToolCall> calls_;
    std::int64_t last_call_ = -1;
    bool finished_ = false;
    std::optional<std::string> error_;
};

// The total time one request may take.
inline constexpr Millis kModelRequestLimit{300'000};
// The largest reply body read: far above any real answer (a long one is tens of kilobytes), and
// still far below what would strain the memory.
inline constexpr std::size_t kModelBodyLimit = 4'000'000;

// What a test of an endpoint found.
struct ProbeResult {
    std::vector<std::string> models;
    std::string model;  // the model tried
    bool chat = false;
    bool tools = false;
    bool streaming = false;
    std::string message;               // one line for the user
    std::optional<std::string> detail;  // the raw failure, when one was met
};
// {"models", "model", "chat", "tools", "streaming", "message", "detail"}
OJson to_json(const ProbeResult& p);

// The time a test's request may take: a local server may first have to load the model.
inline constexpr Millis kProbeRequestLimit{90'000};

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
    // "agent model returned no choices". `cancel` aborts the request in flight. With a sink, the
    // reply is asked for as a stream and its text passed on as it arrives (a server that answers
    // whole passes none); a stream broken off fails with "agent model stream was cut off: {}".
    Result<ChatMsg> chat(const std::vector<ChatMsg>& messages, const OJson* tools,
                         const CancelToken& cancel = {}, const TextSink* sink = nullptr) const;

    // The model names the endpoint offers: /api/tags, and when that gives none, /v1/models.
    // "agent endpoint unreachable: {}" when neither answers.
    Result<std::vector<std::string>> list_models(const CancelToken& cancel = {}) const;

    // Tests the endpoint: lists its models, then asks the configured model (or, when the list
    // lacks it, the first listed) for a short streamed reply, then for one with a tool offered.
    // Never fails: what did not work is in the answer.
    ProbeResult probe(const CancelToken& cancel = {}) const;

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
