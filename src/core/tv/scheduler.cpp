/*
 * Runs the TV module's periodic cycle. For each followed show it may refresh the show, plans grabs
 * with an episode searcher, checks each pick against the grab ledger and qBittorrent's list, and
 * sends new picks through grab_recorded, marking their episodes "grabbed". After the shows, one
 * transaction matches qBittorrent's torrents to ledger rows: finished ones become completed or
 * downloaded, dead ones stalled. Dead torrents are then stopped and up to kMedicPerCycle of them
 * go to the medic hook. Only one cycle runs at a time through TvState::cycle_running, and
 * scheduler_loop repeats it until shutdown.
 */
#include "core/tv/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/downloads/downloads.h"
#include "core/downloads/grab.h"
#include "core/downloads/infohash.h"
#include "core/kernel/activity.h"
#include "core/search/rank.h"

namespace veltrin {

// The hook is replaced under medic_mu because run_cycle copies it under the same lock from another
// thread.
void set_medic(AppState& app, MedicHook hook) {
    auto& st = app.module_state<TvState>();
    std::lock_guard lk(st.medic_mu);
    st.medic = std::move(hook);
}

// Keeps the configured interval between 5 minutes and one day: 0 becomes 5, 2000 becomes 1440, and
// 30 stays 30.
std::uint32_t clamp_scheduler_minutes(std::uint32_t minutes) {
    return std::clamp<std::uint32_t>(minutes, 5, 1440);
}

// A show is refreshed only once its last refresh is more than kRefreshAfterSeconds old, and never
// when it has ended with no wanted episode left, since a refresh could bring it nothing new.
bool needs_refresh(const ShowSummary& show, std::int64_t now) {
    if (now - show.refreshedAt <= kRefreshAfterSeconds) return false;
    return !(show.status == "Ended" && show.wanted <= 0);
}

// Counts as without peers when still fetching metadata, or stalled with zero seeds. It is dead
// only once it has been in qBittorrent longer than kDeadAfterSeconds, so a fresh torrent still
// finding peers is spared.
bool is_dead_torrent(const QbitTorrent& t, std::int64_t now) {
    bool no_peers = t.state == "metaDL" || (t.state == "stalledDL" && t.num_seeds == 0);
    return no_peers && now - t.added_on > kDeadAfterSeconds;
}

namespace {

// The 'grabbed' ledger rows, read once per check. A row that a torrent matched is taken out, so
// each row matches one torrent at most.
class GrabbedRows {
  public:
    // A failed ledger read leaves the list empty, so no torrent matches a row and the check does
    // nothing rather than failing.
    explicit GrabbedRows(Db& db) {
        if (auto rows = ledger_rows(db, "grabbed")) rows_ = std::move(*rows);
    }
    // The first row of a torrent: by info hash, then by normalised name.
    std::optional<LedgerRow> take(const QbitTorrent& t) {
        // Hashes are compared in lower case. An empty torrent hash never matches by hash, so such
        // a torrent falls through to the name match.
        const std::string hash = unicode::to_lower(t.hash);
        auto it = std::find_if(rows_.begin(), rows_.end(), [&](const LedgerRow& r) {
            return r.info_hash && !hash.empty() && unicode::to_lower(*r.info_hash) == hash;
        });
        if (it == rows_.end()) {
            const std::string name = normalize_name(t.name);
            it = std::find_if(rows_.begin(), rows_.end(),
                              [&](const LedgerRow& r) { return normalize_name(r.title) == name; });
        }
        if (it == rows_.end()) return std::nullopt;
        // Removing the row stops a second torrent with the same hash or name from claiming it.
        LedgerRow row = std::move(*it);
        rows_.erase(it);
        return row;
    }

