#include "core/search/fanout.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/text.h"

namespace veltrin {

namespace {

// An indexer that fails this close to its deadline counts as timed out.
constexpr Millis kDeadlineSlack{25};
// Live updates come at most this often once results arrive (the first finished indexer is told
// at once).
constexpr Millis kUpdateEvery{150};

// "64 MB", "256 KB": a size as the user reads it.
std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20)) return fmt::format("{} MB", bytes >> 20);
    if (bytes >= (1u << 10)) return fmt::format("{} KB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

std::string cut_detail(std::size_t kept, std::size_t budget) {
    return fmt::format(
        "answer cut short: this search's answers reached their {} limit, so only the {} results "
        "read before the cut are listed",
        size_text(budget), kept);
}

}  // namespace

Result<SearchOutcome> aggregated_search(const ProwlarrClient& client, const SearchRequest& req,
                                        const SearchLimits& limits, const CancelToken& stop,
                                        const OnSearchUpdate& on_update) {
    const Millis limit = limits.indexer_limit;
    const auto categories = categories_for_kind(req.kind);
    auto listed = client.list_indexers(stop.child_with_timeout(limit));
    // Stopped before the list came: nothing has arrived, and that is the answer.
    if (!listed && stop.cancelled() && !stop.expired()) return SearchOutcome{};
    auto all = TRY(std::move(listed));

    std::vector<ProwlarrIndexer> kept;
    const bool by_id = req.indexer_ids && !req.indexer_ids->empty();
    for (auto& ix : all) {
        if (!ix.enable) continue;
        if (by_id && std::find(req.indexer_ids->begin(), req.indexer_ids->end(), ix.id) ==
                         req.indexer_ids->end())
            continue;
        kept.push_back(std::move(ix));
    }

    struct Slot {
        IndexerOutcome outcome;
        std::vector<ProwlarrRelease> releases;
        bool finished = false;
    };
    const std::string text(trim(req.query));
    std::vector<Slot> slots(kept.size());
    std::vector<std::int32_t> ids;
    std::vector<CancelToken> tokens;
    ids.reserve(kept.size());
    tokens.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        slots[i].outcome.id = kept[i].id;
        slots[i].outcome.name = kept[i].name;
        ids.push_back(kept[i].id);
        tokens.push_back(stop.child_with_timeout(limit));
    }

    // The finished indexers so far, ranked and folded, for the live updates. With many indexers
    // answering together, an update waits until kUpdateEvery has passed since the last one (the
    // next carries everything); after the last indexer the outcome itself is the update.
    std::optional<SteadyClock::time_point> last_told;
    std::size_t unfinished = slots.size();
    auto tell = [&](const IndexerOutcome* finished) {
        if (!on_update) return;
        if (finished) {
            --unfinished;
            if (unfinished == 0) return;
            if (last_told && SteadyClock::now() - *last_told < kUpdateEvery) return;
            last_told = SteadyClock::now();
        }
        SearchOutcome so_far;
        std::vector<IndexerOutcome> waiting;
        std::vector<ProwlarrRelease> pool;
        for (const auto& s : slots) {
            if (!s.finished) {
                IndexerOutcome w;
                w.id = s.outcome.id;
                w.name = s.outcome.name;
                waiting.push_back(std::move(w));
                continue;
            }
            so_far.indexers.push_back(s.outcome);
            pool.insert(pool.end(), s.releases.begin(), s.releases.end());
        }
        so_far.totalBeforeDedupe = pool.size();
        so_far.releases = rank_releases(std::move(pool), req.query);
        on_update(SearchUpdate{so_far, waiting, finished});
    };
    tell(nullptr);

    // Every indexer is asked at once (one event loop drives all the requests); none waits
    // behind another, and each is cut at the limit on its own.
    const auto start = SteadyClock::now();
    std::uint64_t bytes_read = 0;
    client.search_each(
        text, categories, ids, kSearchResultLimit, tokens,
        [&](std::size_t i, Result<SearchAnswer> found) {
            Slot& slot = slots[i];
            slot.finished = true;
            slot.outcome.elapsedMs =
                std::chrono::duration_cast<Millis>(SteadyClock::now() - start).count();
            if (found) {
                bytes_read += found->bytes;
                slot.outcome.ok = true;
                slot.outcome.count = found->releases.size();
                if (found->cut) {
                    slot.outcome.detail = cut_detail(found->releases.size(), limits.answer_bytes);
                    diag(fmt::format("indexer {}: {}", kept[i].name, *slot.outcome.detail));
                }
                slot.releases = std::move(found->releases);
            } else if (found.error().kind == AppError::Kind::Http &&
                       tokens[i].remaining() <= kDeadlineSlack) {
                // Cut at the limit (the HTTP layer may stop a hair before the deadline).
                slot.outcome.timedOut = true;
            } else if (stop.cancelled()) {
                slot.outcome.stopped = true;
            } else {
                diag(fmt::format("indexer {} failed: {}", kept[i].name, found.error().message()));
            }
            tell(&slot.outcome);
        },
        std::make_shared<ByteBudget>(limits.answer_bytes));

    SearchOutcome out;
    bool any_answered = false;
    std::size_t total = 0;
    for (const auto& s : slots) {
        any_answered =
            any_answered || s.outcome.ok || s.outcome.timedOut || s.outcome.stopped;
        total += s.releases.size();
    }
    if (!slots.empty() && !any_answered)
        return fail(AppError::other("all indexers failed — is Prowlarr healthy?"));

    std::vector<ProwlarrRelease> pool;
    pool.reserve(total);
    for (auto& s : slots) {
        for (auto& r : s.releases) pool.push_back(std::move(r));
        out.indexers.push_back(std::move(s.outcome));
    }
    out.totalBeforeDedupe = pool.size();
    out.bytes_read = bytes_read;
    diag(fmt::format("search {} kind={} -> {} raw results", debug_quote(req.query),
                     to_string(req.kind), pool.size()));
    out.releases = rank_releases(std::move(pool), req.query);
    return out;
}

Result<SearchOutcome> aggregated_search(AppState& app, const SearchRequest& req) {
    const Config config = app.config();
    auto client = TRY(ProwlarrClient::create(config, app.client));
    const SearchLimits limits = app.module_state<SearchLimits>();
    return aggregated_search(client, req, limits, app.shutdown);
}

Result<SearchOutcome> aggregated_search(AppState& app, const SearchRequest& req,
                                        const CancelToken& stop, const OnSearchUpdate& on_update) {
    const Config config = app.config();
    auto client = TRY(ProwlarrClient::create(config, app.client));
    const SearchLimits limits = app.module_state<SearchLimits>();
    return aggregated_search(client, req, limits, stop, on_update);
}

}  // namespace veltrin
