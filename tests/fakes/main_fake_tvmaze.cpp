// A stand-in TVmaze for demos and the browser tests, with the demo shows (air times relative to
// the moment it starts).
//   fake_tvmaze [--port N] [--host 127.0.0.1] [--slow-ms N] [--empty]
// Prints its address on the first line of standard output, then serves until interrupted.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fakes/fake_tvmaze.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: fake_tvmaze [--port N] [--host ADDR] [--slow-ms N] [--empty]\n"
                 "  --port N     port to bind (default 0: a free one)\n"
                 "  --slow-ms N  answer searches only after N milliseconds\n"
                 "  --empty      start without the demo shows\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0, slow_ms = 0;
    bool empty = false;
    std::string host = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        // The three flags that take a value share one lookup, so each one fails the same way,
        // through usage, when it comes last.
        if (a == "--port" || a == "--host" || a == "--slow-ms") {
            auto v = value();
            if (!v) return usage();
            if (a == "--port")
                port = std::atoi(v);
            else if (a == "--host")
                host = v;
            else
                slow_ms = std::atoi(v);
        } else if (a == "--empty") {
            empty = true;
        } else {
            return usage();
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        veltrin::fake::FakeTvmaze server(port, host);
        // Captured once, in whole seconds since the epoch, and handed to the demo shows so their
        // air times sit relative to this launch.
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        if (!empty) veltrin::fake::load_demo_shows(server, now);
        // Zero or a negative value sets no fault; otherwise only searches are delayed, as
        // set_search_fault applies to them alone.
        if (slow_ms > 0) {
            veltrin::fake::Fault slow;
            slow.delay = std::chrono::milliseconds(slow_ms);
            server.set_search_fault(slow);
        }
        std::printf("%s\n", server.url().c_str());
        if (!empty) std::fprintf(stderr, "fake_tvmaze: a stand-in TVmaze; its shows and episodes are made up\n");
        // The address line must leave the buffer now, since the process then sleeps until a
        // signal.
        std::fflush(stdout);
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    } catch (const std::exception& e) {
        // A failure to bind or load exits with 1, distinct from usage's 2.
        std::fprintf(stderr, "fake_tvmaze: %s\n", e.what());
        return 1;
    }
    return 0;
}
