/*
 * Stores standing briefs in the briefs table, turns a free-text brief into a HuntPlan with the
 * language model, and runs due briefs through the agent on a schedule or on demand. Plans pass
 * through sanitize_plan when compiled and again when saved, and run_brief reads the saved
 * plan_json back. brief_loop calls brief_pass at intervals; brief_pass picks briefs with
 * brief_due, runs each with run_brief and writes the result with record_outcome. The fail_streak
 * that record_outcome resets or raises is what brief_due uses for back-off. run_brief also
 * enforces a 24-hour grab ceiling and feeds each brief's stored memory notes into its system
 * prompt.
 */
#include "core/agent/briefs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/agent/llm.h"
#include "core/agent/run.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/downloads/grab.h"
#include "core/kernel/activity.h"

namespace veltrin {

namespace {

// The column order here must match the indices read in brief_from_row (0 is id, 14 is
// paused_reason), so a new column means changing both.
constexpr const char* kBriefColumns =
    "SELECT id, name, prompt, plan_json, cadence_minutes, mode, max_grabs_per_run, "
    "max_gb_per_run, max_gb_per_day, enabled, created_at, last_run_at, last_report, fail_streak, "
    "paused_reason FROM briefs";

// Keeps v within lo..hi; not-a-number reads as lo.
double clamp_number(double v, double lo, double hi) {
    // std::clamp returns NaN unchanged because every comparison with it is false, so NaN is caught
    // first; infinities clamp to lo or hi.
    if (std::isnan(v)) return lo;
    return std::clamp(v, lo, hi);
}

// Must be called on a statement whose step just returned a row; last_report and paused_reason may
// be NULL and become empty optionals.
Brief brief_from_row(const Stmt& st) {
    Brief b;
    b.id = st.col_int(0);
    b.name = st.col_text(1);
    b.prompt = st.col_text(2);
    b.planJson = st.col_text(3);
    b.cadenceMinutes = st.col_int(4);
    b.mode = st.col_text(5);
    b.maxGrabsPerRun = st.col_int(6);
    b.maxGbPerRun = st.col_double(7);
    b.maxGbPerDay = st.col_double(8);
    b.enabled = st.col_int(9) != 0;
    b.createdAt = st.col_int(10);
    b.lastRunAt = st.col_int(11);
    b.lastReport = st.col_opt_text(12);
    b.failStreak = st.col_int(13);
    b.pausedReason = st.col_opt_text(14);
    return b;
}

// A missing row gives an empty optional rather than an error, so callers can tell "not found" from
// a database failure.
Result<std::optional<Brief>> find_brief(Db& db, std::int64_t id) {
    auto st = TRY(db.prepare(std::string(kBriefColumns) + " WHERE id = ?1"));
    st.bind(1, id);
    if (!TRY(st.step())) return std::optional<Brief>{};
    return std::optional<Brief>{brief_from_row(st)};
}

// The limit counts kept terms, not inputs: terms whose match_text is empty are skipped without
// using a slot, so with keep 8 the ninth or tenth input can still be kept.
std::vector<std::string> cleaned_terms(const std::vector<std::string>& terms, std::size_t keep) {
    std::vector<std::string> out;
    for (const auto& t : terms) {
        if (out.size() >= keep) break;
        auto m = match_text(t);
        if (!m.empty()) out.push_back(std::move(m));
    }
    return out;
}

// The 24-hour grab ceiling of a brief: four runs' worth, at least 8.
std::int64_t grab_ceiling(std::int64_t max_grabs_per_run) {
    // Clamping before multiplying keeps the product from overflowing; e.g. 3 per run gives 12,
    // while 1, 0 or a negative value give the floor of 8.
    return std::max<std::int64_t>(4 * std::clamp<std::int64_t>(max_grabs_per_run, 0, 1'000'000), 8);
}

// On success the report is stored and fail_streak goes to 0, and scheduled runs also clear
// paused_reason; on failure only last_run_at moves and fail_streak grows, so the last good report
// stays. Prepare or run errors are dropped here.
void record_outcome(AppState& app, const Brief& b, const Result<std::string>& outcome,
                    std::int64_t now, bool scheduled) {
    app.with_db([&](Db& db) {
        if (outcome) {
            auto st = db.prepare(
                scheduled
                    ? "UPDATE briefs SET last_run_at = ?1, last_report = ?2, fail_streak = 0, "
                      "paused_reason = NULL WHERE id = ?3"
                    : "UPDATE briefs SET last_run_at = ?1, last_report = ?2, fail_streak = 0 "
                      "WHERE id = ?3");
            if (st) (void)st->bind(1, now).bind(2, *outcome).bind(3, b.id).run();
            return;
        }
        if (auto st = db.prepare(
                "UPDATE briefs SET last_run_at = ?1, fail_streak = fail_streak + 1 WHERE id = ?2"))
            (void)st->bind(1, now).bind(2, b.id).run();
        log_activity(db, now, "error", std::nullopt,
                     fmt::format("[brief: {}] {}run failed: {}", b.name, scheduled ? "" : "manual ",
                                 outcome.error().message()));
    });
}

}  // namespace

// These keys are the ones hunt_plan_from_json reads back; save_brief stores the compact form as
// plan_json.
OJson to_json(const HuntPlan& p) {
    return {{"queries", p.queries},     {"include", p.include},
            {"exclude", p.exclude},     {"resolutions", p.resolutions},
            {"maxSizeGb", p.maxSizeGb}, {"minSeeders", p.minSeeders},
            {"notes", p.notes}};
}

// A non-object is rejected with its JSON type named; each field is read with or_zero, and a
// failing read returns its error through TRY.
Result<HuntPlan> hunt_plan_from_json(const Json& j) {
    if (!j.is_object())
        return fail(AppError::json(
            fmt::format("invalid type: {}, expected a plan object", describe_json(j))));
    FieldReader<Json> r(j);
    HuntPlan p;
    p.queries = TRY(r.or_zero<std::vector<std::string>>("queries"));
    p.include = TRY(r.or_zero<std::vector<std::string>>("include"));
    p.exclude = TRY(r.or_zero<std::vector<std::string>>("exclude"));
    p.resolutions = TRY(r.or_zero<std::vector<std::string>>("resolutions"));
    p.maxSizeGb = TRY(r.or_zero<double>("maxSizeGb"));
    p.notes = TRY(r.or_zero<std::string>("notes"));
    // A count written as 5.0 is still a count; anything beyond the limits is clamped later.
    if (const Json* v = r.find("minSeeders")) {
        if (!v->is_number()) return fail(r.type_error("minSeeders", *v, "i64"));
        if (v->is_number_unsigned())
            p.minSeeders = static_cast<std::int64_t>(std::min<std::uint64_t>(
                v->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
        else if (v->is_number_integer())
            p.minSeeders = v->get<std::int64_t>();
        else
            p.minSeeders = static_cast<std::int64_t>(clamp_number(v->get<double>(), -1, 1e9));
    }
    return p;
}

Result<HuntPlan> parse_hunt_plan(std::string_view text) {
    auto doc = TRY(parse_json<Json>(text));
    return hunt_plan_from_json(doc);
}

// Bounds every field of a plan: blank queries are dropped and the rest cut to 80 characters,
// include keeps up to 8 terms, exclude up to 12, and resolutions keeps only the four listed
// values, in order and with duplicates.
HuntPlan sanitize_plan(HuntPlan plan) {
    std::vector<std::string> queries;
    // Only the first six positions are looked at, and a blank one still uses its position: seven
    // queries with the second blank leave five.
    for (std::size_t i = 0; i < plan.queries.size() && i < 6; ++i) {
        if (trim(plan.queries[i]).empty()) continue;
        queries.push_back(truncate_chars(plan.queries[i], 80));
    }
    plan.queries = std::move(queries);
    plan.include = cleaned_terms(plan.include, 8);
    plan.exclude = cleaned_terms(plan.exclude, 12);
    std::vector<std::string> res;
    for (const auto& r : plan.resolutions)
        if (r == "2160p" || r == "1080p" || r == "720p" || r == "480p") res.push_back(r);
    plan.resolutions = std::move(res);
    // NaN, infinities and negatives all become 0, and 500 or more becomes 500.
    if (!std::isfinite(plan.maxSizeGb) || plan.maxSizeGb < 0)
        plan.maxSizeGb = 0;
    else if (plan.maxSizeGb >= 500)
        plan.maxSizeGb = 500;
    plan.minSeeders = std::clamp<std::int64_t>(plan.minSeeders, 0, 1000);
    plan.notes = truncate_chars(plan.notes, 500);
    return plan;
}

const std::string& compile_prompt() {
    static const std::string text =
        "You compile a user's media-hunting brief into a strict JSON plan. Output ONLY a JSON "
        "object, no prose, with exactly these fields:\n"
        "{\n"
        "  \"queries\": [up to 5 short search strings a torrent indexer would match; use "
        "scene-style naming, no punctuation],\n"
        "  \"include\": [words that MUST appear in every acceptable release name, lowercase],\n"
        "  \"exclude\": [words that disqualify a release, lowercase],\n"
        "  \"resolutions\": [any of \"2160p\",\"1080p\",\"720p\",\"480p\"; empty array = any],\n"
        "  \"maxSizeGb\": number (0 = no cap),\n"
        "  \"minSeeders\": number,\n"
        "  \"notes\": \"one or two sentences of judgment guidance for the hunting agent\"\n"
        "}\n"
        "Be conservative: include only terms clearly implied by the brief. If the user names a "
        "size limit, quality, or things to avoid, encode them. The include list is a hard filter — "
        "put ONLY terms that will appear in every valid release name (e.g. \"ufc\"), NOT "
        "descriptive words like \"main card\" that release names may omit; put soft preferences "
        "in notes.";
    return text;
}

// Takes everything from the first '{' to the last '}' so text around the model's object is
// dropped; e.g. "Here: {"a":1} ok" gives {"a":1}. Without such a pair the text is returned whole
// and the parse reports the error.
std::string cut_json_object(std::string_view text) {
    auto open = text.find('{');
    if (open == std::string_view::npos) return std::string(text);
    auto close = text.rfind('}');
    if (close == std::string_view::npos || close < open) return std::string(text);
    return std::string(text.substr(open, close - open + 1));
}

// Makes at most two model calls: a reply that does not parse, or whose sanitized plan has no
// queries, leads to a second try, and the error text of the last try is the one reported. The
// prompt is cut to 1000 characters first.
Result<HuntPlan> compile_brief(AppState& app, const std::string& prompt) {
    const Config config = app.config();
    if (!config.agentEnabled) return fail(AppError::other("the agent is disabled in Settings"));
    const LlmClient llm =
        LlmClient::from_config(config, app.module_state<AgentTimings>().model_request);
    const std::vector<ChatMsg> messages = {ChatMsg::system(compile_prompt()),
                                           ChatMsg::user("Brief: " + truncate_chars(prompt, 1000))};
    std::string last_error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A failed chat call leaves at once through TRY, without the second attempt.
        auto reply = TRY(llm.chat(messages, nullptr, app.shutdown));
        auto plan = parse_hunt_plan(cut_json_object(reply.content.value_or("")));
        if (!plan) {
            last_error = plan.error().text;
            continue;
        }
        HuntPlan clean = sanitize_plan(std::move(*plan));
        if (clean.queries.empty()) {
            last_error = "compiled plan had no queries";
            continue;
        }
        return clean;
    }
    return fail(AppError::other("could not compile the brief into a plan: " + last_error));
}

OJson to_json(const Brief& b) {
    return {{"id", b.id},
            {"name", b.name},
            {"prompt", b.prompt},
            {"planJson", b.planJson},
            {"cadenceMinutes", b.cadenceMinutes},
            {"mode", b.mode},
            {"maxGrabsPerRun", b.maxGrabsPerRun},
            {"maxGbPerRun", b.maxGbPerRun},
            {"maxGbPerDay", b.maxGbPerDay},
            {"enabled", b.enabled},
            {"createdAt", b.createdAt},
            {"lastRunAt", b.lastRunAt},
            {"lastReport", or_null(b.lastReport)},
            {"failStreak", b.failStreak},
            {"pausedReason", or_null(b.pausedReason)}};
}

Result<std::vector<Brief>> list_briefs(Db& db) {
    // Names are ordered without regard to letter case.
    auto st = TRY(db.prepare(std::string(kBriefColumns) + " ORDER BY name COLLATE NOCASE"));
    std::vector<Brief> out;
    while (TRY(st.step())) out.push_back(brief_from_row(st));
    return out;
}

// Normalises everything before writing: the sanitized plan needs a query, and the name is cleaned
// to 60 characters and must not be empty. Any mode but "auto" becomes "propose", grabs are clamped
// to 1..10, GB per run to 1..200 and GB per day to 1..500, with NaN becoming 1.
Result<std::int64_t> save_brief(AppState& app, const BriefInput& in) {
    const HuntPlan plan = sanitize_plan(in.plan);
    if (plan.queries.empty())
        return fail(AppError::other("the plan needs at least one search query"));
    const std::string name = clean_text(in.name, 60);
    if (name.empty()) return fail(AppError::other("the brief needs a name"));
    const std::string mode = in.mode == "auto" ? "auto" : "propose";
    // E.g. 15, 0 or a negative cadence all become kMinCadenceMinutes, while 16 is kept.
    const std::int64_t cadence = in.cadenceMinutes < 16 ? kMinCadenceMinutes : in.cadenceMinutes;
    const std::int64_t grabs = std::clamp<std::int64_t>(in.maxGrabsPerRun, 1, 10);
    const double gb_run = clamp_number(in.maxGbPerRun, 1.0, 200.0);
    const double gb_day = clamp_number(in.maxGbPerDay, 1.0, 500.0);
    const std::string plan_text = compact(to_json(plan));
    const std::int64_t now = app.now();

    // Without an id a row is inserted and ?10 is created_at; with one the row is updated and ?10
    // is the id, and the update resets fail_streak. Positions 1 to 9 are bound the same way in
    // both cases.
    return app.with_db([&](Db& db) -> Result<std::int64_t> {
        Stmt st;
        if (!in.id) {
            st = TRY(db.prepare(
                "INSERT INTO briefs (name, prompt, plan_json, cadence_minutes, mode, "
                "max_grabs_per_run, max_gb_per_run, max_gb_per_day, enabled, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
            st.bind(10, now);
        } else {
            st = TRY(db.prepare(
                "UPDATE briefs SET name=?1, prompt=?2, plan_json=?3, cadence_minutes=?4, mode=?5, "
                "max_grabs_per_run=?6, max_gb_per_run=?7, max_gb_per_day=?8, enabled=?9, "
                "paused_reason = CASE WHEN ?9 = 1 THEN NULL ELSE paused_reason END, "
                "fail_streak = 0 WHERE id=?10"));
            st.bind(10, *in.id);
        }
        st.bind(1, name)
            .bind(2, in.prompt)
            .bind(3, plan_text)
            .bind(4, cadence)
            .bind(5, mode)
            .bind(6, grabs)
            .bind(7, gb_run)
            .bind(8, gb_day)
            .bind(9, in.enabled ? 1 : 0);
        TRY_STATUS(st.run());
        if (in.id) {
            log_activity(db, now, "agent", std::nullopt, fmt::format("Brief \"{}\" updated", name));
            return *in.id;
        }
        // Read right after the insert and before log_activity, since a later insert on this
        // connection would replace the last inserted row id.
        const std::int64_t id = db.last_insert_id();
        log_activity(db, now, "agent", std::nullopt,
                     fmt::format("Brief \"{}\" created ({} mode)", name, mode));
        return id;
    });
}

Status delete_brief(AppState& app, std::int64_t id) {
    return app.with_db([&](Db& db) -> Status {
        auto st = TRY(db.prepare("DELETE FROM briefs WHERE id = ?1"));
        st.bind(1, id);
        return st.run();
    });
}

// A disabled brief is never due. After kBackOffStreak failures in a row it waits kBackOffSeconds
// from its last run, and a negative gap from a clock moved back is not due. With a cadence of 60,
// a gap of 3599 s gives 59 whole minutes and is not due, while 3600 s gives 60 and is.
bool brief_due(const Brief& b, std::int64_t now) {
    if (!b.enabled) return false;
    const std::int64_t since = now - b.lastRunAt;
    if (b.failStreak >= kBackOffStreak && since < kBackOffSeconds) return false;
    const std::int64_t cadence = b.cadenceMinutes < 16 ? kMinCadenceMinutes : b.cadenceMinutes;
    // since >= cadence × 60, without overflowing on a huge cadence.
    return since >= 0 && since / 60 >= cadence;
}

OJson to_json(const BriefMemory& m) {
    return {{"key", m.key}, {"value", m.value}, {"ts", m.ts}};
}

// Newest first, ties broken by rowid, at most kBriefMemoriesKept rows; keys and values are cut
// with clean_text as they are read.
Result<std::vector<BriefMemory>> list_brief_memories(Db& db, std::int64_t brief_id) {
    auto st =
        TRY(db.prepare("SELECT key, value, ts FROM brief_memory WHERE brief_id = ?1 "
                       "ORDER BY ts DESC, rowid DESC LIMIT ?2"));
    st.bind(1, brief_id).bind(2, kBriefMemoriesKept);
    std::vector<BriefMemory> out;
    while (TRY(st.step()))
        out.push_back({clean_text(st.col_text(0), kMemoryKeyChars),
                       clean_text(st.col_text(1), kMemoryValueChars), st.col_int(2)});
    return out;
}

Status forget_brief_memory(AppState& app, std::int64_t brief_id, const std::string& key) {
    return app.with_db([&](Db& db) -> Status {
        auto st = TRY(db.prepare("DELETE FROM brief_memory WHERE brief_id = ?1 AND key = ?2"));
        st.bind(1, brief_id).bind(2, key);
        TRY_STATUS(st.run());
        // sqlite3_changes reports the rows removed by the last statement on this connection, so 0
        // means no such key existed.
        if (sqlite3_changes(db.raw()) == 0) return fail(AppError::other("memory not found"));
        return {};
    });
}

std::string brief_memory_text(Db& db, std::int64_t brief_id) {
    auto memories = list_brief_memories(db, brief_id);
    // A read error and an empty list give the same text, so a failing memory read does not stop
    // the run.
    if (!memories || memories->empty()) return "(none yet)";
    // The notes were written by earlier runs from what they read: outside text, and marked so.
    OJson list = OJson::array();
    for (const auto& m : *memories) list.push_back({{"key", m.key}, {"value", m.value}});
    return tool_message_content(list);
}

std::string brief_system_prompt(const Brief& b, const std::string& memory) {
    const char* mode_text =
        b.mode == "auto"
            ? "This brief is in AUTO mode: grab_release the best qualifying candidates directly, "
              "within budgets."
            : "This brief is in PROPOSE mode: use propose_release for anything worth having — the "
              "user approves from their inbox. grab_release is disabled.";
    return fmt::format(
        "{}\n\nYou are executing the standing brief \"{}\" on a schedule. The user is not "
        "present.\n\nBrief: {}\n\nCompiled plan (the app enforces these constraints on every "
        "grab/proposal — work within them):\n{}\n\n{}\n\nYour memory from previous runs:\n{}\n\n"
        "Process: search using the plan's queries (vary phrasing if needed), judge results against "
        "the brief's intent, act on qualifying NEW content (results marked alreadyHave:true are "
        "done — skip them), then conclude with a one-paragraph report of what you did and found. "
        "If nothing new: say so briefly.",
        base_prompt(), b.name, b.prompt, b.planJson, mode_text, memory);
}

Result<std::string> run_brief(AppState& app, const Brief& b) {
    const std::int64_t now = app.now();
    // Counts this brief's ledger rows from the last 86400 seconds; a failed prepare or step counts
    // as 0.
    const std::int64_t count = app.with_db([&](Db& db) -> std::int64_t {
        auto st = db.prepare("SELECT COUNT(*) FROM grab_ledger WHERE brief_id = ?1 AND ts > ?2");
        if (!st) return 0;
        st->bind(1, b.id).bind(2, now - 86400);
        auto row = st->step();
        return row && *row ? st->col_int(0) : 0;
    });
    const std::int64_t ceiling = grab_ceiling(b.maxGrabsPerRun);
    // At or over the ceiling the brief is disabled with a reason and the run fails, which
    // record_outcome then counts. E.g. 3 grabs per run gives a ceiling of 12, so a twelfth grab in
    // a day pauses it.
    if (count >= ceiling) {
        std::string reason =
            fmt::format("auto-paused: {} grabs in 24h (ceiling {})", count, ceiling);
        app.with_db([&](Db& db) {
            if (auto st =
                    db.prepare("UPDATE briefs SET enabled = 0, paused_reason = ?1 WHERE id = ?2"))
                (void)st->bind(1, reason).bind(2, b.id).run();
            log_activity(db, now, "error", std::nullopt,
                         fmt::format("[brief: {}] {}", b.name, reason));
        });
        return fail(AppError::other(reason));
    }

    // A grab that a stopped process left halfway is settled before the run judges "had".
    settle_ledger(app);
    // A stored plan that no longer parses falls back to a default HuntPlan instead of failing the
    // run.
    HuntPlan plan = parse_hunt_plan(b.planJson).value_or(HuntPlan{});
    const bool may_grab = b.mode == "auto";
    const std::string memory = app.with_db([&](Db& db) { return brief_memory_text(db, b.id); });

    std::vector<ChatMsg> messages = {ChatMsg::system(brief_system_prompt(b, memory)),
                                     ChatMsg::user("Run this brief now.")};
    RunContext ctx(RunKind::brief(b.name, b.id), may_grab, std::move(plan));
    // The same clamps as save_brief, so a row stored out of range is still bounded here.
    ctx.grab_budget = static_cast<std::uint32_t>(std::clamp<std::int64_t>(b.maxGrabsPerRun, 1, 10));
    ctx.gb_budget = clamp_number(b.maxGbPerRun, 1.0, 200.0);
    // The run's cancel token is a child of the app's shutdown with the brief deadline as timeout;
    // stopped_by_deadline later tells this timeout apart from a user stop.
    ctx.cancel = app.shutdown.child_with_timeout(app.module_state<AgentTimings>().brief_deadline);
    const std::string run_id = fmt::format("brief-{}-{}", b.id, now);
    auto ticket = app.module_state<RunRegistry>().enter({run_id, std::nullopt, "brief"}, ctx);
    auto outcome = run_agent(app, ctx, std::move(messages), run_id, /*store_in_chat=*/false);
    // A run the user stopped is no failure of the brief: it reports what it had done.
    if (!outcome && ctx.stop_asked->load() && !stopped_by_deadline(ctx)) {
        emit_stopped(app, ctx, run_id);
        const std::int64_t done_at = app.now();
        app.with_db([&](Db& db) {
            log_activity(db, done_at, "agent", std::nullopt,
                         fmt::format("[brief: {}] run stopped — {} grabbed, {} proposed", b.name,
                                     ctx.grabs, ctx.proposals));
        });
        return user_stop_text(ctx);
    }
    // A run stopped by its deadline after grabbing is reported with its grabs, which are in
    // qBittorrent: not as a failure.
    const bool stopped_after_grabs = !outcome && stopped_by_deadline(ctx) && ctx.grabs > 0;
    // A deadline stop without grabs becomes the deadline error, and any other error is passed on
    // unchanged.
    if (!outcome && !stopped_after_grabs) {
        if (stopped_by_deadline(ctx))
            return fail(AppError::other("brief run exceeded its 4-minute deadline"));
        return fail(std::move(outcome.error()));
    }
    const std::int64_t done_at = app.now();
    app.with_db([&](Db& db) {
        log_activity(db, done_at, "agent", std::nullopt,
                     fmt::format("[brief: {}] run {} — {} grabbed, {} proposed", b.name,
                                 stopped_after_grabs ? "stopped at the deadline" : "finished",
                                 ctx.grabs, ctx.proposals));
    });
    // The notification is sent only when something was grabbed and notifyOnGrab is set.
    if (ctx.grabs > 0 && app.config().notifyOnGrab)
        app.notify(fmt::format("Veltrin brief: {}", b.name),
                   fmt::format("{} release(s) grabbed", ctx.grabs));
    if (stopped_after_grabs) return "The run " + deadline_stop_text(ctx) + ".";
    return std::move(outcome->text);
}

// Runs due briefs one after another; now is taken once, so every brief is judged against the same
// time, while each outcome is recorded with the time it finished.
void brief_pass(AppState& app) {
    auto& state = app.module_state<BriefsState>();
    // exchange returns the earlier value, so a pass already running makes this call return at
    // once; Clear resets the flag on every return below.
    if (state.running.exchange(true)) return;
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
    } clear{state.running};

    if (!app.config().agentEnabled) return;
    auto briefs = app.with_db([](Db& db) { return list_briefs(db); });
    if (!briefs) {
        diag(fmt::format("brief pass: {}", briefs.error().message()));
        return;
    }
    const std::int64_t now = app.now();
    for (const auto& b : *briefs) {
        // Shutdown is checked between briefs; a brief already running ends through its own cancel
        // token.
        if (app.shutdown.cancelled()) return;
        if (!brief_due(b, now)) continue;
        auto outcome = run_brief(app, b);
        record_outcome(app, b, outcome, app.now(), /*scheduled=*/true);
    }
}

// The timings are copied once. The first pass waits brief_first_pass, later ones brief_interval,
// and the loop ends when sleep_for reports shutdown.
void brief_loop(AppState& app) {
    const AgentTimings timings = app.module_state<AgentTimings>();
    if (!sleep_for(timings.brief_first_pass, app.shutdown)) return;
    while (true) {
        brief_pass(app);
        if (!sleep_for(timings.brief_interval, app.shutdown)) return;
    }
}

// The lookup is synchronous, so an unknown id fails for the caller, while the run itself goes to a
// spawned task and this returns before it ends. The task captures app by reference, so app must
// outlive it.
Status brief_run_now(AppState& app, std::int64_t id) {
    auto found = TRY(app.with_db([&](Db& db) { return find_brief(db, id); }));
    if (!found) return fail(AppError::other("brief not found"));
    app.spawn([&app, b = std::move(*found)] {
        auto outcome = run_brief(app, b);
        record_outcome(app, b, outcome, app.now(), /*scheduled=*/false);
        // In Invoke mode the report text, or the error message with the failure flag set, goes
        // back through app.report.
        if (app.mode == RunMode::Invoke)
            app.report(outcome ? *outcome : outcome.error().message(), !outcome);
    });
    return {};
}

}  // namespace veltrin
