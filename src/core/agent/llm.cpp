#include "core/agent/llm.h"

#include <fmt/format.h>

namespace veltrin {

namespace {

// What the client's calls and the reading of the model's answers fail with concerns the model's
// endpoint.
AppError model_error(std::string text) {
    return concerning(AppError::Service::Llm, AppError::other(std::move(text)));
}

std::string transport_text(const AppError& e) {
    return e.kind == AppError::Kind::Http ? e.text : e.message();
}

AppError malformed(const AppError& e) {
    return model_error("agent model returned malformed response: " + e.text);
}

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

Result<ChatMsg> decode_chat_response(std::string_view body) {
    auto doc = parse_json<Json>(body);
    if (!doc) return fail(malformed(doc.error()));
    if (!doc->is_object())
        return fail(
            malformed(AppError::json("invalid type: " + describe_json(*doc) + ", expected a map")));
    FieldReader<Json> r(*doc);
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
    if (names.empty()) collect("data", "id");
    return names;
}

std::string chat_request_body(const std::string& model, const std::vector<ChatMsg>& messages,
                              const OJson* tools) {
    OJson body = OJson::object();
    body["model"] = model;
    OJson msgs = OJson::array();
    for (const auto& m : messages) msgs.push_back(to_json(m));
    body["messages"] = std::move(msgs);
    body["stream"] = false;
    if (tools) body["tools"] = *tools;
    return compact(body);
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

Result<ChatMsg> LlmClient::chat(const std::vector<ChatMsg>& messages, const OJson* tools,
                                const CancelToken& cancel) const {
    HttpRequest req = request("POST", "/v1/chat/completions", cancel);
    req.body = chat_request_body(model_, messages, tools);
    req.content_type = "application/json";
    req.max_body = kModelBodyLimit;
    auto res = http_.send(req);
    if (!res) return fail(model_error("agent model unreachable: " + transport_text(res.error())));
    if (!res->ok())
        return fail(model_error(
            fmt::format("agent model error {}: {}", res->status, truncate_chars(res->body))));
    return decode_chat_response(res->body);
}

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
    if (!first)
        return fail(model_error("agent endpoint unreachable: " + transport_text(tags.error())));
    return *first;
}

}  // namespace veltrin
