// Memory of one aggregated search per megabyte of answers: N indexers of the fake Prowlarr each
// answer a valid list of about S MB (far over the 100 releases asked for, as a hostile or broken
// Prowlarr may), and the figure is the growth of the process's peak resident memory during the
// search divided by the megabytes the answers held. Each case runs in a fresh process, with the
// fake in another one, so neither earlier cases nor the server count.
//   bench_search_memory            the standard cases
//   bench_search_memory N S [cmd]  one case: N indexers of S MB each; with "cmd" through the
//                                  search command (arguments, search, ranking, the answer's text)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/kernel/commands.h"
#include "core/search/fanout.h"
#include "fakes/fake_prowlarr.h"
#include "support/app_fixture.h"

using namespace veltrin;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "bench-key";

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// Serves n indexers answering about mb megabytes each, in a child process; returns its port.
int start_server(int n, double mb, pid_t& child) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    child = fork();
    if (child == 0) {
        close(fds[0]);
        fake::FakeProwlarr server(kKey);
        for (int i = 0; i < n; ++i) {
            fake::Indexer ix;
            ix.name = fmt::format("Indexer {:02}", i);
            ix.match_any_query = true;
            ix.fault.huge_bytes = static_cast<std::size_t>(mb * (1 << 20));
            server.add_indexer(std::move(ix));
        }
        int port = server.port();
        if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
        close(fds[1]);
        pause();  // until the parent ends it
        _exit(0);
    }
    close(fds[1]);
    int port = 0;
    if (read(fds[0], &port, sizeof port) != sizeof port) std::exit(1);
    close(fds[0]);
    return port;
}

// The search command as the front end calls it; the answer's text is dropped.
void through_command(const Config& cfg) {
    test::TempDir dir;
    auto app = test::make_app(dir.path(), cfg);
    if (!app) std::exit(1);
    CommandTable table;
    register_commands(table, test::all_modules());
    auto text = table.invoke_text(*app, "search", R"({"query":"huge","kind":"all"})");
    if (!text) std::fprintf(stderr, "search failed: %s\n", text.error().message().c_str());
}

int run_case(int n, double mb, bool command) {
    pid_t server = 0;
    int port = start_server(n, mb, server);
    Config cfg;
    cfg.prowlarrUrl = fmt::format("http://127.0.0.1:{}", port);
    cfg.prowlarrApiKey = kKey;
    HttpClient http;
    auto client = *ProwlarrClient::create(cfg, http);
    SearchRequest req;
    req.query = "huge";

    // Peak resident memory counts from here (a write of "5" resets the kernel's high-water mark).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = status_kb("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    if (command) {
        through_command(cfg);
        const long peak = status_kb("VmHWM");
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        const double grown_mb = static_cast<double>(peak - before) / 1024;
        std::printf("%2d indexers x %4.1f MB through the search command: peak RSS +%7.1f MB\n", n,
                    mb, grown_mb);
        return 0;
    }
    auto out = aggregated_search(client, req, SearchLimits{.indexer_limit = 120'000ms});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peak = status_kb("VmHWM");
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (!out) {
        std::fprintf(stderr, "search failed: %s\n", out.error().message().c_str());
        return 1;
    }
    std::size_t ok = 0, cut = 0;
    for (const auto& r : out->indexers) {
        ok += r.ok;
        cut += r.detail.has_value();
    }
    // What the answers held: the cut ones count as far as they were read.
    const double answered_mb = static_cast<double>(out->bytes_read) / (1 << 20);
    const double grown_mb = static_cast<double>(peak - before) / 1024;
    std::printf(
        "%2d indexers x %4.1f MB: %6.1f MB of answers read (%zu ok, %zu cut), %zu raw releases, "
        "peak RSS +%7.1f MB = %5.2f MB per MB of answers, %5.2f s\n",
        n, mb, answered_mb, ok, cut, static_cast<std::size_t>(out->totalBeforeDedupe), grown_mb,
        answered_mb > 0 ? grown_mb / answered_mb : 0.0, secs);
    return 0;
}

int run_in_child(int n, double mb, bool command = false) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = run_case(n, mb, command);
        std::fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    tune_allocator();  // as the program does at start
    if (argc >= 3)
        return run_case(std::atoi(argv[1]), std::atof(argv[2]),
                        argc > 3 && std::string(argv[3]) == "cmd");
    int status = 0;
    status |= run_in_child(10, 1.5);
    status |= run_in_child(40, 1.5);
    status |= run_in_child(40, 4.2);
    status |= run_in_child(40, 4.2, true);
    return status;
}
