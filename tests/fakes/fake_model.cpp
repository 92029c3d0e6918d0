#include "fakes/fake_model.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>

namespace veltrin::fake {

namespace {

OJson tool_call_json(const std::string& id, const std::string& name, const std::string& args) {
    return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
}

std::string next_call_id() {
    static std::atomic<int> n{0};
    return fmt::format("call_{}", ++n);
}

std::string completion(const OJson& message, std::size_t n) {
    bool tools = message.contains("tool_calls");
    OJson body = {
        {"id", fmt::format("chatcmpl-{}", n)},
        {"object", "chat.completion"},
        {"created", 1700000000},
        {"model", "fake-model"},
        {"choices",
         {{{"index", 0}, {"message", message}, {"finish_reason", tools ? "tool_calls" : "stop"}}}},
        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
    return body.dump();
}

}  // namespace

ModelReply say(const std::string& text) {
    ModelReply r;
    r.message = {{"role", "assistant"}, {"content", text}};
    return r;
}

ModelReply call(const std::string& name, const OJson& arguments, const std::string& id) {
    ModelReply r;
    r.message = {
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls",
         OJson::array({tool_call_json(id.empty() ? next_call_id() : id, name, arguments.dump())})}};
    return r;
}

ModelReply calls(const std::vector<std::pair<std::string, OJson>>& list) {
    ModelReply r;
    OJson tc = OJson::array();
    for (const auto& [name, args] : list)
        tc.push_back(tool_call_json(next_call_id(), name, args.dump()));
    r.message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", tc}};
    return r;
}

ModelReply call_raw(const std::string& name, const std::string& arguments_text) {
    ModelReply r;
    r.message = {
        {"role", "assistant"},
        {"tool_calls", OJson::array({tool_call_json(next_call_id(), name, arguments_text)})}};
    return r;
}

ModelReply raw(std::string body, int status) {
    ModelReply r;
    r.raw_body = std::move(body);
    r.status = status;
    return r;
}

ModelReply hang() {
    ModelReply r;
    r.hang = true;
    return r;
}

Responder demo_responder() {
    return [](const Json& request) -> ModelReply {
        const Json* last = nullptr;
        if (auto it = request.find("messages");
            it != request.end() && it->is_array() && !it->empty())
            last = &it->back();
        if (!last || !last->is_object()) return say("I have nothing to work with.");
        std::string role = last->value("role", "");
        if (role == "user") {
            std::string text = last->contains("content") && (*last)["content"].is_string()
                                   ? (*last)["content"].get<std::string>()
                                   : std::string();
            return call("search_releases", {{"query", text}});
        }
        if (role == "tool") {
            std::string content = last->contains("content") && (*last)["content"].is_string()
                                      ? (*last)["content"].get<std::string>()
                                      : std::string();
            // The answer sits between the untrusted-data markers.
            auto start = content.find('\n'), end = content.rfind('\n');
            std::size_t found = 0;
            if (start != std::string::npos && end > start) {
                auto doc = Json::parse(content.substr(start + 1, end - start - 1), nullptr, false);
                if (doc.is_object() && doc.contains("results") && doc["results"].is_array())
                    found = doc["results"].size();
            }
            return say(fmt::format("I found {} matching releases.", found));
        }
        return say("Done.");
    };
}

FakeModel::FakeModel(int port, std::string host)
    : server_({std::move(host), port, 16, 1024}), fallback_(demo_responder()) {
    install_routes();
    server_.start();
}

FakeModel::~FakeModel() {
    stop();
}

void FakeModel::stop() {
    server_.stop();
}

std::string FakeModel::url() const {
    return server_.url();
}

void FakeModel::script(std::vector<ModelReply> replies) {
    std::lock_guard lk(mu_);
    script_.assign(replies.begin(), replies.end());
}

void FakeModel::push(ModelReply reply) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(reply));
}

void FakeModel::set_fallback(Responder r) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(r);
}

void FakeModel::set_tags(std::vector<std::string> names) {
    std::lock_guard lk(mu_);
    tags_ = std::move(names);
}

void FakeModel::set_openai_models(std::vector<std::string> names) {
    std::lock_guard lk(mu_);
    openai_models_ = std::move(names);
}

void FakeModel::set_route_fault(const std::string& path, veltrin::test::Fault f) {
    std::lock_guard lk(mu_);
    route_faults_[path] = std::move(f);
}

std::vector<Json> FakeModel::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::size_t FakeModel::chat_calls() const {
    std::lock_guard lk(mu_);
    return requests_.size();
}

std::vector<std::string> FakeModel::authorizations() const {
    std::lock_guard lk(mu_);
    return auth_;
}

void FakeModel::clear_requests() {
    std::lock_guard lk(mu_);
    requests_.clear();
    auth_.clear();
}

void FakeModel::install_routes() {
    auto& http = server_.http();
    // The route's fault, if any; true when it decided the answer.
    auto faulted = [this](const httplib::Request& req, httplib::Response& res) {
        veltrin::test::Fault f;
        {
            std::lock_guard lk(mu_);
            auth_.push_back(req.get_header_value("Authorization"));
            auto it = route_faults_.find(req.path);
            if (it == route_faults_.end() || !it->second.any()) return false;
            f = it->second;
        }
        return server_.apply(f, res, R"({"choices": [{"message": )");
    };

    http.Post("/v1/chat/completions",
              [this, faulted](const httplib::Request& req, httplib::Response& res) {
                  if (faulted(req, res)) return;
                  Json body = Json::parse(req.body, nullptr, false);
                  ModelReply reply;
                  std::size_t n;
                  {
                      std::lock_guard lk(mu_);
                      requests_.push_back(body);
                      n = ++served_;
                      if (!script_.empty()) {
                          reply = std::move(script_.front());
                          script_.pop_front();
                      } else {
                          Responder r = fallback_;
                          reply = r ? r(body) : say("Done.");
                      }
                  }
                  if (reply.hang) {
                      server_.sleep_unless_stopping(std::chrono::hours(1));
                      res.status = 503;
                      return;
                  }
                  if (reply.fault.any() && server_.apply(reply.fault, res, R"({"choices": [)"))
                      return;
                  if (reply.raw_body) {
                      res.status = reply.status;
                      res.set_content(*reply.raw_body, "application/json");
                      return;
                  }
                  res.set_content(completion(reply.message, n), "application/json");
              });

    http.Get("/api/tags", [this, faulted](const httplib::Request& req, httplib::Response& res) {
        if (faulted(req, res)) return;
        OJson models = OJson::array();
        {
            std::lock_guard lk(mu_);
            for (const auto& t : tags_)
                models.push_back({{"name", t}, {"model", t}, {"size", 4'000'000'000}});
        }
        res.set_content(OJson{{"models", models}}.dump(), "application/json");
    });

    http.Get("/v1/models", [this, faulted](const httplib::Request& req, httplib::Response& res) {
        if (faulted(req, res)) return;
        std::lock_guard lk(mu_);
        if (!openai_models_) {
            res.status = 404;
            res.set_content("404 page not found", "text/plain");
            return;
        }
        OJson data = OJson::array();
        for (const auto& m : *openai_models_)
            data.push_back({{"id", m}, {"object", "model"}, {"owned_by", "fake"}});
        res.set_content(OJson{{"object", "list"}, {"data", data}}.dump(), "application/json");
    });
}

}  // namespace veltrin::fake
