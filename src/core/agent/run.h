#pragma once
// The agent run loop: a bounded, tool-using conversation with the model, reported step by step
// as "agent-step" events.
#include <cstdint>
#include <string>
#include <vector>

#include "core/agent/llm.h"
#include "core/agent/tools.h"
#include "core/kernel/app.h"

namespace veltrin {

inline constexpr int kStepLimit = 12;
inline constexpr const char* kStepEvent = "agent-step";

// How long the agent's work may take. The defaults are the program's; tests shorten them.
struct AgentTimings {
    Millis model_request{kModelRequestLimit};  // one model turn
    Millis chat_deadline{300'000};
    Millis brief_deadline{240'000};
    Millis medic_deadline{180'000};
    Millis brief_first_pass{45'000};  // from start to the first scheduled brief pass
    Millis brief_interval{60'000};    // between the end of one pass and the next
};

struct RunOutcome {
    std::string text;
    std::uint32_t grabs = 0;
    std::uint32_t proposals = 0;
};

// The text every run's system message begins with.
const std::string& base_prompt();

// The one-line summary of a tool step ("Grabbed {}", "⚠ {}", ...).
std::string step_summary(const std::string& tool, const Json& args, const OJson& answer);

// A tool's answer as the model receives it: marked as untrusted data.
std::string tool_message_content(const OJson& answer);

// Emits one "agent-step" event {"runId", "kind", "payload"}.
void emit_step(AppState& app, const std::string& run_id, const char* kind, OJson payload);

// Runs the conversation until the model answers in text or 12 model calls were made. Stops, with
// an error and no further events, when ctx.cancel is cancelled or past its deadline; the request
// in flight is aborted. The caller sets ctx.cancel's deadline and reports failures.
Result<RunOutcome> run_agent(AppState& app, RunContext& ctx, std::vector<ChatMsg> messages,
                             const std::string& run_id, bool store_in_chat);

// The error text of a run stopped by its token: its deadline passed, or the program is ending.
bool stopped_by_deadline(const RunContext& ctx);

// What a run stopped by its deadline had sent to qBittorrent, for its report: "stopped at the
// deadline — {n} grabbed: {title}; {title}". A grab on its way when the deadline passed is
// finished and counted (see GrabRequest::cancel), so this always matches qBittorrent.
std::string deadline_stop_text(const RunContext& ctx);

}  // namespace veltrin
