// A stand-in Prowlarr for demos and the browser tests, with its own demo data.
//   fake_prowlarr [--port N] [--api-key K] [--host 127.0.0.1] [--bulk N] [--empty]
//                 [--slow NAME=MS]...
// Prints its address on the first line of standard output, then serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_prowlarr.h"

namespace {
// Set only by on_signal; being a volatile sig_atomic_t lets the handler's write reach the polling
// loop in main, which checks it every 100 ms, so shutdown can lag a signal by up to that long.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// main returns this value directly, so an unknown option or a flag missing its value ends the
// program with status 2 before any server is built.
int usage() {
    std::fprintf(
        stderr,
        "usage: fake_prowlarr [--port N] [--api-key K] [--host ADDR] [--bulk N] [--empty]\n"
        "                     [--slow NAME=MS]...\n"
        "  --port N     port to bind (default 0: a free one)\n"
        "  --api-key K  the key clients must send (default \"test-api-key\")\n"
        "  --bulk N     also add N releases on extra \"Bulk\" indexers that answer every query\n"
        "  --empty      start without the demo indexers and catalogue\n"
        "  --slow NAME=MS  the indexer named NAME answers searches after MS milliseconds\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0, bulk = 0;
    bool empty = false;
    std::vector<std::pair<std::string, int>> slow;
    std::string key = "test-api-key", host = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the consumed argument only when one follows; a flag given last yields null,
        // so a bare "--port" ends in usage.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--port") {
            auto v = value();
            if (!v) return usage();
            port = std::atoi(v);
        } else if (a == "--api-key") {
            auto v = value();
            if (!v) return usage();
            key = v;
        } else if (a == "--host") {
            auto v = value();
            if (!v) return usage();
            host = v;
        } else if (a == "--bulk") {
            auto v = value();
            if (!v) return usage();
            bulk = std::atoi(v);
        } else if (a == "--slow") {
            auto v = value();
            // strrchr takes the last '=', so "A=B=300" slows the indexer named "A=B" by 300 ms; no
            // '=' at all, or no value after --slow, ends in usage. A non-numeric delay reads as 0
            // through atoi.
            const char* eq = v ? std::strrchr(v, '=') : nullptr;
            if (!eq) return usage();
            slow.emplace_back(std::string(v, eq), std::atoi(eq + 1));
        } else if (a == "--empty") {
            empty = true;
        } else {
            return usage();
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        veltrin::fake::FakeProwlarr server(key, port, host);
        // --empty skips only the demo data; --bulk still adds its indexers to an otherwise empty
        // server.
        if (!empty) veltrin::fake::load_demo_fixture(server);
        if (bulk > 0) veltrin::fake::load_bulk(server, bulk);
        for (const auto& [name, ms] : slow) {
            bool found = false;
            // Indexers are looked up by name through ids 1 to 1000, after both loads, so bulk
            // indexers can be slowed too; with duplicate names only the lowest id gets the delay.
            for (std::int32_t id = 1; id <= 1000 && !found; ++id) {
                auto rec = server.indexer_record(id);
                if (!rec || rec->value("name", "") != name) continue;
                server.set_fault(id, veltrin::test::Fault{.delay = std::chrono::milliseconds(ms)});
                found = true;
            }
            // An unknown name exits with status 2 before the address is printed, so a caller
            // waiting for the first line gets nothing.
            if (!found) {
                std::fprintf(stderr, "fake_prowlarr: no indexer named %s\n", name.c_str());
                return 2;
            }
        }
        std::printf("%s\n", server.url().c_str());
        if (!empty) std::fprintf(stderr, "fake_prowlarr: a stand-in Prowlarr; its indexers, releases and catalogue are made up\n");
        // stdout to a pipe is fully buffered, so without this flush a parent reading the address
        // would wait while the server keeps serving.
        std::fflush(stdout);
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    } catch (const std::exception& e) {
        // Failures while building or loading the server exit with 1, apart from the 2 of a bad
        // command line.
        std::fprintf(stderr, "fake_prowlarr: %s\n", e.what());
        return 1;
    }
    return 0;
}