  private:
    std::vector<LedgerRow> rows_;
};

}  // namespace

// Each dead torrent that matches a 'grabbed' row marks that row 'stalled'. The row's episodes go
// back to "wanted", and the grab is reported for stopping and for the medic. Dead torrents with no
// ledger row are left alone.
std::vector<StalledGrab> check_stalls(Db& db, const std::vector<QbitTorrent>& torrents,
                                      std::int64_t now) {
    std::vector<StalledGrab> out;
    GrabbedRows rows(db);
    for (const auto& t : torrents) {
        if (!is_dead_torrent(t, now)) continue;
        auto row = rows.take(t);
        if (!row) continue;
        auto mark = db.prepare("UPDATE grab_ledger SET state = 'stalled' WHERE id = ?1");
        // When the ledger row cannot be marked, nothing else is changed for that torrent and it is
        // not reported.
        if (!mark || !mark->bind(1, row->id).run()) continue;
        // The episodes it was sent for are wanted again (the medic may swap it first).
        if (!row->episode_ids.empty())
            if (auto ep = db.prepare(
                    "UPDATE episodes SET state = 'wanted', grabbed_title = NULL, grabbed_at = NULL "
                    "WHERE state = 'grabbed' AND grabbed_title = ?1 AND instr(',' || ?2 || ',', "
                    "',' || tvmaze_ep_id || ',') > 0"))
                (void)ep->bind(1, row->title).bind(2, join_ids(row->episode_ids)).run();
        // The ledger's size is preferred; a row with no recorded size (0 or less) takes the
        // torrent's own size.
        out.push_back(
            StalledGrab{row->title, t.hash, row->size >= 1 ? row->size : t.size, row->episode_ids});
    }
    return out;
}

// Finished torrents matched to 'grabbed' rows mark the row 'completed' and its still-grabbed
// episodes "downloaded". The result counts episodes changed, not torrents.
std::size_t mark_completed(Db& db, const std::vector<QbitTorrent>& finished) {
    std::size_t changed = 0;
    GrabbedRows rows(db);
    for (const auto& t : finished) {
        auto row = rows.take(t);
        if (!row) continue;
        auto done = db.prepare("UPDATE grab_ledger SET state = 'completed' WHERE id = ?1");
        if (!done || !done->bind(1, row->id).run()) continue;
        if (row->episode_ids.empty()) continue;
        // The id list is wrapped in commas before the search, so for the list "11,12" episode 12
        // matches ",12," inside ",11,12," while episode 1 cannot match inside 11.
        if (auto ep = db.prepare(
                "UPDATE episodes SET state = 'downloaded' WHERE state = 'grabbed' AND instr(',' || "
                "?1 || ',', ',' || tvmaze_ep_id || ',') > 0"))
            if (ep->bind(1, join_ids(row->episode_ids)).run()) changed += db.changes();
    }
    return changed;
}

// Catches grabbed episodes whose grabbed_title matches a finished torrent's normalised name,
// including episodes no ledger row links to. The ledger row of the same title is completed too.
std::size_t mark_downloaded(Db& db, const std::set<std::string>& finished_names) {
    if (finished_names.empty()) return 0;
    auto st = db.prepare(
        "SELECT tvmaze_ep_id, grabbed_title FROM episodes WHERE state = 'grabbed' AND "
        "grabbed_title IS NOT NULL");
    if (!st) return 0;
    // Every match is gathered before any update is run.
    std::vector<std::pair<std::int64_t, std::string>> done;
    while (true) {
        auto more = st->step();
        if (!more || !*more) break;
        std::string title = st->col_text(1);
        if (finished_names.count(normalize_name(title))) done.emplace_back(st->col_int(0), title);
    }
    std::size_t changed = 0;
    auto ep = db.prepare("UPDATE episodes SET state = 'downloaded' WHERE tvmaze_ep_id = ?1");
    auto ledger = db.prepare(
        "UPDATE grab_ledger SET state = 'completed' WHERE state = 'grabbed' AND title = ?1");
    for (const auto& [id, title] : done) {
        // A statement that cannot be reset or run skips that episode. The count covers only
        // updates that ran.
        if (ep && ep->reset() && ep->bind(1, id).run()) ++changed;
        if (ledger && ledger->reset()) (void)ledger->bind(1, title).run();
    }
    return changed;
}

namespace {

// A pick that qBittorrent accepted, with its activity text.
struct SentPick {
    // Points into the cycle's plan, so it is only used while that show's plan is alive.
    const EpisodePick* pick = nullptr;
    std::string label;
    std::string message;
};

// Reads, for example, "Grabbed Foo S02E05 · <size> · <indexer> · <title>", with no indexer part
// when the pick has none and the title cut to 70 characters.
std::string pick_message(const EpisodePick& pick) {
    return fmt::format("Grabbed {} · {}{} · {}", pick_label(pick), format_size(pick.size),
                       pick.indexer ? fmt::format(" · {}", *pick.indexer) : std::string(),
                       truncate_chars(pick.title, 70));
}

// Marks the episodes of a pick "grabbed" with its title. A missing episode is no failure.
Status mark_grabbed(Db& db, const std::vector<std::int64_t>& ids, const std::string& title,
                    std::int64_t now) {
    // Only episodes still "wanted" or "grabbed" change, so a downloaded episode keeps its state.
    // An id with no row updates nothing and is no failure.
    auto st = TRY(db.prepare(
        "UPDATE episodes SET state = 'grabbed', grabbed_title = ?1, grabbed_at = ?2 WHERE "
        "tvmaze_ep_id = ?3 AND state IN ('wanted', 'grabbed')"));
    for (auto id : ids) {
        TRY_STATUS(st.reset());
        st.bind(1, title).bind(2, now).bind(3, id);
        TRY_STATUS(st.run());
    }
    return {};
}

// What the ledger already says of a pick.
enum class Known { No, Waiting, Had };

// `held`: qBittorrent's list when it could be read. A release it holds is had, whoever sent it;
// one the ledger calls grabbed or completed but that qBittorrent no longer holds (removed by the
// user) may be sent again.
Known ledger_knows(Db& db, const EpisodePick& pick, const std::optional<HeldTorrents>& held) {
    std::optional<std::string> hash;
    if (pick.magnetUrl) hash = magnet_info_hash(*pick.magnetUrl);
    // The pick's hash comes only from a magnet link; otherwise HeldTorrents::holds has just the
    // title to go on.
    const bool in_qbit = held && held->holds(hash, pick.title);
    // Rows in state 'sending' are read whatever their title, to find another release still being
    // sent for the same episodes.
    auto st = db.prepare(
        "SELECT state, COALESCE(episode_ids, ''), title FROM grab_ledger WHERE title = ?1 OR "
        "state = 'sending'");
    if (!st) return Known::Waiting;  // an unreadable ledger lets nothing through
    st->bind(1, pick.title);
    Known known = in_qbit ? Known::Had : Known::No;
    while (true) {
        auto more = st->step();
        // A read error midway also blocks the send rather than risk a duplicate.
        if (!more) return Known::Waiting;
        if (!*more) break;
        const std::string state = st->col_text(0);
        if (st->col_text(2) == pick.title) {
            // This very release: on its way or done, dead, or not yet settled.
            if (state == "grabbed" || state == "completed") {
                // With qBittorrent's list unread, a grabbed or completed row is trusted as had.
                // With the list read and the torrent absent, the pick stays No and may be sent
                // again.
                if (in_qbit || !held) known = Known::Had;
            } else {
                // Any other state of this title, 'sending' or 'stalled' for example, blocks a new
                // send.
                return Known::Waiting;
            }
            continue;
        }
        // Another release still being settled for one of these episodes.
        for (auto id : split_ids(st->col_text(1)))
            if (std::find(pick.epIds.begin(), pick.epIds.end(), id) != pick.epIds.end())
                return Known::Waiting;
    }
    return known;
}

}  // namespace

// Example: show "Foo", season 2, first episode 5 gives "Foo S02E05"; a pack gives "Foo S02 season
// pack"; a non-pack pick with no episodes shows E00.
std::string pick_label(const EpisodePick& pick) {
    return pick.isPack ? fmt::format("{} S{:02} season pack", pick.showName, pick.season)
                       : fmt::format("{} S{:02}E{:02}", pick.showName, pick.season,
                                     pick.episodes.empty() ? 0 : pick.episodes.front());
}

// Checks the ledger first and sends only an unknown pick. The ledger entry carries the road,
// title, size, episode ids and indexer. The episode marks and the activity entry go to
// grab_recorded as one callback. An error from grab_recorded is returned as is.
Result<PickGrab> grab_pick(AppState& app, const Config& cfg, const ShowSummary& show,
                           const EpisodePick& pick, const std::optional<HeldTorrents>& held,
                           std::string_view road) {
    const std::string label = pick_label(pick);
    const std::string message = pick_message(pick);

    const std::int64_t now = app.now();
    // The ledger check and the re-marking of a had pick happen in one database access. A failed
    // re-mark is only logged; the pick is still reported as had.
    const Known known = app.with_db([&](Db& db) {
        Known k = ledger_knows(db, pick, held);
        // Already in the ledger: its episodes' mark was lost; it is written again, not resent.
        if (k == Known::Had)
            if (auto m = mark_grabbed(db, pick.epIds, pick.title, now); !m)
                diag(fmt::format("marking {} grabbed failed: {}", label, m.error().message()));
        return k;
    });
    if (known != Known::No) {
        diag(fmt::format("{}: {} is already had — not sent again", label,
                         truncate_chars(pick.title, 70)));
        return known == Known::Had ? PickGrab::Had : PickGrab::Waiting;
    }

    GrabRequest req;
    req.title = pick.title;
    req.magnet_url = pick.magnetUrl;
    req.download_url = pick.downloadUrl;
    // An empty override counts as none; with no TV folder either, the request carries no save
    // path.
    if (show.savePathOverride && !show.savePathOverride->empty())
        req.save_path = show.savePathOverride;
    else if (!cfg.savePathTv.empty())
        req.save_path = cfg.savePathTv;
    LedgerEntry entry;
    entry.source = std::string(road);
    entry.content_key = content_key_of(pick.title);
    entry.title = pick.title;
    entry.size = pick.size;
    entry.episode_ids = pick.epIds;
    entry.indexer = pick.indexer;

    TRY(grab_recorded(app, req, std::move(entry), [&](Db& db) -> Status {
        TRY_STATUS(mark_grabbed(db, pick.epIds, pick.title, app.now()));
        append_activity(db, app.now(), "grab", pick.showId, message);
        return {};
    }));
    return PickGrab::Sent;
}

namespace {

// Sends one pick for a cycle. nullopt when it was not sent: already had, or failed (then `failed`
// is set and an error entry written).
std::optional<SentPick> send_pick(AppState& app, const Config& cfg, const ShowSummary& show,
                                  const EpisodePick& pick, const std::optional<HeldTorrents>& held,
                                  bool& failed) {
    // Failures are logged per show under the "error" kind and counted by the caller through
    // `failed`. Had and waiting picks return nullopt without setting it.
    auto sent = grab_pick(app, cfg, show, pick, held, "scheduler");
    if (!sent) {
        auto message = fmt::format("Failed to grab {} S{:02}: {}", pick.showName, pick.season,
                                   sent.error().message());
        app.log("error", pick.showId, message);
        diag(message);
        failed = true;
        return std::nullopt;
    }
    if (*sent != PickGrab::Sent) return std::nullopt;
    return SentPick{&pick, pick_label(pick), pick_message(pick)};
}

// When the show's due episodes were searched. A failed write is retried once, then reported.
void record_show(AppState& app, const ShowSummary& show, const ShowPlan& plan,
                 std::int64_t searched_at, bool grabbed) {
    // Nothing is written when the plan searched no episode and nothing was grabbed.
    if (plan.searched.empty() && !grabbed) return;
    auto write = [&](Db& db) -> Status {
        // Every searched episode gets the same searched_at, the cycle's start time, in one
        // transaction, so a failed write leaves none of them changed.
        return in_transaction(db, [&]() -> Status {
            auto st = TRY(
                db.prepare("UPDATE episodes SET last_searched_at = ?1 WHERE tvmaze_ep_id = ?2"));
            for (auto id : plan.searched) {
                TRY_STATUS(st.reset());
                st.bind(1, searched_at).bind(2, id);
                TRY_STATUS(st.run());
            }
            if (grabbed) trim_activity(db);
            return {};
        });
    };
    // The whole write is tried a second time before the error is logged for the show.
    Status s = app.with_db(write);
    if (!s) s = app.with_db(write);
    if (!s) {
        auto message =
            fmt::format("Could not record the search of {}: {}", show.name, s.error().message());
        app.log("error", show.tvmazeId, message);
        diag(message);
    }
}

// The completion and stall check; the stalled grabs, each stopped in qBittorrent when it could be.
std::vector<StalledGrab> check_torrents(AppState& app, const Config& cfg) {
    QbitClient qbit = qbit_client(app, cfg);
    // With a category configured, only that category's torrents are checked. An unreadable list
    // skips the whole check, so nothing is marked stalled or completed.
    auto torrents = qbit.list_torrents(
        cfg.qbitCategory.empty() ? std::nullopt : std::optional<std::string>(cfg.qbitCategory));
    if (!torrents) return {};
    std::set<std::string> finished;
    std::vector<QbitTorrent> done;
    for (const auto& t : *torrents)
        if (t.progress >= 0.999) {
            finished.insert(normalize_name(t.name));
            done.push_back(t);
        }
    const auto now = app.now();
    auto stalled = app.with_db([&](Db& db) {
        // Stalls are settled before completions. Each step reads the 'grabbed' rows afresh, so a
        // row just marked 'stalled' is not also completed.
        return in_transaction(db, [&] {
            auto s = check_stalls(db, *torrents, now);
            mark_completed(db, done);
            mark_downloaded(db, finished);
            return s;
        });
    });
    // Each dead torrent is stopped, and its entry says whether that worked, whatever the medic
    // does next.
    for (const auto& s : stalled) {
        // Stops by hash, outside the database transaction. A failure is logged but the grab is
        // still returned for the medic.
        auto stop = qbit.torrent_action(TorrentAction::Stop, s.hash);
        auto message = stop
                           ? fmt::format(
                                 "Dead swarm: {} had no peers for over an hour — paused; hunting a "
                                 "replacement",
                                 truncate_chars(s.title, 70))
                           : fmt::format(
                                 "Dead swarm: {} had no peers for over an hour — could not be "
                                 "paused ({}); hunting a replacement",
                                 truncate_chars(s.title, 70), stop.error().message());
        app.log("error", std::nullopt, message);
        if (!stop) diag(message);
    }
    return stalled;
}

}  // namespace

// Example: 1 show, 2 grabbed, 0 failed gives "Checked 1 show · 2 grabbed · 0 failed".
std::string cycle_result_text(const CycleCounts& counts) {
    return fmt::format("Checked {} {} · {} grabbed · {} failed", counts.shows,
                       counts.shows == 1 ? "show" : "shows", counts.grabbed, counts.failed);
}

// The hook ignores settlements that did not end grabbed and rows with no episodes.
void attach_scheduler(AppState& app) {
    // A scheduler grab settled after a stop marks its episodes as the grab itself would have.
    add_ledger_hook(app,
                    [](Db& db, const LedgerRow& row, bool grabbed, std::int64_t now) -> Status {
                        if (!grabbed || row.episode_ids.empty()) return {};
                        return mark_grabbed(db, row.episode_ids, row.title, now);
                    });
}

// Returns the number of picks sent this cycle. A call made while a cycle runs returns 0 at once.
// The Clear guard resets the flag on every return, including the early ones from TRY.
Result<std::uint64_t> run_cycle(AppState& app) {
    auto& state = app.module_state<TvState>();
    if (state.cycle_running.exchange(true)) return std::uint64_t{0};
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
    } clear{state.cycle_running};

