/*
 * Runs a scripted chat-completions server on loopback for tests. Helper functions build ModelReply
 * values; the POST route takes them from a queue in order and, once the queue is empty, asks the
 * fallback Responder, which by default is the demo model that reads the system prompt to choose
 * between plan compilation, a brief run, a medic run and a plain search-then-count exchange. All
 * state that tests set or read (script, fallback, request logs, route faults, streaming switches)
 * sits behind mu_, because routes run on server threads while the test thread configures and
 * inspects. A reply becomes either one completion body or a list of server-sent events that a
 * chunked provider writes one per call.
 */
#include "fakes/fake_model.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace veltrin::fake {

namespace {

// Builds one entry of a message's tool_calls array; the arguments stay a JSON-encoded string
// rather than an object, as the wire format carries them.
OJson tool_call_json(const std::string& id, const std::string& name, const std::string& args) {
    return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
}

std::string next_call_id() {
    // One counter for the whole process, shared by every FakeModel, so generated ids keep rising
    // across tests: the first is call_1, the next call_2. The atomic lets concurrent handlers draw
    // ids without a lock.
    static std::atomic<int> n{0};
    return fmt::format("call_{}", ++n);
}

// Wraps a message in a non-streamed completion whose id carries the request's serial n (n = 3
// gives chatcmpl-3); finish_reason is tool_calls whenever the message has a tool_calls key at all,
// else stop, and the usage numbers are fixed.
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

// The events of one streamed answer: a role chunk, the content a few words at a time, each tool
// call's name and then its arguments in two halves, and the finishing chunk.
std::vector<std::string> stream_events(const OJson& message, std::size_t n) {
    std::vector<std::string> out;
    // Each call appends one event framed as "data: " plus the JSON plus a blank line; finish
    // defaults to null, so every chunk but the closing one carries a null finish_reason.
    auto chunk = [&](OJson delta, OJson finish = nullptr) {
        OJson body = {{"id", fmt::format("chatcmpl-{}", n)},
                      {"object", "chat.completion.chunk"},
                      {"created", 1700000000},
                      {"model", "fake-model"},
                      {"choices",
                       {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
        out.push_back("data: " + body.dump() + "\n\n");
    };
    chunk({{"role", "assistant"}, {"content", ""}});
    if (message.contains("content") && message["content"].is_string()) {
        const std::string text = message["content"].get<std::string>();
        std::size_t i = 0;
        // Splits after each space and keeps the space on the piece before it, so the pieces rejoin
        // to the exact text: "a bc d" gives "a ", "bc " and "d". Null or absent content sends no
        // content chunk.
        while (i < text.size()) {
            std::size_t sp = text.find(' ', i);
            std::size_t end = sp == std::string::npos ? text.size() : sp + 1;
            chunk({{"content", text.substr(i, end - i)}});
            i = end;
        }
    }
    bool tools = false;
    if (message.contains("tool_calls") && message["tool_calls"].is_array()) {
        // index is the call's position in the array; the argument chunks repeat it so a client can
        // join each call's pieces back together.
        int index = 0;
        for (const auto& tc : message["tool_calls"]) {
            tools = true;
            const std::string args = tc["function"].value("arguments", "");
            chunk({{"tool_calls",
                    {{{"index", index},
                      {"id", tc.value("id", "")},
                      {"type", "function"},
                      {"function", {{"name", tc["function"].value("name", "")}, {"arguments", ""}}}}}}});
            // The arguments go out in two pieces so the client must concatenate them: the 7-byte
            // text {"q":1} splits at 3 into {"q and ":1}. An empty arguments text sends two empty
            // pieces.
            const std::size_t half = args.size() / 2;
            for (const auto& part : {args.substr(0, half), args.substr(half)})
                chunk({{"tool_calls", {{{"index", index}, {"function", {{"arguments", part}}}}}}});
            ++index;
        }
    }
    // tools is set only when the array had at least one entry, so a streamed answer with an empty
    // tool_calls array finishes with stop.
    chunk(OJson::object(), tools ? "tool_calls" : "stop");
    out.push_back("data: [DONE]\n\n");
    return out;
}

}  // namespace

ModelReply say(const std::string& text) {
    ModelReply r;
    r.message = {{"role", "assistant"}, {"content", text}};
    return r;
}

// content is null and the single call gets a generated id unless one is passed; arguments go out
// as their compact dump, so {"query": "x"} is sent as the text {"query":"x"}.
ModelReply call(const std::string& name, const OJson& arguments, const std::string& id) {
    ModelReply r;
    r.message = {
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls",
         OJson::array({tool_call_json(id.empty() ? next_call_id() : id, name, arguments.dump())})}};
    return r;
}

// Each call draws its own generated id in list order; an empty list yields an empty tool_calls
// array.
ModelReply calls(const std::vector<std::pair<std::string, OJson>>& list) {
    ModelReply r;
    OJson tc = OJson::array();
    for (const auto& [name, args] : list)
        tc.push_back(tool_call_json(next_call_id(), name, args.dump()));
    r.message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", tc}};
    return r;
}

// Unlike call, the message has no content key and the arguments text is sent unparsed, which lets
// a test send arguments that are not valid JSON.
ModelReply call_raw(const std::string& name, const std::string& arguments_text) {
    ModelReply r;
    r.message = {
        {"role", "assistant"},
        {"tool_calls", OJson::array({tool_call_json(next_call_id(), name, arguments_text)})}};
    return r;
}

// message stays empty: the route sends raw_body with this status as application/json and never
// looks at the message.
ModelReply raw(std::string body, int status) {
    ModelReply r;
    r.raw_body = std::move(body);
    r.status = status;
    return r;
}

// The route answers a hang by sleeping up to an hour, waking early only when the server stops, and
// then replies 503.
ModelReply hang() {
    ModelReply r;
    r.hang = true;
    return r;
}

namespace {

// Empty for a message that is not an object or whose content is null, absent or not a string.
std::string content_of(const Json& msg) {
    return msg.is_object() && msg.contains("content") && msg["content"].is_string()
               ? msg["content"].get<std::string>()
               : std::string();
}

// The JSON answer inside a tool message, or null.
Json tool_answer(const Json& msg) {
    // Takes the text between the first and the last newline: a content of a marker line,
    // {"results":[]} and a closing marker yields {"results":[]}. With fewer than two newlines it
    // returns null; text that does not parse comes back as a non-object, which callers test with
    // is_object.
    std::string c = content_of(msg);
    auto start = c.find('\n'), end = c.rfind('\n');
    if (start == std::string::npos || end <= start) return nullptr;
    return Json::parse(c.substr(start + 1, end - start - 1), nullptr, false);
}

// A request without a tools array offers nothing; otherwise any entry whose function.name equals
// name counts.
bool offers_tool(const Json& request, const std::string& name) {
    if (!request.contains("tools") || !request["tools"].is_array()) return false;
    for (const auto& t : request["tools"])
        if (t.is_object() && t.contains("function") && t["function"].value("name", "") == name)
            return true;
    return false;
}

// Compilation: a plan whose one query is the brief's text.
ModelReply demo_compile(const Json& messages) {
    // The brief is the second message; a leading "Brief: " (7 characters) is dropped and the query
    // keeps at most the first 60 bytes, so a 100-byte brief becomes a 60-byte query.
    std::string brief = messages.size() > 1 ? content_of(messages[1]) : std::string();
    if (brief.rfind("Brief: ", 0) == 0) brief = brief.substr(7);
    OJson plan = {{"queries", OJson::array({brief.substr(0, 60)})},
                  {"include", OJson::array()},
                  {"exclude", OJson::array()},
                  {"resolutions", OJson::array()},
                  {"maxSizeGb", 0},
                  {"minSeeders", 1},
                  {"notes", "Prefer the healthiest swarm."}};
    return say(plan.dump());
}

// The words of a release name up to its episode marker ("Show.S02E05.1080p-GRP" gives
// "Show S02E05"), or its first three words.
std::string medic_query(const std::string& title) {
    std::vector<std::string> words;
    std::string cur;
    // Only the S, the two digits after it and the E are checked; the last two characters can be
    // anything, so S02E05 and S02Exx both count.
    auto is_marker = [](const std::string& w) {
        return w.size() == 6 && (w[0] == 'S' || w[0] == 's') && (w[3] == 'E' || w[3] == 'e') &&
               std::isdigit(static_cast<unsigned char>(w[1])) &&
               std::isdigit(static_cast<unsigned char>(w[2]));
    };
    // The appended dot flushes the last word; runs of separators add no empty words, and the loop
    // stops right after the first marker word.
    for (char c : title + ".") {
        if (c == '.' || c == ' ' || c == '-' || c == '_') {
            if (cur.empty()) continue;
            words.push_back(cur);
            bool marker = is_marker(cur);
            cur.clear();
            if (marker) break;
        } else {
            cur += c;
        }
    }
    // Without a marker only the first three words are kept: Movie.Title.2024.1080p gives "Movie
    // Title 2024".
    if (words.empty() || !is_marker(words.back()))
        words.resize(std::min<std::size_t>(words.size(), 3));
    std::string q;
    for (const auto& w : words) q += (q.empty() ? "" : " ") + w;
    return q;
}

// A brief or medic run: search with the plan's first query (the dead title for the medic), act on
// the first result not already had (grab when the run may, else propose), then report.
ModelReply demo_hunt(const Json& request, const Json& messages, bool medic) {
    const Json& last = messages.back();
    // A user message last means the run has just started, so the first step is always a search;
    // any other last message is read as the answer to the previous tool call.
    if (last.value("role", "") == "user") {
        std::string system = content_of(messages[0]), query = "release";
        if (medic) {
            // For the medic the paused title is the line after this marker in the system prompt,
            // up to its newline or the end of the prompt.
            const std::string marker = "has been paused:\n  ";
            auto at = system.find(marker);
            if (at != std::string::npos) {
                auto from = at + marker.size(), to = system.find('\n', from);
                query = medic_query(system.substr(from, to == std::string::npos ? to : to - from));
            }
        } else if (auto at = system.find("work within them):\n"); at != std::string::npos) {
            // 19 is the length of the marker text, so from points at the plan's JSON, which must
            // sit alone on the next line; when it is missing, does not parse or has no string
            // first query, the query stays "release".
            auto from = at + 19, to = system.find('\n', from);
            auto plan = Json::parse(system.substr(from, to == std::string::npos ? to : to - from),
                                    nullptr, false);
            if (plan.is_object() && plan.contains("queries") && plan["queries"].is_array() &&
                !plan["queries"].empty() && plan["queries"][0].is_string())
                query = plan["queries"][0].get<std::string>();
        }
        return call("search_releases", {{"query", query}});
    }
    // The first result whose alreadyHave is not true decides the call, and grab_release is chosen
    // whenever the request offers it.
    Json answer = tool_answer(last);
    if (answer.is_object() && answer.contains("results") && answer["results"].is_array()) {
        for (const auto& r : answer["results"]) {
            if (r.value("alreadyHave", false)) continue;
            std::string tool =
                offers_tool(request, "grab_release") ? "grab_release" : "propose_release";
            return call(tool, {{"result_id", r.value("id", "")}, {"reason", "best live match"}});
        }
        // Reached when every result was already had or the list was empty.
        return say("Nothing new matched this time.");
    }
    // A grabbed or proposed key marks the answer to the previous grab or propose call, and its
    // value is echoed into the sentence.
    if (answer.is_object() && answer.contains("grabbed"))
        return say("Grabbed " + answer.value("grabbed", std::string("?")) + ".");
    if (answer.is_object() && answer.contains("proposed"))
        return say("Proposed " + answer.value("proposed", std::string("?")) + " for approval.");
    return say("Nothing could be done this time.");
}

}  // namespace

Responder demo_responder() {
    // The specialised modes are chosen by text in the first message: compilation when it starts
    // with its opening sentence, a brief or medic run when it contains theirs anywhere.
    return [](const Json& request) -> ModelReply {
        if (auto it = request.find("messages");
            it != request.end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
            const std::string system = content_of((*it)[0]);
            if (system.rfind("You compile a user's media-hunting brief", 0) == 0)
                return demo_compile(*it);
            if (system.find("You are executing the standing brief") != std::string::npos)
                return demo_hunt(request, *it, false);
            if (system.find("You are the stalled-grab medic") != std::string::npos)
                return demo_hunt(request, *it, true);
        }
        // Any other conversation is answered from its last message alone.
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
            // A user turn becomes a search for its whole text, with an empty query when the
            // content is not a string.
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
    // Stopping here wakes hanging and paused streaming answers, which wait through
    // sleep_unless_stopping, before the members they use are destroyed.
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
    // Drops the replies still queued and queues these in order; a request already being served
    // keeps the reply it took.
    script_.assign(replies.begin(), replies.end());
}

void FakeModel::push(ModelReply reply) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(reply));
}

void FakeModel::set_fallback(Responder r) {
    std::lock_guard lk(mu_);
    // With a null Responder the route answers say("Done.") once the script is empty.
    fallback_ = std::move(r);
}

void FakeModel::set_tags(std::vector<std::string> names) {
    std::lock_guard lk(mu_);
    tags_ = std::move(names);
}

void FakeModel::set_openai_models(std::vector<std::string> names) {
    std::lock_guard lk(mu_);
    // Once set, even to an empty list, /v1/models answers 200 instead of 404.
    openai_models_ = std::move(names);
}

void FakeModel::set_route_fault(const std::string& path, veltrin::test::Fault f) {
    std::lock_guard lk(mu_);
    // Keyed by the exact request path without its query; a Fault whose any() is false leaves the
    // route answering normally.
    route_faults_[path] = std::move(f);
}

void FakeModel::set_streaming(bool on) {
    std::lock_guard lk(mu_);
    streaming_ = on;
}

void FakeModel::set_chunk_delay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    // The pause comes between streamed chunks only, never before the first one.
    chunk_delay_ = d;
}

