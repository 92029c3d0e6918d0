#include "core/tv/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/downloads/downloads.h"
#include "core/downloads/grab.h"
#include "core/kernel/activity.h"
#include "core/search/rank.h"

namespace veltrin {

void set_medic(AppState& app, MedicHook hook) {
    auto& st = app.module_state<TvState>();
    std::lock_guard lk(st.medic_mu);
    st.medic = std::move(hook);
}

std::uint32_t clamp_scheduler_minutes(std::uint32_t minutes) {
    return std::clamp<std::uint32_t>(minutes, 5, 1440);
}

bool needs_refresh(const ShowSummary& show, std::int64_t now) {
    if (now - show.refreshedAt <= kRefreshAfterSeconds) return false;
    return !(show.status == "Ended" && show.wanted <= 0);
}

bool is_dead_torrent(const QbitTorrent& t, std::int64_t now) {
    bool no_peers = t.state == "metaDL" || (t.state == "stalledDL" && t.num_seeds == 0);
    return no_peers && now - t.added_on > kDeadAfterSeconds;
}

std::vector<StalledGrab> check_stalls(Db& db, const std::vector<QbitTorrent>& torrents,
                                      std::int64_t now) {
    std::vector<StalledGrab> out;
    for (const auto& t : torrents) {
        if (!is_dead_torrent(t, now)) continue;
        const std::string name = normalize_name(t.name);
        auto rows = db.prepare(
            "SELECT id, title, size FROM grab_ledger WHERE state = 'grabbed' ORDER BY id");
        if (!rows) continue;
        std::optional<std::int64_t> id;
        std::string title;
        std::int64_t size = 0;
        while (true) {
            auto more = rows->step();
            if (!more || !*more) break;
            if (normalize_name(rows->col_text(1)) == name) {
                id = rows->col_int(0);
                title = rows->col_text(1);
                size = rows->col_int(2);
                break;
            }
        }
        if (!id) continue;
        auto mark = db.prepare("UPDATE grab_ledger SET state = 'stalled' WHERE id = ?1");
        if (!mark || !mark->bind(1, *id).run()) continue;
        log_activity(db, now, "error", std::nullopt,
                     fmt::format("Dead swarm: {} had no peers for over an hour — paused; hunting "
                                 "a replacement",
                                 truncate_chars(title, 70)));
        out.push_back(StalledGrab{title, t.hash, size >= 1 ? size : t.size});
    }
    return out;
}

std::size_t mark_downloaded(Db& db, const std::set<std::string>& finished_names) {
    if (finished_names.empty()) return 0;
    auto st = db.prepare(
        "SELECT tvmaze_ep_id, grabbed_title FROM episodes WHERE state = 'grabbed' AND "
        "grabbed_title IS NOT NULL");
    if (!st) return 0;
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
        if (ep && ep->reset() && ep->bind(1, id).run()) ++changed;
        if (ledger && ledger->reset()) (void)ledger->bind(1, title).run();
    }
    return changed;
}

namespace {

// A pick that qBittorrent accepted, with its activity text.
struct SentPick {
    const EpisodePick* pick = nullptr;
    std::string label;
    std::string message;
};

// Sends one pick to qBittorrent; nullopt (and an error entry) when it failed.
std::optional<SentPick> send_pick(AppState& app, const Config& cfg, const ShowSummary& show,
                                  const EpisodePick& pick) {
    GrabRequest req;
    req.title = pick.title;
    req.magnet_url = pick.magnetUrl;
    req.download_url = pick.downloadUrl;
    if (show.savePathOverride && !show.savePathOverride->empty())
        req.save_path = show.savePathOverride;
    else if (!cfg.savePathTv.empty())
        req.save_path = cfg.savePathTv;

    auto sent = send_release(req, app);
    if (!sent) {
        auto message = fmt::format("Failed to grab {} S{:02}: {}", pick.showName, pick.season,
                                   sent.error().message());
        app.log("error", pick.showId, message);
        diag(message);
        return std::nullopt;
    }
    SentPick out;
    out.pick = &pick;
    out.label = pick.isPack ? fmt::format("{} S{:02} season pack", pick.showName, pick.season)
                            : fmt::format("{} S{:02}E{:02}", pick.showName, pick.season,
                                          pick.episodes.empty() ? 0 : pick.episodes.front());
    out.message = fmt::format("Grabbed {} · {}{} · {}", out.label, format_size(pick.size),
                              pick.indexer ? fmt::format(" · {}", *pick.indexer) : std::string(),
                              truncate_chars(pick.title, 70));
    return out;
}

// What one show's planning and grabs leave in the store, in one transaction: when its due
// episodes were searched, which of them were grabbed, and an activity entry per grab.
void record_show(AppState& app, const ShowPlan& plan, const std::vector<SentPick>& sent,
                 std::int64_t searched_at) {
    if (plan.searched.empty() && sent.empty()) return;
    const auto now = app.now();
    std::map<std::int64_t, const EpisodePick*> grabbed;
    for (const auto& s : sent)
        for (auto id : s.pick->epIds) grabbed[id] = s.pick;
    std::vector<std::int64_t> ids = plan.searched;
    for (const auto& [id, _] : grabbed)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    app.with_db([&](Db& db) {
        in_transaction(db, [&] {
            auto st = db.prepare(
                "UPDATE episodes SET last_searched_at = CASE WHEN ?1 THEN ?2 ELSE "
                "last_searched_at END, state = CASE WHEN ?3 IS NULL THEN state ELSE 'grabbed' "
                "END, grabbed_title = COALESCE(?3, grabbed_title), grabbed_at = CASE WHEN ?3 IS "
                "NULL THEN grabbed_at ELSE ?4 END WHERE tvmaze_ep_id = ?5");
            if (st) {
                for (auto id : ids) {
                    if (!st->reset()) break;
                    bool searched = std::find(plan.searched.begin(), plan.searched.end(), id) !=
                                    plan.searched.end();
                    auto it = grabbed.find(id);
                    std::optional<std::string> title;
                    if (it != grabbed.end()) title = it->second->title;
                    (void)st->bind(1, std::int64_t{searched ? 1 : 0})
                        .bind(2, searched_at)
                        .bind(3, title)
                        .bind(4, now)
                        .bind(5, id)
                        .run();
                }
            }
            for (const auto& s : sent) append_activity(db, now, "grab", s.pick->showId, s.message);
            if (!sent.empty()) trim_activity(db);
            return 0;
        });
    });
}

// The completion and stall check; the stalled grabs (already stopped in qBittorrent).
std::vector<StalledGrab> check_torrents(AppState& app, const Config& cfg) {
    QbitClient qbit = qbit_client(app, cfg);
    auto torrents = qbit.list_torrents(
        cfg.qbitCategory.empty() ? std::nullopt : std::optional<std::string>(cfg.qbitCategory));
    if (!torrents) return {};
    std::set<std::string> finished;
    for (const auto& t : *torrents)
        if (t.progress >= 0.999) finished.insert(normalize_name(t.name));
    const auto now = app.now();
    auto stalled = app.with_db([&](Db& db) {
        return in_transaction(db, [&] {
            auto s = check_stalls(db, *torrents, now);
            mark_downloaded(db, finished);
            return s;
        });
    });
    // The "Dead swarm" entry says the torrent was paused: it is, whatever the medic does next.
    for (const auto& s : stalled) (void)qbit.torrent_action(TorrentAction::Stop, s.hash);
    return stalled;
}

}  // namespace