    // Grabs that a stopped process left halfway are settled before anything is sent again.
    settle_ledger(app);
    // A failure to list the shows ends the cycle before any show is checked.
    auto shows = TRY(app.with_db([](Db& db) { return list_shows(db); }));
    const auto now = app.now();
    CycleCounts counts;
    std::int64_t wanted = 0;
    for (const auto& s : shows) wanted += s.wanted;
    diag(fmt::format("scheduler cycle: {} show(s), {} wanted episode(s)", shows.size(), wanted));

    // A searcher set in TvState takes the place of the aggregated search for the whole cycle.
    EpisodeSearcher searcher = state.searcher ? state.searcher : aggregated_episode_search(app);
    for (const auto& show : shows) {
        // Cancellation is checked between shows only; a show already started finishes.
        if (app.shutdown.cancelled()) break;
        ++counts.shows;
        bool refreshed = false;
        if (needs_refresh(show, now)) {
            if (auto r = refresh_show(app, show.tvmazeId); !r)
                diag(fmt::format("refresh {} failed: {}", show.name, r.error().message()));
            else
                refreshed = true;
        }
        // show.wanted is the count read before any refresh. A show not refreshed this cycle with
        // none wanted has nothing due and is skipped.
        if (show.status == "Ended" && show.wanted <= 0) continue;
        // Only a "wanted" episode can be due, and only a refresh makes new ones.
        if (!refreshed && show.wanted <= 0) continue;
        auto plan = plan_show_grabs(app, show, false, searcher);
        if (!plan) {
            diag(fmt::format("planning {} failed: {}", show.name, plan.error().message()));
            ++counts.failed;
            continue;
        }
        // The configuration is read again for each show, so a change made during a long cycle
        // applies to the next show.
        const Config cfg = app.config();
        std::vector<SentPick> sent;
        // What qBittorrent holds, read before a show's picks: one it already has is not sent.
        std::optional<HeldTorrents> held;
        // qBittorrent's list is fetched only when there is something to send. Its value is nullopt
        // when the list cannot be read, which ledger_knows treats as trusting the ledger.
        if (!plan->picks.empty()) held = held_torrents(app);
        for (const auto& pick : plan->picks) {
            bool failed = false;
            if (auto s = send_pick(app, cfg, show, pick, held, failed))
                sent.push_back(std::move(*s));
            if (failed) ++counts.failed;
        }
        // Called even when all picks failed, so the searched episodes still get their
        // last_searched_at.
        record_show(app, show, *plan, now, !sent.empty());
        for (const auto& s : sent) {
            diag(s.message);
            if (cfg.notifyOnGrab) app.notify("Veltrin grabbed", s.label);
        }
        counts.grabbed += sent.size();
    }

