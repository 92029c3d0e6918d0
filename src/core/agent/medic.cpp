/*
 * Finds a replacement for a grab whose swarm died. medic_plan turns the dead title's parsed form
 * into a HuntPlan of query, include terms, resolution, size cap and seeder floor, and medic_prompt
 * writes the system message. run_medic stops the dead torrent, runs the agent under tight budgets
 * and a deadline, then records what happened. The plan's size cap is also the run's GB budget, so
 * the two limits agree.
 */
#include "core/agent/medic.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/agent/run.h"
#include "core/base/log.h"
#include "core/downloads/downloads.h"
#include "core/downloads/grab.h"
#include "core/kernel/activity.h"
#include "core/search/parse.h"
#include "core/search/prowlarr.h"
#include "core/tv/episode_search.h"

namespace veltrin {

namespace {

// True only for a non-empty run of 0-9, so medic_plan can keep short numbers such as "24" that its
// length filter would otherwise drop.
bool all_ascii_digits(const std::string& w) {
    return !w.empty() &&
           std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits on the six C whitespace characters; runs of them, and leading or trailing ones, yield no
// word, so "  a \t b " gives {"a", "b"}.
std::vector<std::string> split_ws(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

}  // namespace

HuntPlan medic_plan(const StalledGrab& dead) {
    const ParsedRelease parsed = parse_release(dead.title);
    HuntPlan plan;
    plan.queries = {clean_query_title(parsed.cleanTitle)};
    std::size_t words = 0;
    for (const auto& w : split_ws(parsed.cleanTitle)) {
        // Only kept words count toward the four, so skipped short words use up no slot: "A Day In
        // The Life" keeps Day, The and Life, and skips A and In.
        if (words >= 4) break;
        if (w.size() <= 2 && !all_ascii_digits(w)) continue;
        ++words;
        // check_plan looks for the terms in the lower-cased match text of a title, so the terms
        // take that form too ("Harbor" would never be found).
        if (auto term = match_text(w); !term.empty()) plan.include.push_back(std::move(term));
    }
    // Season 2, episode 5 becomes "s02e05", lower case like the other terms; it is added only when
    // both numbers were parsed.
    if (parsed.season && parsed.episode)
        plan.include.push_back(fmt::format("s{:02}e{:02}", *parsed.season, *parsed.episode));
    if (parsed.resolution) plan.resolutions = {*parsed.resolution};
    // Sizes are in decimal gigabytes. A 2.5e9-byte dead grab allows 5.0 GB. A 1e9-byte one gives
    // 2.0, raised to the 3.0 floor, and an unknown size counts as 0, which also gives 3.0.
    const double dead_gb = size_known(dead.size) ? static_cast<double>(dead.size) / 1e9 : 0.0;
    plan.maxSizeGb = std::max(2.0 * dead_gb, 3.0);
    plan.minSeeders = 5;
    return plan;
}

std::string medic_prompt(const std::string& dead_title, bool may_grab) {
    return fmt::format(
        "{}\n\nYou are the stalled-grab medic. A grabbed release turned out to be a DEAD SWARM (no "
        "peers) and has been paused:\n  {}\nFind a LIVE release of the SAME content — same "
        "episode/event, comparable quality — with the healthiest swarm available (most seeders, "
        "minimum 5). Try one or two query variations. {}\nNever grab different content. If nothing "
        "equivalent is alive, conclude without action. Finish with one sentence.",
        base_prompt(), truncate_chars(dead_title, 120),
        may_grab ? "If you find a live equivalent, grab it."
                 : "If you find a live equivalent, propose it for the user's approval.");
}

// The result of stopping the torrent is ignored, so the hunt goes ahead even when qBittorrent
// could not stop it.
void run_medic(AppState& app, const Config& config, const StalledGrab& dead) {
    (void)qbit_client(app, config).torrent_action(TorrentAction::Stop, dead.hash);

    // Only the Auto medic mode may grab; any other mode proposes instead.
    const bool may_grab = medic_mode(config.medicMode) == MedicMode::Auto;
    HuntPlan plan = medic_plan(dead);
    RunContext ctx(RunKind::medic(), may_grab, plan);
    // Four searches and one grab, with the run's GB budget equal to the plan's size cap.
    ctx.search_budget = 4;
    ctx.grab_budget = 1;
    ctx.gb_budget = plan.maxSizeGb;
    // A child of the shutdown token: the run is cancelled at shutdown or at the medic deadline,
    // whichever comes first.
    ctx.cancel = app.shutdown.child_with_timeout(app.module_state<AgentTimings>().medic_deadline);
    std::vector<ChatMsg> messages = {ChatMsg::system(medic_prompt(dead.title, may_grab)),
                                     ChatMsg::user("Find a replacement now.")};
    // The run id is "medic-<now>", and the run is kept out of the chat history.
    auto outcome = run_agent(app, ctx, std::move(messages), fmt::format("medic-{}", app.now()),
                             /*store_in_chat=*/false);
    // A failure other than the deadline, or a timeout with nothing grabbed, ends with only a
    // diagnostic and no activity-log entry.
    if (!outcome) {
        const bool timed_out = stopped_by_deadline(ctx);
        if (timed_out)
            diag("medic run timed out");
        else
            diag(fmt::format("medic run failed: {}", outcome.error().message()));
        // A replacement sent before the deadline is in qBittorrent: it is reported as a swap.
        if (!timed_out || ctx.grabs == 0) return;
    }
    const std::string dead_name = truncate_chars(dead.title, 50);
    const std::int64_t now = app.now();
    if (ctx.grabs > 0) {
        std::string message =
            fmt::format("Medic swapped a dead grab: {} → {}", dead_name,
                        ctx.grabbed_titles.empty() ? std::string() : ctx.grabbed_titles.front());
        // With the ids given as "12,34", the wrapped text ",12,34," contains ",34," but not ",3,",
        // so whole ids match and a prefix never does. Only episodes still 'wanted' move. A failed
        // update is reported, and the log entry is still written.
        app.with_db([&](Db& db) {
            // The episodes the dead grab was for now wait for the replacement.
            if (!dead.episode_ids.empty() && !ctx.grabbed_titles.empty())
                if (auto ep = db.prepare(
                        "UPDATE episodes SET state = 'grabbed', grabbed_title = ?1, grabbed_at = "
                        "?2 WHERE state = 'wanted' AND instr(',' || ?3 || ',', ',' || "
                        "tvmaze_ep_id || ',') > 0"))
                    if (!ep->bind(1, ctx.grabbed_titles.front())
                             .bind(2, now)
                             .bind(3, join_ids(dead.episode_ids))
                             .run())
                        diag("medic: marking the episodes of the replacement failed");
            log_activity(db, now, "agent", std::nullopt, message);
        });
        diag(message);
        if (config.notifyOnGrab)
            app.notify("Veltrin medic", "Swapped a dead grab for a live release");
        return;
    }
    // With no grab, a proposal means the user must approve it; otherwise the hunt found nothing.
    std::string message =
        ctx.proposals > 0
            ? fmt::format(
                  "Medic found a live replacement for {} — waiting for your approval in the "
                  "Agent view",
                  dead_name)
            : fmt::format(
                  "Medic found no live equivalent of {} yet — will notice if one appears in "
                  "a future search",
                  dead_name);
    app.with_db([&](Db& db) { log_activity(db, now, "agent", std::nullopt, message); });
}

}  // namespace veltrin
