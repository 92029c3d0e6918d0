#pragma once
// A stand-in language model speaking the OpenAI-compatible chat-completions wire format over real
// loopback HTTP, driven by a script of replies, for tests, benchmarks and the browser tests.
//
// Routes:
//   POST /v1/chat/completions  the next scripted reply (see ModelReply); when the script is used
//                              up, the fallback (by default the demo responder below)
//   GET  /api/tags             Ollama's model list {"models": [{"name": ...}]} (set_tags)
//   GET  /v1/models            the OpenAI list {"object": "list", "data": [{"id": ...}]}
//                              (set_openai_models; 404 when none were set)
//   GET  /fake/requests        the chat request bodies received so far, as a JSON array
// A request with "stream": true is answered with server-sent events (chat.completion.chunk
// objects, a pause between them, then "[DONE]") unless set_streaming(false).
// A route fault (set_route_fault) decides the answer of every request to its path first.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "support/loopback_server.h"

namespace veltrin::fake {

// One answer to a chat request.
struct ModelReply {
    OJson message;  // the assistant message, sent inside a well-formed completion
    std::optional<std::string> raw_body;  // sent as it is instead (malformed answers)
    int status = 200;                     // with raw_body
    veltrin::test::Fault fault{};         // applied first (a delay, a drop, a status)
    bool hang = false;                    // never answers (until the server stops)
    // Streamed answers only: the connection closes after this many chunks (-1: never), or an
    // error event {"error": {"message": stream_error}} follows them and ends the stream.
    int cut_after = -1;
    std::optional<std::string> stream_error;
};

// What a reply is computed from: the request's JSON body.
using Responder = std::function<ModelReply(const Json& request)>;

// A plain text answer.
ModelReply say(const std::string& text);
// One tool call; `arguments` is sent as its compact JSON text.
ModelReply call(const std::string& name, const OJson& arguments, const std::string& id = "");
// Several tool calls in one reply, in order: {name, arguments}.
ModelReply calls(const std::vector<std::pair<std::string, OJson>>& list);
// A tool call whose arguments text is given as it is (for arguments that are not JSON).
ModelReply call_raw(const std::string& name, const std::string& arguments_text);
// A body sent as it is, with a status.
ModelReply raw(std::string body, int status = 200);
// An answer that never ends.
ModelReply hang();

// The demo model: to a user message it answers with a search_releases call for the message text;
// to tool answers it answers with a short text naming how many results came back. Compilation of
// a brief answers a plan whose one query is the brief's text; a brief run searches the plan's
// first query and a medic run the dead title, then grabs (when grab_release is offered) or
// proposes the first result not already had, then reports in one sentence.
Responder demo_responder();

class FakeModel {
  public:
    explicit FakeModel(int port = 0, std::string host = "127.0.0.1");
    ~FakeModel();
    FakeModel(const FakeModel&) = delete;
    FakeModel& operator=(const FakeModel&) = delete;

    std::string url() const;  // "http://127.0.0.1:{port}"

    // Replaces the remaining script.
    void script(std::vector<ModelReply> replies);
    void push(ModelReply reply);
    // Computes the answers once the script is used up.
    void set_fallback(Responder r);
    void set_tags(std::vector<std::string> names);
    void set_openai_models(std::vector<std::string> names);
    void set_route_fault(const std::string& path, veltrin::test::Fault f);
    // Whether "stream": true is honoured (default: yes), and the pause between chunks.
    void set_streaming(bool on);
    void set_chunk_delay(std::chrono::milliseconds d);
    // Streamed chunks sent so far, across all answers.
    std::size_t chunks_sent() const;

    // The bodies of the chat requests received, in order.
    std::vector<Json> requests() const;
    // The sizes in bytes of the chat request bodies received, in order.
    std::vector<std::size_t> request_sizes() const;
    std::size_t chat_calls() const;
    // The Authorization headers of every request received ("" when none), in order.
    std::vector<std::string> authorizations() const;
    void clear_requests();

    void stop();

  private:
    void install_routes();
    veltrin::test::LoopbackServer server_;
    mutable std::mutex mu_;
    std::deque<ModelReply> script_;
    Responder fallback_;
    std::vector<std::string> tags_;
    std::optional<std::vector<std::string>> openai_models_;
    std::map<std::string, veltrin::test::Fault> route_faults_;
    std::vector<Json> requests_;
    std::vector<std::size_t> request_sizes_;
    std::vector<std::string> auth_;
    std::size_t served_ = 0;
    bool streaming_ = true;
    std::chrono::milliseconds chunk_delay_{0};
    std::shared_ptr<std::atomic<std::size_t>> chunks_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace veltrin::fake
