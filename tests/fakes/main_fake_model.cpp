// A stand-in language model for demos and the browser tests.
//   fake_model [--port N] [--host 127.0.0.1] [--delay-ms N] [--models a,b]
// Answers every chat with the demo responder: a search_releases call for the user's message, then
// a short text; briefs compile to a plan searching the brief's text, and brief and medic runs
// search, then grab or propose the first new result (see demo_responder). Prints its address on
// the first line of standard output, then serves until interrupted.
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
                 "usage: fake_model [--port N] [--host ADDR] [--delay-ms N] [--models a,b]\n"
                 "  --port N      port to bind (default 0: a free one)\n"
                 "  --delay-ms N  wait this long before every chat answer\n"
                 "  --models a,b  the names /api/tags lists (default \"fake-model\")\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0, delay = 0;
    std::string host = "127.0.0.1", models = "fake-model";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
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
        if (delay > 0) {
            auto demo = veltrin::fake::demo_responder();
            server.set_fallback([demo, delay](const veltrin::Json& req) {
                auto r = demo(req);
                r.fault.delay = std::chrono::milliseconds(delay);
                return r;
            });
        }
        std::printf("%s\n", server.url().c_str());
        std::fprintf(stderr, "fake_model: a stand-in language model; its answers are made up (a search for your message, then a count)\n");
        std::fflush(stdout);
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_model: %s\n", e.what());
        return 1;
    }
    return 0;
}
