/*
 * Talks to an OpenAI-style chat completions endpoint: it builds request bodies from ChatMsg lists,
 * sends them through HttpClient with the key as a bearer header, and turns the answer into one
 * ChatMsg. With a sink, the request asks for streaming, and ChatStreamReader assembles the
 * server-sent events from the pieces that on_data hands over; feed may run any number of times,
 * then finish runs once after the transfer ends. list_models tries an /api/tags listing before
 * /v1/models. probe chains a listing, a streamed plain chat and a tool-calling chat to report what
 * the endpoint can do.
 */
#include "core/agent/llm.h"

#include <fmt/format.h>

#include <algorithm>

namespace veltrin {

namespace {

// What the client's calls and the reading of the model's answers fail with concerns the model's
// endpoint.
AppError model_error(std::string text) {
    return concerning(AppError::Service::Llm, AppError::other(std::move(text)));
}

// HTTP-kind errors keep their own text; any other kind gives its full message, which the callers
// prefix with "unreachable" or "cut off".
std::string transport_text(const AppError& e) {
    return e.kind == AppError::Kind::Http ? e.text : e.message();
}

// Marks a decoding error as coming from the model's reply, so the caller can tell it from a
// transport failure.
AppError malformed(const AppError& e) {
    return model_error("agent model returned malformed response: " + e.text);
}

// "function" must be present and be an object; its name and arguments are required strings. The
// arguments stay raw JSON text and are never parsed here.
Result<ToolCall> tool_call_from_json(const Json& j) {
    if (!j.is_object())
        return fail(
            AppError::json("invalid type for tool call: " + describe_json(j) + ", expected a map"));
    FieldReader<Json> r(j);
    ToolCall call;
    TRY_STATUS(r.read("id", call.id));
    TRY_STATUS(r.read("type", call.type));
    const Json* fn = TRY(r.object("function"));
    if (!fn) return fail(r.missing("function"));
    FieldReader<Json> f(*fn);
    call.function.name = TRY(f.req<std::string>("name"));
    call.function.arguments = TRY(f.req<std::string>("arguments"));
    return call;
}

}  // namespace

// Optional fields that are absent are left out rather than written as null. The keys are the wire
// names of the chat completions API, so the output goes straight into a request.
OJson to_json(const ChatMsg& m) {
    OJson j = OJson::object();
    j["role"] = m.role;
    if (m.content) j["content"] = *m.content;
    if (m.tool_calls) {
        OJson calls = OJson::array();
        for (const auto& c : *m.tool_calls)
            calls.push_back(
                {{"id", c.id},
                 {"type", c.type},
                 {"function", {{"name", c.function.name}, {"arguments", c.function.arguments}}}});
        j["tool_calls"] = std::move(calls);
    }
    if (m.tool_call_id) j["tool_call_id"] = *m.tool_call_id;
    return j;
}

// The reverse of to_json. tool_calls is read only when it is present as an array, and one
// malformed call fails the whole message.
Result<ChatMsg> chat_msg_from_json(const Json& j) {
    if (!j.is_object())
        return fail(
            AppError::json("invalid type for message: " + describe_json(j) + ", expected a map"));
    FieldReader<Json> r(j);
    ChatMsg m;
    m.role = TRY(r.req<std::string>("role"));
    m.content = TRY(r.opt<std::string>("content"));
    if (const Json* calls = TRY(r.array("tool_calls"))) {
        std::vector<ToolCall> list;
        list.reserve(calls->size());
        for (const auto& c : *calls) list.push_back(TRY(tool_call_from_json(c)));
        m.tool_calls = std::move(list);
    }
    m.tool_call_id = TRY(r.opt<std::string>("tool_call_id"));
    return m;
}

// Every choice must be an object holding a well-formed message, although only the first is
// returned. For example, two choices where the second lacks "message" fail as malformed. An empty
// array fails as "no choices".
Result<ChatMsg> decode_chat_response(std::string_view body) {
    auto doc = parse_json<Json>(body);
    if (!doc) return fail(malformed(doc.error()));
    if (!doc->is_object())
        return fail(
            malformed(AppError::json("invalid type: " + describe_json(*doc) + ", expected a map")));
    FieldReader<Json> r(*doc);
    // The Result tells a wrong type (an error) from absence (a null pointer); the next two lines
    // handle each case.
    auto choices = r.array("choices");
    if (!choices) return fail(malformed(choices.error()));
    if (!*choices) return fail(malformed(r.missing("choices")));
    std::optional<ChatMsg> first;
    for (const auto& choice : **choices) {
        if (!choice.is_object())
            return fail(malformed(AppError::json(
                "invalid type for choice: " + describe_json(choice) + ", expected a map")));
        FieldReader<Json> c(choice);
        auto msg = c.object("message");
        if (!msg) return fail(malformed(msg.error()));
        if (!*msg) return fail(malformed(c.missing("message")));
        auto m = chat_msg_from_json(**msg);
        if (!m) return fail(malformed(m.error()));
        if (!first) first = std::move(*m);
    }
    if (!first) return fail(model_error("agent model returned no choices"));
    return std::move(*first);
}

// Accepts {"models":[{"name":…}]} and {"data":[{"id":…}]}. Entries that are not objects, or that
// lack a string key, are skipped. Only a parse failure is an error: valid JSON of any other shape
// gives an empty list.
Result<std::vector<std::string>> decode_model_list(std::string_view body) {
    auto doc = parse_json<Json>(body);
    if (!doc) return fail(model_error(doc.error().text));
    std::vector<std::string> names;
    auto collect = [&](const char* list, const char* key) {
        if (!doc->is_object()) return;
        auto it = doc->find(list);
        if (it == doc->end() || !it->is_array()) return;
        for (const auto& e : *it)
            if (e.is_object())
                if (auto n = e.find(key); n != e.end() && n->is_string())
                    names.push_back(n->get<std::string>());
    };
    collect("models", "name");
    // The second shape is read only when the first gave no names, so a body with both keys yields
    // only the "models" names.
    if (names.empty()) collect("data", "id");
    return names;
}

// A null `tools` leaves the key out, and the body is produced as compact JSON text.
std::string chat_request_body(const std::string& model, const std::vector<ChatMsg>& messages,
                              const OJson* tools, bool stream) {
    OJson body = OJson::object();
    body["model"] = model;
    OJson msgs = OJson::array();
    for (const auto& m : messages) msgs.push_back(to_json(m));
    body["messages"] = std::move(msgs);
    body["stream"] = stream;
    if (tools) body["tools"] = *tools;
    return compact(body);
}

// An empty piece is passed to the sink as an empty text and changes no state.
void ChatStreamReader::feed(std::string_view bytes) {
    if (bytes.empty()) {
        if (sink_) sink_({});
        return;
    }
    // The first non-whitespace byte decides the mode once for the whole response. Pieces that hold
    // only whitespace leave the mode undecided and are dropped.
    if (mode_ == Mode::Unknown) {
        // A server that ignores "stream" answers one JSON object; events start with a field name
        // or a comment.
        std::size_t first = bytes.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return;
        mode_ = bytes[first] == '{' ? Mode::Whole : Mode::Events;
        bytes.remove_prefix(first);
    }
    if (mode_ == Mode::Whole) {
        whole_.append(bytes);
        return;
    }
    // A line split across pieces waits in pending_ until its newline arrives, and a trailing \r is
    // dropped for CRLF streams. For example, "data: {\"a\"" followed by ":1}\n\n" gives one data
    // line and then the empty line that ends the event.
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            pending_.append(bytes);
            return;
        }
        pending_.append(bytes.substr(0, nl));
        bytes.remove_prefix(nl + 1);
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        line(pending_);
        pending_.clear();
    }
}