    const Config cfg = app.config();
    auto stalled = check_torrents(app, cfg);
    // The medic runs only for stalled grabs, with the medic mode not Off and the agent enabled.
    // The hook is copied under the lock and called outside it, each time at most kMedicPerCycle
    // times.
    if (!stalled.empty() && medic_mode(cfg.medicMode) != MedicMode::Off && cfg.agentEnabled) {
        MedicHook medic;
        {
            std::lock_guard lk(state.medic_mu);
            medic = state.medic;
        }
        if (medic)
            for (std::size_t i = 0; i < stalled.size() && i < kMedicPerCycle; ++i)
                medic(app, cfg, stalled[i]);
    }
    const std::string result = cycle_result_text(counts);
    // The result is logged only when a manual or tray trigger asked for it, and asking is cleared
    // here so the next cycle does not log it too.
    if (state.result_wanted.exchange(false)) app.log("grab", std::nullopt, result);
    app.emit("scheduler-cycle", OJson{{"grabs", counts.grabbed},
                                      {"shows", counts.shows},
                                      {"failed", counts.failed},
                                      {"message", result}});
    return counts.grabbed;
}

// Loop cycles never set result_wanted. When another cycle is already running, run_cycle answers 0
// without error and the flag stays set, so the running cycle logs its result at its end. A failed
// run clears the flag.
void run_cycle_reported(AppState& app, CycleTrigger trigger) {
    auto& wanted = app.module_state<TvState>().result_wanted;
    if (trigger != CycleTrigger::Loop) wanted.store(true);
    auto r = run_cycle(app);
    if (!r && trigger != CycleTrigger::Loop) wanted.store(false);
    switch (trigger) {
        case CycleTrigger::Loop:
            if (!r)
                diag(fmt::format("scheduler cycle error: {}", r.error().message()));
            else if (*r != 0)
                diag(fmt::format("scheduler cycle done: {} grabs", *r));
            break;
        case CycleTrigger::Manual:
            diag(r ? fmt::format("manual cycle done: {} grabs", *r)
                   : fmt::format("manual cycle failed: {}", r.error().message()));
            // Only an `invoke` run reports the outcome back to its caller, with the grab count as
            // data or as an error.
            if (app.mode == RunMode::Invoke) {
                if (r)
                    app.report(fmt::format("check done: {} grabbed", *r), false,
                               OJson{{"grabs", *r}});
                else
                    app.report(fmt::format("check failed: {}", r.error().message()), true);
            }
            break;
        case CycleTrigger::Tray:
            diag(r ? fmt::format("tray-triggered cycle: {} grabs", *r)
                   : fmt::format("tray-triggered cycle failed: {}", r.error().message()));
            break;
    }
}

void scheduler_loop(AppState& app) {
    // The timings are copied once; the interval itself is read from the configuration before each
    // sleep.
    const TvTimings timings = app.module_state<TvTimings>();
    if (!sleep_for(timings.first_cycle_delay, app.shutdown)) return;
    while (true) {
        run_cycle_reported(app, CycleTrigger::Loop);
        auto minutes = clamp_scheduler_minutes(app.config().schedulerMinutes);
        // The wait is the timing's minute times the clamped minutes: with a minute of 60000 ms and
        // 30 minutes, 1800000 ms. The loop ends when sleep_for returns false.
        if (!sleep_for(Millis(timings.minute.count() * minutes), app.shutdown)) return;
    }
}

}  // namespace veltrin
