// A stand-in language model for demos and the browser tests.
//   fake_model [--port N] [--host 127.0.0.1] [--delay-ms N] [--models a,b] [--remember-picks 1]
// Answers every chat with the demo responder: a search_releases call for the user's message, then
// a short text; briefs compile to a plan searching the brief's text, and brief and medic runs
// search, then grab or propose the first new result (see demo_responder). With
// --remember-picks 1 a brief run then notes its pick with the remember tool, as "last pick": the
// title in <i> marks, before it reports. Prints its address on the first line of standard output,
// then serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_model.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: fake_model [--port N] [--host ADDR] [--delay-ms N] [--models a,b] "
                 "[--remember-picks 1] [--chunk-delay-ms N] [--no-stream]\n"
                 "  --port N      port to bind (default 0: a free one)\n"
                 "  --delay-ms N  wait this long before every chat answer\n"
                 "  --models a,b  the names /api/tags lists (default \"fake-model\")\n"
                 "  --remember-picks 1  brief runs note their pick before reporting\n"
                 "  --chunk-delay-ms N  pause between the chunks of a streamed answer (default 20)\n"
                 "  --no-stream   answer whole even when asked to stream\n"
                 "  GET /fake/requests lists the chat requests received\n");
    return 2;
}
// The tool answer of the last message, when it is one.
veltrin::Json last_tool_answer(const veltrin::Json& request) {
    const auto& msgs = request.value("messages", veltrin::Json::array());
    if (msgs.empty() || !msgs.back().is_object() || msgs.back().value("role", "") != "tool")
        return nullptr;
    std::string c = msgs.back().value("content", "");
    auto start = c.find('\n'), end = c.rfind('\n');
    if (start == std::string::npos || end <= start) return nullptr;
    return veltrin::Json::parse(c.substr(start + 1, end - start - 1), nullptr, false);
}

// Brief runs note what they picked before they report.
veltrin::fake::Responder remembering(veltrin::fake::Responder demo) {
    return [demo](const veltrin::Json& req) -> veltrin::fake::ModelReply {
        const auto& msgs = req.value("messages", veltrin::Json::array());
        const bool brief =
            !msgs.empty() && msgs[0].is_object() &&
            msgs[0].value("content", "").find("You are executing the standing brief") !=
                std::string::npos;
        veltrin::Json answer = last_tool_answer(req);
        if (brief && answer.is_object()) {
            for (const char* key : {"proposed", "grabbed"})
                if (answer.contains(key) && answer[key].is_string())
                    return veltrin::fake::call(
                        "remember", {{"key", "last pick"},
                                     {"value", "<i>" + answer[key].get<std::string>() + "</i>"}});
            if (answer.value("ok", false) && answer.size() <= 2 && !answer.contains("results"))
                return veltrin::fake::say("Noted the pick for next time.");
        }
        return demo(req);
    };
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0, delay = 0, chunk_delay = 20;
    bool remember = false, stream = true;
    std::string host = "127.0.0.1", models = "fake-model";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-stream") {
            stream = false;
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
        else if (a == "--chunk-delay-ms")
            chunk_delay = std::atoi(v);
        else if (a == "--models")
            models = v;
        else if (a == "--remember-picks")
            remember = std::string(v) == "1";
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
        server.set_streaming(stream);
        server.set_chunk_delay(std::chrono::milliseconds(chunk_delay));
        if (delay > 0 || remember) {
            auto demo = veltrin::fake::demo_responder();
            if (remember) demo = remembering(demo);
            server.set_fallback([demo, delay](const veltrin::Json& req) {
                auto r = demo(req);
                r.fault.delay = std::chrono::milliseconds(delay);
                return r;
            });
        }
        std::printf("%s\n", server.url().c_str());
        std::fprintf(stderr,
                     "fake_model: a stand-in language model; its answers are made up (a search for "
                     "your message, then a count)\n");
        std::fflush(stdout);
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_model: %s\n", e.what());
        return 1;
    }
    return 0;
}