// Read without mu_: the counter is atomic and is also held by providers that are still streaming.
std::size_t FakeModel::chunks_sent() const { return chunks_->load(); }

std::vector<Json> FakeModel::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<std::size_t> FakeModel::request_sizes() const {
    std::lock_guard lk(mu_);
    return request_sizes_;
}

std::size_t FakeModel::chat_calls() const {
    std::lock_guard lk(mu_);
    // Counts the logged chat bodies, so it restarts at zero after clear_requests.
    return requests_.size();
}

std::vector<std::string> FakeModel::authorizations() const {
    std::lock_guard lk(mu_);
    return auth_;
}

void FakeModel::clear_requests() {
    // Clears the logs only; the script, the served counter that numbers completion ids, and
    // chunks_sent carry on.
    std::lock_guard lk(mu_);
    requests_.clear();
    request_sizes_.clear();
    auth_.clear();
}

void FakeModel::install_routes() {
    auto& http = server_.http();
    // The route's fault, if any; true when it decided the answer.
    auto faulted = [this](const httplib::Request& req, httplib::Response& res) {
        // The Authorization header is logged before the fault check, so faulted requests still
        // show in authorizations(); the fault is copied out so a slow apply runs without mu_ held.
        veltrin::test::Fault f;
        {
            std::lock_guard lk(mu_);
            auth_.push_back(req.get_header_value("Authorization"));
            auto it = route_faults_.find(req.path);
            if (it == route_faults_.end() || !it->second.any()) return false;
            f = it->second;
        }
        // apply gets a cut-off completion body along with the fault; true means the answer is
        // decided and the route must not write its own.
        return server_.apply(f, res, R"({"choices": [{"message": )");
    };

    http.Post("/v1/chat/completions",
              [this, faulted](const httplib::Request& req, httplib::Response& res) {
                  // A route fault wins before the body is parsed or logged, so a faulted chat
                  // request is missing from requests().
                  if (faulted(req, res)) return;
                  // Parsing never throws: a body that is not JSON is logged and handed to the
                  // responder as a discarded value.
                  Json body = Json::parse(req.body, nullptr, false);
                  ModelReply reply;
                  std::size_t n;
                  {
                      std::lock_guard lk(mu_);
                      requests_.push_back(body);
                      request_sizes_.push_back(req.body.size());
                      // n numbers this request from 1 and names its completion. The fallback runs
                      // with mu_ still held, so a Responder must not call FakeModel methods that
                      // lock it.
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
                  // The reply's own fault comes after the queue step, so the reply is used up even
                  // when the fault decides the answer.
                  if (reply.fault.any() && server_.apply(reply.fault, res, R"({"choices": [)"))
                      return;
                  if (reply.raw_body) {
                      res.status = reply.status;
                      res.set_content(*reply.raw_body, "application/json");
                      return;
                  }
                  bool stream = false;
                  std::chrono::milliseconds pause{0};
                  {
                      std::lock_guard lk(mu_);
                      // Streaming needs both the switch and "stream": true in the body; the switch
                      // and the pause are read once per request.
                      stream = streaming_ && body.is_object() && body.value("stream", false);
                      pause = chunk_delay_;
                  }
                  if (!stream) {
                      res.set_content(completion(reply.message, n), "application/json");
                      return;
                  }
                  auto events = stream_events(reply.message, n);
                  if (reply.cut_after >= 0 || reply.stream_error) {
                      // cut_after keeps that many events counted from the role chunk (0 sends
                      // none); a stream_error alone keeps everything but the finishing chunk and
                      // [DONE], and with both the cut comes first and the error event follows it.
                      std::size_t keep = reply.cut_after >= 0
                                             ? static_cast<std::size_t>(reply.cut_after)
                                             : events.size() - 2;  // before the finish and [DONE]
                      events.resize(std::min(keep, events.size()));
                      if (reply.stream_error)
                          events.push_back("data: " +
                                           OJson{{"error", {{"message", *reply.stream_error},
                                                            {"type", "server_error"}}}}
                                               .dump() +
                                           "\n\n");
                  }
                  // Only a cut without an error closes without the chunked terminator; a stream
                  // ending in an error event still finishes with done().
                  const bool cut = reply.cut_after >= 0 && !reply.stream_error;
                  // The provider lambda is not mutable, so the index of the next event lives
                  // behind a shared pointer that each call advances.
                  auto sent = std::make_shared<std::size_t>(0);
                  res.set_header("Cache-Control", "no-cache");
                  res.set_chunked_content_provider(
                      "text/event-stream",
                      [this, events = std::move(events), sent, pause, cut,
                       counter = chunks_](std::size_t, httplib::DataSink& sink) {
                          if (*sent == events.size()) {
                              if (cut) return false;  // closes without the last chunk
                              sink.done();
                              return true;
                          }
                          // A false from sleep_unless_stopping, when the server is stopping,
                          // aborts the stream mid-answer.
                          if (*sent > 0 && pause.count() > 0 &&
                              !server_.sleep_unless_stopping(pause))
                              return false;
                          const std::string& e = events[(*sent)++];
                          counter->fetch_add(1);
                          // A failed write, such as to a client that has gone, returns false and
                          // ends the provider.
                          return sink.write(e.data(), e.size());
                      });
              });

    // Lists the logged chat bodies without logging an Authorization header and without any route
    // fault.
    http.Get("/fake/requests", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lk(mu_);
        res.set_content(Json(requests_).dump(), "application/json");
    });

    http.Get("/api/tags", [this, faulted](const httplib::Request& req, httplib::Response& res) {
        if (faulted(req, res)) return;
        OJson models = OJson::array();
        {
            std::lock_guard lk(mu_);
            // Every tag is reported with the same fixed size.
            for (const auto& t : tags_)
                models.push_back({{"name", t}, {"model", t}, {"size", 4'000'000'000}});
        }
        res.set_content(OJson{{"models", models}}.dump(), "application/json");
    });

    http.Get("/v1/models", [this, faulted](const httplib::Request& req, httplib::Response& res) {
        if (faulted(req, res)) return;
        std::lock_guard lk(mu_);
        // Never set means 404 with a plain-text body; set to an empty list means an empty data
        // array.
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