// The field is the text before the first colon, and one leading space of the value is dropped. A
// line without a colon is a field with an empty value. Only data lines are kept, joined with
// newlines when one event has several.
void ChatStreamReader::line(std::string_view l) {
    if (l.empty()) return event();
    if (l.front() == ':') return;  // a comment (keep-alive)
    auto colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field != "data") return;
    if (!data_.empty()) data_ += '\n';
    data_.append(value);
}

// Once error_ is set, later events are ignored, so the first error is the one reported. "[DONE]"
// only marks completion.
void ChatStreamReader::event() {
    std::string data = std::move(data_);
    data_.clear();
    if (data.empty() || error_) return;
    if (data == "[DONE]") {
        finished_ = true;
        return;
    }
    auto doc = parse_json<Json>(data);
    if (!doc || !doc->is_object()) {
        error_ = "agent model returned malformed response: " +
                 (doc ? std::string("a stream event is not an object") : doc.error().text);
        return;
    }
    // An error object's string "message" is preferred; otherwise the whole value is compacted, and
    // either text is shortened by truncate_chars.
    if (auto e = doc->find("error"); e != doc->end()) {
        std::string text = e->is_string() ? e->get<std::string>() : compact(*e);
        if (e->is_object())
            if (auto m = e->find("message"); m != e->end() && m->is_string())
                text = m->get<std::string>();
        error_ = "agent model error: " + truncate_chars(text);
        return;
    }
    auto choices = doc->find("choices");
    // Only the first choice of each event is followed.
    if (choices == doc->end() || !choices->is_array() || choices->empty()) return;
    const Json& choice = choices->front();
    if (!choice.is_object()) return;
    // Any string finish_reason counts as finished; the same event's delta is still merged below.
    if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string())
        finished_ = true;
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) return;
    // content_seen_ records a content field even when it is empty, so finish can tell an empty
    // text from no text.
    if (auto c = delta->find("content"); c != delta->end() && c->is_string()) {
        const auto& piece = c->get_ref<const std::string&>();
        content_seen_ = true;
        if (!piece.empty()) {
            content_ += piece;
            if (sink_) sink_(piece);
        }
    }
    auto tcs = delta->find("tool_calls");
    if (tcs == delta->end() || !tcs->is_array()) return;
    for (const auto& tc : *tcs) {
        if (!tc.is_object()) continue;
        // An explicit integer index wins. Otherwise a piece with an id, or the very first piece,
        // starts a new call at last_call_ + 1, and anything else continues the last call. For
        // example, three whole calls with ids and no index land at 0, 1 and 2.
        std::int64_t index = last_call_;
        if (auto i = tc.find("index"); i != tc.end() && i->is_number_integer())
            index = i->get<std::int64_t>();
        else if (tc.contains("id") || last_call_ < 0)
            index = last_call_ + 1;  // a server that sends each call whole, without an index
        // last_call_ only grows, so a fragment with a lower explicit index merges into its earlier
        // call without moving the counter back.
        last_call_ = std::max(last_call_, index);
        ToolCall& call = calls_[index];
        if (auto id = tc.find("id"); id != tc.end() && id->is_string()) call.id = id->get<std::string>();
        if (auto ty = tc.find("type"); ty != tc.end() && ty->is_string())
            call.type = ty->get<std::string>();
        auto fn = tc.find("function");
        if (fn == tc.end() || !fn->is_object()) continue;
        // Name and arguments are appended, because streaming servers split them across events; id
        // and type are replaced.
        if (auto n = fn->find("name"); n != fn->end() && n->is_string())
            call.function.name += n->get<std::string>();
        if (auto a = fn->find("arguments"); a != fn->end()) {
            if (a->is_string())
                call.function.arguments += a->get<std::string>();
            else if (!a->is_null())
                call.function.arguments += compact(*a);  // some servers send an object
        }
    }
}

