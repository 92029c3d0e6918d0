#pragma once
// The agent's tools: the list offered to the model, the per-run state every call goes through,
// and the guards that keep an unattended run within its budgets. A refusal is an answer to the
// model ({"error": text}), never a failure of the run.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/kernel/app.h"

namespace veltrin {

// The compiled plan of a brief: the constraints its grabs and proposals must meet. Terms are
// stored already reduced by match_text.
struct HuntPlan {
    std::vector<std::string> queries;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::vector<std::string> resolutions;  // empty: any
    double maxSizeGb = 0;                  // 0: no cap
    std::int64_t minSeeders = 0;           // 0: none
    std::string notes;
};

// What a run belongs to.
struct RunKind {
    enum class Tag { Chat, Brief, Medic };
    Tag tag = Tag::Chat;
    std::string brief_name;
    std::int64_t brief_id = 0;

    static RunKind chat() { return {}; }
    static RunKind brief(std::string name, std::int64_t id) {
        return {Tag::Brief, std::move(name), id};
    }
    static RunKind medic() { return {Tag::Medic, {}, 0}; }
    bool is_brief() const { return tag == Tag::Brief; }
    // "chat", "brief: {name}" or "medic", as activity lines show it.
    std::string label() const;
};

// One search result the model may refer to by its id.
struct ResultEntry {
    std::string title;       // cleaned, at most 140 characters
    std::string full_title;  // the release name as the indexer gave it
    std::string content_key;
    std::optional<std::string> indexer;
    std::optional<std::string> resolution, source, codec;
    std::optional<std::string> magnet_url, download_url, info_hash;
    std::optional<std::int32_t> seeders;
    std::int64_t size = 0;
    bool season_pack = false;
};

inline constexpr std::uint32_t kProposalCap = 6;

// What a brief remembers between runs: each entry cleaned to these sizes, and only the newest
// entries kept (remember drops the oldest beyond them). All of them reach the next runs' prompts.
inline constexpr std::size_t kMemoryKeyChars = 60;
inline constexpr std::size_t kMemoryValueChars = 300;
inline constexpr int kBriefMemoriesKept = 40;

// The refusal of a release whose size is not known (see size_known) where a GB cap applies: its
// cost cannot be counted.
inline constexpr const char* kUnknownSizeRefusal = "size unknown — refusing under a GB budget";

// The state of one run: budgets, counters and the result table. Lives exactly as long as the run.
struct RunContext {
    RunContext(RunKind kind, bool may_grab, std::optional<HuntPlan> plan = std::nullopt)
        : plan(std::move(plan)), kind(std::move(kind)), may_grab(may_grab) {}

    std::vector<std::string> grabbed_titles;
    std::optional<HuntPlan> plan;
    RunKind kind;
    std::unordered_map<std::string, ResultEntry> results;
    std::unordered_set<std::string> seen_calls;
    double gb_used = 0;
    double gb_budget = 15.0;  // infinity: no cap of its own
    std::uint32_t next_result = 0;
    std::uint32_t searches = 0;
    std::uint32_t grabs = 0;
    std::uint32_t proposals = 0;
    std::uint32_t tool_calls = 0;
    std::uint32_t search_budget = 8;
    std::uint32_t grab_budget = 3;
    std::uint32_t tool_budget = 12;
    bool may_grab = true;
    // The run's cancellation: outside work a tool starts stops with the run.
    CancelToken cancel;
    // Set when the user stopped the run, as opposed to its deadline or the program's end.
    std::shared_ptr<std::atomic<bool>> stop_asked = std::make_shared<std::atomic<bool>>(false);
    // The text the model has said in this run so far, streamed or whole.
    std::string said;
    // The chat conversation the run answers in; none for briefs and the medic.
    std::optional<std::int64_t> conversation;

    // Whether a GB cap bounds what this run grabs or proposes: its own budget, a brief's daily
    // budget or the plan's size cap.
    bool gb_capped() const;
};

// Control characters (C0, DEL, C1) become spaces, whitespace runs collapse to one space with none
// at either end, then the first n characters remain.
std::string clean_text(std::string_view text, std::size_t n);

// Letters and digits (any script) and whitespace kept, everything else dropped (so "The.Expanse"
// becomes "theexpanse"), lower-cased, whitespace collapsed as clean_text does.
std::string match_text(std::string_view text);

// Nothing when the release meets the plan, else the reason. Under a size cap, a size that is not
// known is refused (kUnknownSizeRefusal).
std::optional<std::string> check_plan(const HuntPlan& plan, std::string_view title,
                                      std::int64_t size, std::optional<std::int32_t> seeders);

// The "tools" value offered to the model; grab_release only when the run may grab, remember only
// in brief runs.
OJson tool_list(const RunKind& kind, bool may_grab);

// Runs one tool call through the guards. Never fails: refusals and outside failures are
// {"error": text}.
OJson run_tool(AppState& app, RunContext& ctx, const std::string& name, const Json& args);

}  // namespace veltrin
