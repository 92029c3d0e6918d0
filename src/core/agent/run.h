#pragma once
// The agent run loop: a bounded, tool-using conversation with the model, reported step by step
// as "agent-step" events.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

// A run going now, as agent_running lists it.
struct ActiveRun {
    std::string run_id;
    std::optional<std::int64_t> conversation;
    std::string kind;  // "chat", "brief" or "medic"
};

// The runs going now, so that one can be stopped from outside.
class RunRegistry {
  public:
    // Lists the run until the ticket goes.
    class Ticket {
      public:
        Ticket(RunRegistry& r, std::uint64_t serial) : reg_(&r), serial_(serial) {}
        Ticket(Ticket&& o) noexcept : reg_(std::exchange(o.reg_, nullptr)), serial_(o.serial_) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (reg_) reg_->leave(serial_);
        }

      private:
        RunRegistry* reg_;
        std::uint64_t serial_;
    };
    [[nodiscard]] Ticket enter(ActiveRun run, const RunContext& ctx);
    // Marks the run as stopped by the user and cancels its token (the model request and the tool
    // in flight end with it). False when no such run is going. Run ids name the second a run
    // began: a run ending as another of the same id begins is stopped with it.
    bool stop(const std::string& run_id);
    std::vector<ActiveRun> list() const;
    bool running_in(std::int64_t conversation) const;

  private:
    struct Entry {
        std::uint64_t serial;
        ActiveRun run;
        CancelToken cancel;
        std::shared_ptr<std::atomic<bool>> stop_asked;
    };
    void leave(std::uint64_t serial);
    mutable std::mutex mu_;
    std::vector<Entry> runs_;
    std::uint64_t next_ = 0;
};

// The text every run's system message begins with.
const std::string& base_prompt();

// The one-line summary of a tool step ("Grabbed {}", "⚠ {}", ...).
std::string step_summary(const std::string& tool, const Json& args, const OJson& answer);

// A tool's answer as the model receives it: marked as untrusted data.
std::string tool_message_content(const OJson& answer);

// Emits one "agent-step" event {"runId", "kind", "payload"}; a chat run's events also carry
// "conversationId".
void emit_step(AppState& app, const std::string& run_id, const char* kind, OJson payload);
void emit_step(AppState& app, const RunContext& ctx, const std::string& run_id, const char* kind,
               OJson payload);

// The payload of an "error" step: {"message"} and, when the failure concerns the model's
// endpoint, "service": "llm".
OJson error_payload(const AppError& e);

// The text and the "stopped" step of a run the user stopped: what it had said, and the grabs it
// had already sent to qBittorrent.
std::string user_stop_text(const RunContext& ctx);
void emit_stopped(AppState& app, const RunContext& ctx, const std::string& run_id);

// Stores a row of the chat in ctx's conversation, which is then the one changed last.
void store_chat_row(AppState& app, const RunContext& ctx, const char* role,
                    const std::string& content);

// How often streamed text is passed on to the page at most.
inline constexpr Millis kDeltaInterval{50};

// Runs the conversation until the model answers in text or 12 model calls were made. The model's
// text streams to the page as "delta" steps (at most one per kDeltaInterval). Stops, with an
// error and no further events, when ctx.cancel is cancelled or past its deadline; the request in
// flight is aborted. The caller sets ctx.cancel's deadline and reports failures. Rows stored in
// the chat go to ctx.conversation.
Result<RunOutcome> run_agent(AppState& app, RunContext& ctx, std::vector<ChatMsg> messages,
                             const std::string& run_id, bool store_in_chat);

// The error text of a run stopped by its token: its deadline passed, or the program is ending.
bool stopped_by_deadline(const RunContext& ctx);

// What a run stopped by its deadline had sent to qBittorrent, for its report: "stopped at the
// deadline — {n} grabbed: {title}; {title}". A grab on its way when the deadline passed is
// finished and counted (see GrabRequest::cancel), so this always matches qBittorrent.
std::string deadline_stop_text(const RunContext& ctx);

}  // namespace veltrin
