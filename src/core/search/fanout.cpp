#include "core/search/fanout.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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

// Tells a running search's progress from a thread of its own, so that ranking what has arrived
// never holds up the requests. Indexers that finish within kUpdateEvery of the last update are
// told together in the next one (none is left untold while others still search); once every
// indexer has finished, the search's answer is the last word and nothing more is told.
class ProgressTeller {
  public:
    // Tells the first update (every indexer waiting) on the calling thread.
    ProgressTeller(const OnSearchUpdate& on_update, std::vector<IndexerOutcome> asked)
        : on_update_(on_update),
          asked_(std::move(asked)),
          reports_(asked_.size()) {
        SearchOutcome none;
        on_update_(SearchUpdate{none, asked_, nullptr});
        thread_ = std::thread([this] { run(); });
    }
    ~ProgressTeller() { finish(); }
    ProgressTeller(const ProgressTeller&) = delete;
    ProgressTeller& operator=(const ProgressTeller&) = delete;

    void finished(std::size_t i, const IndexerOutcome& report,
                  const std::vector<ScoredRelease>& releases) {
        {
            std::lock_guard lk(mu_);
            reports_[i] = report;
            pool_.insert(pool_.end(), releases.begin(), releases.end());
            latest_ = report;
            ++finished_;
            dirty_ = true;
        }
        cv_.notify_one();
    }

    // No update is told after this returns.
    void finish() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        std::unique_lock lk(mu_);
        std::optional<SteadyClock::time_point> last;
        for (;;) {
            cv_.wait(lk, [&] { return dirty_ || done_; });
            if (done_) return;
            if (last && cv_.wait_until(lk, *last + kUpdateEvery, [&] { return done_; })) return;
            dirty_ = false;
            if (finished_ == asked_.size()) continue;
            SearchOutcome so_far;
            std::vector<IndexerOutcome> waiting;
            for (std::size_t i = 0; i < asked_.size(); ++i) {
                if (reports_[i])
                    so_far.indexers.push_back(*reports_[i]);
                else
                    waiting.push_back(asked_[i]);
            }
            std::vector<ScoredRelease> pool = pool_;
            const IndexerOutcome latest = *latest_;
            lk.unlock();
            so_far.totalBeforeDedupe = pool.size();
            so_far.releases = rank_scored(std::move(pool));
            on_update_(SearchUpdate{so_far, waiting, &latest});
            last = SteadyClock::now();
            lk.lock();
        }
    }

    const OnSearchUpdate& on_update_;
    const std::vector<IndexerOutcome> asked_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::optional<IndexerOutcome>> reports_;
    std::vector<ScoredRelease> pool_;
    std::optional<IndexerOutcome> latest_;
    std::size_t finished_ = 0;
    bool dirty_ = false;
    bool done_ = false;
    std::thread thread_;
};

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
        std::vector<ScoredRelease> releases;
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

    std::optional<ProgressTeller> teller;
    if (on_update) {
        std::vector<IndexerOutcome> asked;
        for (const auto& sl : slots) asked.push_back(sl.outcome);
        teller.emplace(on_update, std::move(asked));
    }

    // Every indexer is asked at once (one event loop drives all the requests); none waits
    // behind another, and each is cut at the limit on its own.
    const auto start = SteadyClock::now();
    std::uint64_t bytes_read = 0;
    client.search_each(
        text, categories, ids, kSearchResultLimit, tokens,
        [&](std::size_t i, Result<SearchAnswer> found) {
            Slot& slot = slots[i];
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
                // Scored here, while the other indexers are still awaited: once the last one
                // answers, only folding and sorting are left.
                slot.releases = score_releases(std::move(found->releases), req.query);
            } else if (found.error().kind == AppError::Kind::Http &&
                       tokens[i].remaining() <= kDeadlineSlack) {
                // Cut at the limit (the HTTP layer may stop a hair before the deadline).
                slot.outcome.timedOut = true;
            } else if (stop.cancelled()) {
                slot.outcome.stopped = true;
            } else {
                diag(fmt::format("indexer {} failed: {}", kept[i].name, found.error().message()));
            }
            if (teller) teller->finished(i, slot.outcome, slot.releases);
        },
        std::make_shared<ByteBudget>(limits.answer_bytes));
    if (teller) teller->finish();

    SearchOutcome out;
    bool any_answered = false;
    std::size_t total = 0;
    for (const auto& s : slots) {
        any_answered = any_answered || s.outcome.ok || s.outcome.timedOut || s.outcome.stopped;
        total += s.releases.size();
    }
    if (!slots.empty() && !any_answered)
        return fail(AppError::other("all indexers failed — is Prowlarr healthy?"));

    std::vector<ScoredRelease> pool;
    pool.reserve(total);
    for (auto& s : slots) {
        for (auto& r : s.releases) pool.push_back(std::move(r));
        out.indexers.push_back(std::move(s.outcome));
    }
    out.totalBeforeDedupe = pool.size();
    out.bytes_read = bytes_read;
    diag(fmt::format("search {} kind={} -> {} raw results", debug_quote(req.query),
                     to_string(req.kind), pool.size()));
    out.releases = rank_scored(std::move(pool));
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
