// Processing of one search's raw answers: 5,000 releases from 50 indexers are parsed, scored,
// folded, sorted and written out as the search's JSON. Prints figures; the target is under 10 ms.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/search/rank.h"

using namespace veltrin;
using Tick = std::chrono::steady_clock;

namespace {

// 50 indexers x 100 releases; about a third are copies of releases other indexers also return
// (half of them matched by info hash in another letter case, half by title only).
std::vector<ProwlarrRelease> make_pool() {
    // Each title field is picked by k modulo the size of its table (10 shows, 4 resolutions, 7
    // sources, 5 tails, 8 groups).
    static const char* shows[] = {"Harbor.Lights", "Northwind",  "Copper.Valley", "Glass.Meridian",
                                  "Saltmarsh",     "Ironbridge", "Paper.Moons",   "Tidewater",
                                  "Kestrel.Point", "Amber.Coast"};
    static const char* res[] = {"2160p", "1080p", "720p", "480p"};
    static const char* src[] = {"WEB-DL",       "WEBRip", "BluRay", "HDTV",
                                "REMUX.BluRay", "DVDRip", "CAM"};
    static const char* rest[] = {"DDP5.1.H.264", "x265.10bit.AAC", "TrueHD.Atmos.7.1.HEVC",
                                 "DTS-HD.MA.5.1.x264", "AAC2.0.H.264"};
    static const char* grp[] = {"NTb",      "FLUX",   "CMRG", "SYNCOPY",
                                "GalaxyTV", "SPARKS", "DON",  "KOGi"};
    std::vector<ProwlarrRelease> pool;
    pool.reserve(5000);
    for (int ix = 0; ix < 50; ++ix) {
        for (int i = 0; i < 100; ++i) {
            // For every third i (34 of the 100), k is 7i plus ix mod 5, so indexers whose numbers
            // agree mod 5 return the same release: i = 3 gives k = 21 for indexers 0, 5, 10 and so
            // on, and 22 for indexers 1, 6, 11.
            int k = (i % 3 == 0) ? i * 7 + (ix % 5)
                                 : ix * 100 + i;  // shared ids repeat across indexers
            // A k divisible by 3 gives a movie title with year 1980 + k mod 45; any other k gives
            // an episode.
            bool tv = k % 3 != 0;
            ProwlarrRelease r;
            // E.g. k = 14: "Saltmarsh", season 1 + 5 = 6, episode 1 + 14 = 15, "720p", "WEB-DL",
            // "AAC2.0.H.264", "DON", giving Saltmarsh.S06E15.720p.WEB-DL.AAC2.0.H.264-DON.
            r.title = tv ? fmt::format("{}.S{:02}E{:02}.{}.{}.{}-{}", shows[k % 10], 1 + k % 9,
                                       1 + k % 24, res[k % 4], src[k % 7], rest[k % 5], grp[k % 8])
                         : fmt::format("{}.{}.{}.{}.{}-{}", shows[k % 10], 1980 + k % 45,
                                       res[k % 4], src[k % 7], rest[k % 5], grp[k % 8]);
            r.indexer = fmt::format("Indexer {:02}", ix);
            r.indexerId = ix + 1;
            // Sizes run from 0 to 59 × 150,000,000 bytes, which is past the 32-bit range and hence
            // the long long literal.
            r.size = (k % 60) * 150'000'000LL;
            // The indexer number is mixed in, so copies of the same k report different seeder
            // counts.
            r.seeders = (k * 31 + ix) % 2000;
            r.leechers = k % 50;
            // Only even k carry a hash; odd indexers print it in upper case and even ones in lower
            // case, so a shared k differs between them only by letter case. The product wraps as
            // unsigned 32-bit and is zero-padded to 40 hex digits.
            if (k % 2 == 0)
                r.infoHash = ix % 2 ? fmt::format("{:040X}", k * 2654435761u)
                                    : fmt::format("{:040x}", k * 2654435761u);
            r.guid = fmt::format("https://tracker.example/{}/{}", ix, k);
            r.downloadUrl = fmt::format("http://127.0.0.1:9696/{}/download?link={}", ix + 1, k);
            r.protocol = "torrent";
            r.publishDate = "2026-12-13T08:15:00Z";
            r.age = k % 400;
            r.categories.push_back({tv ? 5040 : 2040, tv ? "TV/HD" : "Movies/HD"});
            r.imdbId = OJson(k);
            pool.push_back(std::move(r));
        }
    }
    return pool;
}

// Names in other scripts: these take the slow path of the name normalisation.
std::vector<std::string> make_world_titles() {
    static const char* names[] = {
        "Amélie.Poulain.2001.1080p.BluRay-GRP",
        "Ωραία.Ψέματα.S01E02.720p.WEB-DL",
        "Москва.слезам.не.верит.1979.DVDRip",
        "हिन्दी.फ़िल्म.2019.1080p.WEB-DL",
        "বাংলা.নাটক.S02E05.720p.HDTV",
        "தமிழ்.படம்.2021.1080p.WEBRip",
        "ภาษาไทย.ซีรีส์.S01E01.1080p",
        "東京物語.1953.1080p.BluRay.x264",
        "사랑의.불시착.S01E03.1080p.NF.WEB-DL",
        "ＦＵＬＬＷＩＤＴＨ．ＴＩＴＬＥ．２０２０",
    };
    std::vector<std::string> out;
    out.reserve(5000);
    // The ".i" suffix makes all 5000 titles distinct while cycling through the ten names.
    for (int i = 0; i < 5000; ++i) out.push_back(fmt::format("{}.{}", names[i % 10], i));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    tune_allocator();  // as the program does at start
    // The first argument sets the number of rounds; without it there are 200.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    auto pool = make_pool();
    std::vector<double> total_ms, rank_ms, doc_ms;
    std::size_t distinct = 0, bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        // rank_releases takes its input by move, so every round needs a fresh copy.
        auto raw = pool;  // the search hands its pool over; copying it is not part of the work
        auto t0 = Tick::now();
        SearchOutcome out;
        // Set before the move, since raw is consumed by the ranking.
        out.totalBeforeDedupe = raw.size();
        out.releases = rank_releases(std::move(raw), "harbor lights");
        auto t1 = Tick::now();
        std::string text = to_json_text(out);
        auto t2 = Tick::now();
        // Only the first five rounds time this path, so doc_ms holds at most five figures, and
        // this time is outside total_ms.
        if (i < 5) {  // the document form the command table carries, for comparison
            auto d0 = Tick::now();
            auto doc = compact(to_json(out));
            doc_ms.push_back(std::chrono::duration<double, std::milli>(Tick::now() - d0).count());
        }
        // Overwritten each round; the figures of the last round are the ones printed.
        distinct = out.releases.size();
        bytes = text.size();
        rank_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        total_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    // The vector is taken by copy so sorting leaves the caller's alone. The median is at index
    // size/2 and p95 at size*95/100: 200 rounds give indices 100 and 190, five figures give 2 and
    // 4.
    auto report = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%-38s median %7.3f ms   min %7.3f ms   p95 %7.3f ms\n", what, v[v.size() / 2],
                    v.front(), v[v.size() * 95 / 100]);
    };
    std::printf(
        "5000 raw releases from 50 indexers -> %zu distinct, %zu bytes of JSON, %d rounds\n",
        distinct, bytes, rounds);
    report("parse + score + fold + sort", rank_ms);
    report("parse + score + fold + sort + JSON out", total_ms);
    report("(JSON through the ordered_json document)", doc_ms);
    auto world = make_world_titles();
    std::vector<double> world_ms;
    std::size_t world_bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Tick::now();
        // The byte count adds up over all rounds, so the printed total is rounds times the bytes
        // of one pass.
        for (const auto& t : world) world_bytes += normalize_name(t).size();
        world_ms.push_back(std::chrono::duration<double, std::milli>(Tick::now() - t0).count());
    }
    report("normalize 5000 names in other scripts", world_ms);
    std::printf("(%zu bytes normalised in all)\n", world_bytes);
    std::printf("target: under 10 ms for the whole processing\n");
    // The target is printed but not checked; the exit status is 0 either way.
    return 0;
}