// Flushes an unterminated last line and event first. Whole mode is decoded directly. If only
// whitespace ever arrived, decoding "" fails as malformed.
Result<ChatMsg> ChatStreamReader::finish() {
    if (mode_ == Mode::Whole) return decode_chat_response(whole_);
    if (!pending_.empty()) {
        line(pending_);
        pending_.clear();
    }
    event();  // a last event without its blank line
    if (error_) return fail(model_error(*error_));
    if (mode_ == Mode::Unknown) return decode_chat_response("");
    // Without "[DONE]" or a finish_reason, the reply counts as truncated even if text arrived.
    if (!finished_)
        return fail(model_error("agent model stream ended before the reply was complete"));
    ChatMsg m{"assistant", std::nullopt, std::nullopt, std::nullopt};
    // Content is set when any content field came or when no calls came, so a reply with neither
    // yields "" rather than no content.
    if (content_seen_ || calls_.empty()) m.content = content_;
    if (!calls_.empty()) {
        std::vector<ToolCall> list;
        for (auto& [i, c] : calls_) {
            // Calls that never got a name are dropped, and empty arguments become "{}" so the
            // stored call holds a JSON object.
            if (c.function.name.empty()) continue;
            if (c.function.arguments.empty()) c.function.arguments = "{}";
            list.push_back(std::move(c));
        }
        if (!list.empty()) m.tool_calls = std::move(list);
    }
    return m;
}

