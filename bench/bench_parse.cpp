// Throughput of parse_release on one thread over the names of a TSV file (first column, header
// line skipped), e.g. a corpus of real release names:
//   bench_parse names.tsv [seconds-per-round]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>

#include "core/search/parse.h"

namespace {

// ok is false only when the file cannot be opened. The first line is skipped as a header, a
// trailing carriage return is dropped, and only the text before the first tab is kept. For
// example, "Show.S01E01\t42\r" becomes "Show.S01E01", and lines whose first column is empty are
// dropped.
std::vector<std::string> read_names(const char* path, bool& ok) {
    std::vector<std::string> names;
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::string line;
    bool header = true;
    while (ok && std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto name = line.substr(0, line.find('\t'));
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

// Parses every name once; the returned figure depends on every result so nothing is skipped.
double thread_cpu_seconds() {
    // CLOCK_THREAD_CPUTIME_ID counts only the CPU time this thread has used, returned in seconds.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::size_t one_pass(const std::vector<std::string>& names) {
    std::size_t sink = 0;
    for (const auto& n : names) {
        const auto p = veltrin::parse_release(n);
        sink += p.cleanTitle.size() + (p.season ? *p.season : 0) + (p.resolution ? 1 : 0) +
                (p.group ? p.group->size() : 0) + p.seasonPack;
    }
    return sink;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <names.tsv> [seconds-per-round]\n"
                     "  no name file given: nothing measured\n",
                     argv[0]);
        return 2;
    }
    bool ok = false;
    const auto names = read_names(argv[1], ok);
    if (!ok) {
        std::fprintf(stderr, "name file %s is absent or unreadable: nothing measured\n", argv[1]);
        return 2;
    }
    if (names.empty()) {
        std::fprintf(stderr, "name file %s holds no names: nothing measured\n", argv[1]);
        return 2;
    }
    // The default round is 1 s, and any shorter or non-numeric argument becomes 0.05 s, since atof
    // gives 0 for text.
    const double round_seconds = argc > 2 ? std::max(0.05, std::atof(argv[2])) : 1.0;
    std::size_t bytes = 0;
    for (const auto& n : names) bytes += n.size();

    using clock = std::chrono::steady_clock;
    // The warm-up result also feeds the checksum.
    std::size_t sink = one_pass(names);  // warm-up
    // Wall-clock rates suffer when other work shares the core; the rate per second of this
    // thread's own CPU time is the one-core figure.
    std::vector<double> wall_rates, cpu_rates;
    for (int round = 0; round < 5; ++round) {
        std::size_t parsed = 0;
        const auto start = clock::now();
        const double cpu_start = thread_cpu_seconds();
        double elapsed = 0;
        // Rounds end only after a whole pass, so a round can run past round_seconds by up to one
        // pass, and at least one pass always runs.
        do {
            sink += one_pass(names);
            parsed += names.size();
            elapsed = std::chrono::duration<double>(clock::now() - start).count();
        } while (elapsed < round_seconds);
        wall_rates.push_back(parsed / elapsed);
        cpu_rates.push_back(parsed / (thread_cpu_seconds() - cpu_start));
    }
    std::sort(wall_rates.begin(), wall_rates.end());
    std::sort(cpu_rates.begin(), cpu_rates.end());
    // With five sorted rounds, index 2 is the median.
    const double median = cpu_rates[cpu_rates.size() / 2];
    std::printf("parse_release, one thread, %zu names (%.1f bytes on average) from %s\n",
                names.size(), static_cast<double>(bytes) / names.size(), argv[1]);
    std::printf("  names per second of CPU time: median %.0f, best %.0f, worst %.0f\n", median,
                cpu_rates.back(), cpu_rates.front());
    std::printf("  names per second of wall time: median %.0f, best %.0f, worst %.0f\n",
                wall_rates[wall_rates.size() / 2], wall_rates.back(), wall_rates.front());
    // Nanoseconds per name are 1e9 over the median rate; 2,000,000 names per second gives 500 ns.
    std::printf("  CPU time per name: %.0f ns (median); 5 rounds of %.1f s\n", 1e9 / median,
                round_seconds);
    // Printing sink makes every pass's result observable.
    std::printf("  (checksum %zu)\n", sink);
    return 0;
}
