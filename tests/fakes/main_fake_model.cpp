// A stand-in language model for demos and the browser tests.
//   fake_model [--port N] [--host 127.0.0.1] [--delay-ms N] [--models a,b] [--briefs]
// Answers every chat with the demo responder: a search_releases call for the user's message, then
// a short text. With --briefs it also compiles briefs and runs them (brief_responder below).
// Prints its address on the first line of standard output, then serves until interrupted.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_model.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

using veltrin::Json;
using veltrin::OJson;
using veltrin::fake::ModelReply;
using veltrin::fake::Responder;

std::string text_of(const Json& message) {
    auto it = message.find("content");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A plan for the brief's words: its first clause as the search, the clause's first word as the
// one required term, the resolutions it names and "under N GB" as the size cap. The plan comes
// wrapped in a sentence before and after, as chatty models answer.
ModelReply compile_reply(const std::string& user) {
    std::string brief = user.rfind("Brief: ", 0) == 0 ? user.substr(7) : user;
    std::string query = trim(brief.substr(0, brief.find(',')));
    OJson plan = OJson::object();
    plan["queries"] = OJson::array({query});
    std::string first = lower(query.substr(0, query.find(' ')));
    plan["include"] = first.empty() ? OJson::array() : OJson::array({first});
    plan["exclude"] = OJson::array({"cam"});
    OJson res = OJson::array();
    for (const char* r : {"2160p", "1080p", "720p", "480p"})
        if (brief.find(r) != std::string::npos) res.push_back(r);
    plan["resolutions"] = res;
    std::smatch m;
    static const std::regex cap(R"(under (\d+(?:\.\d+)?) ?GB)", std::regex::icase);
    plan["maxSizeGb"] = std::regex_search(brief, m, cap) ? std::stod(m[1].str()) : 0.0;
    plan["minSeeders"] = 1;
    plan["notes"] = "Prefer the best-seeded release that fits.";
    return veltrin::fake::say("Here is the plan:\n" + plan.dump(2) + "\nHappy hunting.");
}

// The JSON a tool answered with, from between its untrusted-data markers.
Json tool_answer(const std::string& content) {
    auto start = content.find('\n'), end = content.rfind('\n');
    if (start == std::string::npos || end <= start) return Json();
    return Json::parse(content.substr(start + 1, end - start - 1), nullptr, false);
}

// One step of a brief's run: search with the plan's first query, then propose (or, in auto mode,
// grab) the first result the plan allows that is not had yet, then report.
ModelReply brief_run_reply(const std::string& system, const Json& messages) {
    Json plan;
    const std::string marker = "work within them):\n";
    if (auto at = system.find(marker); at != std::string::npos) {
        auto from = at + marker.size();
        plan = Json::parse(system.substr(from, system.find("\n\n", from) - from), nullptr, false);
    }
    if (!plan.is_object()) plan = Json::object();
    const bool autoMode = system.find("This brief is in AUTO mode") != std::string::npos;
    const Json& last = messages.back();
    const std::string role = last.value("role", "");
    if (role == "user") {
        std::string query;
        if (plan.contains("queries") && plan["queries"].is_array() && !plan["queries"].empty() &&
            plan["queries"][0].is_string())
            query = plan["queries"][0].get<std::string>();
        return veltrin::fake::call("search_releases", {{"query", query}});
    }
    if (role != "tool") return veltrin::fake::say("Nothing to do.");
    Json answer = tool_answer(text_of(last));
    if (answer.is_object() && answer.contains("results") && answer["results"].is_array()) {
        for (const auto& r : answer["results"]) {
            if (!r.is_object() || r.value("alreadyHave", false)) continue;
            std::string title = lower(r.value("title", ""));
            bool fits = true;
            for (const auto& w : plan.value("include", Json::array()))
                if (w.is_string() && title.find(w.get<std::string>()) == std::string::npos) fits = false;
            for (const auto& w : plan.value("exclude", Json::array()))
                if (w.is_string() && title.find(w.get<std::string>()) != std::string::npos) fits = false;
            auto res = plan.value("resolutions", Json::array());
            if (!res.empty() && (!r.contains("resolution") || !r["resolution"].is_string() ||
                                 std::find(res.begin(), res.end(), r["resolution"]) == res.end()))
                fits = false;
            double cap = plan.value("maxSizeGb", 0.0);
            if (cap > 0 && r.contains("sizeGb") && r["sizeGb"].is_number() && r["sizeGb"].get<double>() > cap)
                fits = false;
            if (fits)
                return veltrin::fake::call(autoMode ? "grab_release" : "propose_release",
                                           {{"result_id", r.value("id", "")},
                                            {"reason", "fits the brief: " + r.value("title", "")}});
        }
        return veltrin::fake::say("Searched; nothing new fits the brief.");
    }
    return veltrin::fake::say(autoMode ? "Run report: grabbed what fit the brief."
                                       : "Run report: proposed what fit the brief.");
}

// Compiles briefs and runs them; every other chat goes to `other`.
Responder brief_responder(Responder other) {
    return [other](const Json& request) -> ModelReply {
        auto it = request.find("messages");
        if (it == request.end() || !it->is_array() || it->empty() || !it->front().is_object() ||
            !it->back().is_object())
            return other(request);
        const std::string system = text_of(it->front());
        if (system.rfind("You compile a user's media-hunting brief", 0) == 0)
            return compile_reply(text_of(it->back()));
        if (system.find("You are executing the standing brief") != std::string::npos)
            return brief_run_reply(system, *it);
        return other(request);
    };
}

int usage() {
    std::fprintf(stderr,
                 "usage: fake_model [--port N] [--host ADDR] [--delay-ms N] [--models a,b] [--briefs]\n"
                 "  --port N      port to bind (default 0: a free one)\n"
                 "  --delay-ms N  wait this long before every chat answer\n"
                 "  --models a,b  the names /api/tags lists (default \"fake-model\")\n"
                 "  --briefs      also compile and run briefs\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0, delay = 0;
    bool briefs = false;
    std::string host = "127.0.0.1", models = "fake-model";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--briefs") {
            briefs = true;
            continue;
        }
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return usage();
        ++i;
        if (a == "--port")
            port = std::atoi(v);
        else if (a == "--host")
            host = v;
        else if (a == "--delay-ms")
            delay = std::atoi(v);
        else if (a == "--models")
            models = v;
        else
            return usage();
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        veltrin::fake::FakeModel server(port, host);
        std::vector<std::string> names;
        std::stringstream ss(models);
        for (std::string n; std::getline(ss, n, ',');)
            if (!n.empty()) names.push_back(n);
        server.set_tags(names);
        Responder answer = veltrin::fake::demo_responder();
        if (briefs) answer = brief_responder(answer);
        if (delay > 0)
            answer = [answer, delay](const Json& req) {
                auto r = answer(req);
                r.fault.delay = std::chrono::milliseconds(delay);
                return r;
            };
        server.set_fallback(answer);
        std::printf("%s\n", server.url().c_str());
        std::fflush(stdout);
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_model: %s\n", e.what());
        return 1;
    }
    return 0;
}
