#pragma once
// Briefs: standing hunts written in plain language. The model compiles one into a HuntPlan; the
// brief then runs on its cadence as an agent run that grabs (mode "auto") or proposes, within its
// budgets. Briefs pause themselves when they grab too much and back off when they keep failing.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/tools.h"
#include "core/base/json.h"
#include "core/kernel/app.h"

namespace veltrin {

// The scheduled pass never overlaps itself.
struct BriefsState {
    std::atomic<bool> running{false};
};

inline constexpr std::int64_t kBackOffSeconds = 21'600;  // six hours
inline constexpr std::int64_t kBackOffStreak = 3;
inline constexpr std::int64_t kMinCadenceMinutes = 15;

// Keys in the order queries, include, exclude, resolutions, maxSizeGb, minSeeders, notes.
OJson to_json(const HuntPlan& p);
// Every key may be missing (empty or 0); a key of the wrong type fails with the reader's text.
Result<HuntPlan> hunt_plan_from_json(const Json& j);
Result<HuntPlan> parse_hunt_plan(std::string_view text);

// At most 6 queries (none blank, each cut to 80 characters); include and exclude terms reduced by
// match_text, empty ones dropped, at most 8 and 12; only the four known resolutions; maxSizeGb
// 0..500 (0 when negative or not finite); minSeeders 0..1000; notes cut to 500 characters.
HuntPlan sanitize_plan(HuntPlan plan);

// The system message of compilation.
const std::string& compile_prompt();
// From the first "{" to the last "}" after it; the whole text when there is no such pair.
std::string cut_json_object(std::string_view text);
// Asks the model for a plan: two attempts, a model failure ends at once.
Result<HuntPlan> compile_brief(AppState& app, const std::string& prompt);

// One row of `briefs` as the front end receives it.
struct Brief {
    std::int64_t id = 0;
    std::string name;
    std::string prompt;
    std::string planJson;
    std::int64_t cadenceMinutes = 60;
    std::string mode = "propose";
    std::int64_t maxGrabsPerRun = 3;
    double maxGbPerRun = 15;
    double maxGbPerDay = 30;
    bool enabled = true;
    std::int64_t createdAt = 0;
    std::int64_t lastRunAt = 0;
    std::optional<std::string> lastReport;
    std::int64_t failStreak = 0;
    std::optional<std::string> pausedReason;
};
OJson to_json(const Brief& b);

// Every brief, by name (case-insensitive).
Result<std::vector<Brief>> list_briefs(Db& db);

// What brief_save receives.
struct BriefInput {
    std::optional<std::int64_t> id;
    std::string name;
    std::string prompt;
    HuntPlan plan;
    std::int64_t cadenceMinutes = 60;
    std::string mode;
    std::int64_t maxGrabsPerRun = 3;
    double maxGbPerRun = 15;
    double maxGbPerDay = 30;
    bool enabled = true;
};
// Creates (no id) or replaces a brief; answers its id. Refuses "the plan needs at least one search
// query" and "the brief needs a name".
Result<std::int64_t> save_brief(AppState& app, const BriefInput& in);
Status delete_brief(AppState& app, std::int64_t id);

// Enabled, not backing off (three failures in a row and last run less than six hours ago), and
// its cadence (at least 15 minutes) passed since the last run.
bool brief_due(const Brief& b, std::int64_t now);

// One note a brief's runs keep for the next ones (the remember tool).
struct BriefMemory {
    std::string key;
    std::string value;
    std::int64_t ts = 0;
};
// {"key", "value", "ts"}
OJson to_json(const BriefMemory& m);
// The brief's kept notes, newest first, each read back within the remember tool's sizes.
Result<std::vector<BriefMemory>> list_brief_memories(Db& db, std::int64_t brief_id);
// Deletes one note; "memory not found" when the brief has none under that key.
Status forget_brief_memory(AppState& app, std::int64_t brief_id, const std::string& key);

// The kept notes, newest first, as the JSON list [{"key", "value"}] inside the untrusted-data
// block, like any other outside text; "(none yet)" when there are none.
std::string brief_memory_text(Db& db, std::int64_t brief_id);
// The system message of a brief run.
std::string brief_system_prompt(const Brief& b, const std::string& memory);

// One run of one brief: the 24-hour grab ceiling (auto-pause), then the agent run under its
// deadline; answers the run's report.
Result<std::string> run_brief(AppState& app, const Brief& b);

// One scheduled pass: the due briefs, one after another. Skipped while another pass runs.
void brief_pass(AppState& app);
// The first pass after AgentTimings::brief_first_pass, then one every brief_interval after the
// previous one ended, until shutdown.
void brief_loop(AppState& app);

// Starts one run of the brief in the background (AppState::spawn); "brief not found".
Status brief_run_now(AppState& app, std::int64_t id);

}  // namespace veltrin