LlmClient::LlmClient(std::string base_url, std::string model, std::string api_key,
                     Millis request_limit)
    : base_(std::move(base_url)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      limit_(request_limit),
      http_(HttpClient().user_agent(), request_limit) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

LlmClient LlmClient::from_config(const Config& c, Millis request_limit) {
    return LlmClient(c.agentBaseUrl, c.agentModel, c.agentApiKey, request_limit);
}

HttpRequest LlmClient::request(std::string method, std::string_view path,
                               const CancelToken& cancel) const {
    HttpRequest req;
    req.method = std::move(method);
    req.url = base_ + std::string(path);
    req.timeout = limit_;
    req.cancel = cancel;
    // The key belongs to this endpoint: requests go only to its own address and redirects are
    // not followed, so it never reaches another origin.
    if (!api_key_.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key_);
    return req;
}

// Streaming is requested only when the sink pointer is non-null and holds a callable. The reader
// is captured by reference, so it must outlive the send.
Result<ChatMsg> LlmClient::chat(const std::vector<ChatMsg>& messages, const OJson* tools,
                                const CancelToken& cancel, const TextSink* sink) const {
    HttpRequest req = request("POST", "/v1/chat/completions", cancel);
    const bool stream = sink && *sink;
    req.body = chat_request_body(model_, messages, tools, stream);
    req.content_type = "application/json";
    req.max_body = kModelBodyLimit;
    std::optional<ChatStreamReader> reader;
    if (stream) {
        reader.emplace(*sink);
        req.on_data = [&reader](std::string_view piece) { reader->feed(piece); };
    }
    auto res = http_.send(req);
    if (!res) {
        // A transport failure after the reader reports that data was streamed is described as a
        // cut-off stream rather than an unreachable endpoint.
        const bool cut = reader && reader->streamed();
        return fail(model_error((cut ? "agent model stream was cut off: "
                                     : "agent model unreachable: ") +
                                transport_text(res.error())));
    }
    // The status is checked before the reader is finished, so an error status is reported with its
    // body text, shortened by truncate_chars.
    if (!res->ok())
        return fail(model_error(
            fmt::format("agent model error {}: {}", res->status, truncate_chars(res->body))));
    if (reader) return reader->finish();
    return decode_chat_response(res->body);
}

// Returns the first non-empty list. When /api/tags failed to send, the /v1/models answer is
// returned as it is; otherwise the /api/tags result is returned, which may be empty or a parse
// error. The HTTP status of neither listing is checked.
Result<std::vector<std::string>> LlmClient::list_models(const CancelToken& cancel) const {
    auto tags = http_.send(request("GET", "/api/tags", cancel));
    std::optional<Result<std::vector<std::string>>> first;
    if (tags) {
        first = decode_model_list(tags->body);
        if (*first && !(*first)->empty()) return **first;
    }
    auto openai = http_.send(request("GET", "/v1/models", cancel));
    if (openai) {
        auto names = decode_model_list(openai->body);
        if (names && !names->empty()) return names;
        if (!first) return names;  // the only answer
    }
    // Reached when neither listing gave names; if /api/tags also failed to send, its transport
    // text is the one reported.
    if (!first)
        return fail(model_error("agent endpoint unreachable: " + transport_text(tags.error())));
    return *first;
}

// detail becomes null when absent.
OJson to_json(const ProbeResult& p) {
    return {{"models", p.models},        {"model", p.model},     {"chat", p.chat},
            {"tools", p.tools},          {"streaming", p.streaming}, {"message", p.message},
            {"detail", or_null(p.detail)}};
}

// Each step stops at its first failure with a message for the user, leaving the later flags false.
// The configured model is used when it is listed or when the list is empty; otherwise the first
// listed model is used.
ProbeResult LlmClient::probe(const CancelToken& cancel) const {
    ProbeResult out;
    if (base_.empty()) {
        out.message = "No agent endpoint is set: enter its base URL (for example "
                      "http://127.0.0.1:11434 for a local Ollama).";
        return out;
    }
    auto models = list_models(cancel);
    if (!models) {
        out.detail = models.error().message();
        out.message = fmt::format(
            "Cannot reach the agent endpoint at {} — check the address and that the model server "
            "is running.",
            base_);
        return out;
    }
    out.models = std::move(*models);
    if (std::find(out.models.begin(), out.models.end(), model_) != out.models.end() ||
        out.models.empty())
        out.model = model_;
    else
        out.model = out.models.front();
    if (out.model.empty()) {
        out.message = "The endpoint answers but lists no models — install or load a model on the "
                      "server, then test again.";
        return out;
    }
    // A copy of this client with the chosen model, used for the tool test.
    const LlmClient with_model(base_, out.model, api_key_, limit_);
    const std::vector<ChatMsg> hello = {ChatMsg::user("Reply with the single word: ok")};
    const TextSink ignore = [](std::string_view) {};
    // Repeats chat's streaming request by hand so it can return whether data actually arrived as a
    // stream. A server that ignores "stream" still passes, with streaming false.
    auto plain = [&]() -> Result<bool> {
        HttpRequest req = request("POST", "/v1/chat/completions", cancel);
        req.body = chat_request_body(out.model, hello, nullptr, /*stream=*/true);
        req.content_type = "application/json";
        req.max_body = kModelBodyLimit;
        ChatStreamReader reader(ignore);
        req.on_data = [&reader](std::string_view piece) { reader.feed(piece); };
        auto res = http_.send(req);
        if (!res)
            return fail(model_error("agent model unreachable: " + transport_text(res.error())));
        if (!res->ok())
            return fail(model_error(
                fmt::format("agent model error {}: {}", res->status, truncate_chars(res->body))));
        TRY(reader.finish());
        return reader.streamed();
    }();
    if (!plain) {
        out.detail = plain.error().message();
        out.message = fmt::format(
            "The endpoint lists {} model(s), but {} did not answer a chat completion — check the "
            "model name and the server's log.",
            out.models.size(), out.model);
        return out;
    }
    out.chat = true;
    out.streaming = *plain;
    const OJson tool = OJson::array(
        {{{"type", "function"},
          {"function",
           {{"name", "ping"},
            {"description", "Answers pong. Call it once."},
            {"parameters", {{"type", "object"}, {"properties", OJson::object()}}}}}}});
    // Not streamed, since no sink is given. Tools count as supported whenever this request
    // succeeds, whether or not the reply holds a tool call.
    auto with_tools = with_model.chat({ChatMsg::user("Call the ping tool.")}, &tool, cancel);
    out.tools = static_cast<bool>(with_tools);
    if (!with_tools) out.detail = with_tools.error().message();
    out.message = out.tools ? fmt::format("{} answers chat completions with tools{} — the agent "
                                          "can use it.",
                                          out.model, out.streaming ? ", streamed" : "")
                            : fmt::format("{} answers chat completions but refused tools — the "
                                          "agent needs a model with tool calling.",
                                          out.model);
    return out;
}

}  // namespace veltrin