std::string cycle_result_text(const CycleCounts& counts) {
    return fmt::format("Checked {} {} · {} grabbed · {} failed", counts.shows,
                       counts.shows == 1 ? "show" : "shows", counts.grabbed, counts.failed);
}

Result<std::uint64_t> run_cycle(AppState& app) {
    auto& state = app.module_state<TvState>();
    if (state.cycle_running.exchange(true)) return std::uint64_t{0};
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
    } clear{state.cycle_running};

    auto shows = TRY(app.with_db([](Db& db) { return list_shows(db); }));
    const auto now = app.now();
    CycleCounts counts;
    std::int64_t wanted = 0;
    for (const auto& s : shows) wanted += s.wanted;
    diag(fmt::format("scheduler cycle: {} show(s), {} wanted episode(s)", shows.size(), wanted));

    EpisodeSearcher searcher = state.searcher ? state.searcher : aggregated_episode_search(app);
    for (const auto& show : shows) {
        if (app.shutdown.cancelled()) break;
        ++counts.shows;
        bool refreshed = false;
        if (needs_refresh(show, now)) {
            if (auto r = refresh_show(app, show.tvmazeId); !r)
                diag(fmt::format("refresh {} failed: {}", show.name, r.error().message()));
            else
                refreshed = true;
        }
        if (show.status == "Ended" && show.wanted <= 0) continue;
        // Only a "wanted" episode can be due, and only a refresh makes new ones.
        if (!refreshed && show.wanted <= 0) continue;
        auto plan = plan_show_grabs(app, show, false, searcher);
        if (!plan) {
            diag(fmt::format("planning {} failed: {}", show.name, plan.error().message()));
            ++counts.failed;
            continue;
        }
        const Config cfg = app.config();
        std::vector<SentPick> sent;
        for (const auto& pick : plan->picks)
            if (auto s = send_pick(app, cfg, show, pick)) sent.push_back(std::move(*s));
        record_show(app, *plan, sent, now);
        for (const auto& s : sent) {
            diag(s.message);
            if (cfg.notifyOnGrab) app.notify("Veltrin grabbed", s.label);
        }
        counts.grabbed += sent.size();
        counts.failed += plan->picks.size() - sent.size();
    }

    const Config cfg = app.config();
    auto stalled = check_torrents(app, cfg);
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
    if (state.result_wanted.exchange(false)) app.log("grab", std::nullopt, result);
    app.emit("scheduler-cycle", OJson{{"grabs", counts.grabbed},
                                      {"shows", counts.shows},
                                      {"failed", counts.failed},
                                      {"message", result}});
    return counts.grabbed;
}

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
            break;
        case CycleTrigger::Tray:
            diag(r ? fmt::format("tray-triggered cycle: {} grabs", *r)
                   : fmt::format("tray-triggered cycle failed: {}", r.error().message()));
            break;
    }
}

void scheduler_loop(AppState& app) {
    const TvTimings timings = app.module_state<TvTimings>();
    if (!sleep_for(timings.first_cycle_delay, app.shutdown)) return;
    while (true) {
        run_cycle_reported(app, CycleTrigger::Loop);
        auto minutes = clamp_scheduler_minutes(app.config().schedulerMinutes);
        if (!sleep_for(Millis(timings.minute.count() * minutes), app.shutdown)) return;
    }
}

}  // namespace veltrin
