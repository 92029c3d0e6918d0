#include "core/agent/chat.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/agent/context.h"
#include "core/agent/run.h"
#include "core/base/text.h"
#include "core/downloads/grab.h"

namespace veltrin {

namespace {

// Clears the busy flag when the attempt ends, whichever way.
struct BusyGuard {
    std::atomic<bool>* flag;
    ~BusyGuard() {
        if (flag) flag->store(false);
    }
    void release() { flag = nullptr; }
};

// A stored text of chat_messages cut to `cap` bytes, with a note when it was longer; nothing for
// NULL. Only the part kept is read, so an old row of many megabytes costs no more than a short one.
std::optional<std::string> read_clipped(Db& db, const char* column, std::int64_t id,
                                        std::size_t cap) {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db.raw(), "main", "chat_messages", column, id, 0, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(std::max(sqlite3_blob_bytes(blob), 0));
    std::string prefix(std::min(size, cap + 4), '\0');
    const bool read =
        prefix.empty() ||
        sqlite3_blob_read(blob, prefix.data(), static_cast<int>(prefix.size()), 0) == SQLITE_OK;
    sqlite3_blob_close(blob);
    if (!read) return std::nullopt;
    return cut_text(std::move(prefix), size, cap, "the message");
}

void chat_run(AppState& app, std::vector<ChatMsg> messages, const std::string& run_id) {
    BusyGuard busy{&app.module_state<ChatState>().running};
    RunContext ctx(RunKind::chat(), /*may_grab=*/true);
    ctx.cancel = app.shutdown.child_with_timeout(app.module_state<AgentTimings>().chat_deadline);
    auto outcome = run_agent(app, ctx, std::move(messages), run_id, /*store_in_chat=*/true);
    if (outcome) {
        if (app.mode == RunMode::Invoke) app.report(outcome->text, false);
        return;
    }
    // Grabs made before the deadline are in qBittorrent: the message names them.
    std::string message = !stopped_by_deadline(ctx) ? outcome.error().message()
                          : ctx.grabs > 0           ? "the run " + deadline_stop_text(ctx)
                                                    : "the run exceeded its 5-minute deadline";
    emit_step(app, run_id, "error", {{"message", message}});
    const std::int64_t now = app.now();
    app.with_db([&](Db& db) {
        if (auto st = db.prepare(
                "INSERT INTO chat_messages (ts, role, content) VALUES (?1, 'assistant', ?2)")) {
            st->bind(1, now).bind(2, "⚠ " + message);
            (void)st->run();
        }
    });
    if (app.mode == RunMode::Invoke) app.report("⚠ " + message, true);
}

}  // namespace

std::string chat_system_prompt() {
    return base_prompt() +
           "\n\nThis is the interactive chat. The user talks to you directly. You may grab when "
           "the user clearly asked for a specific thing; otherwise show options or propose. To "
           "follow a show, use estimate_follow and tell the user to confirm — you cannot follow "
           "directly.";
}

Result<std::string> agent_send(AppState& app, const std::string& text) {
    if (!app.config().agentEnabled)
        return fail(AppError::other("the agent is disabled in Settings"));
    auto& state = app.module_state<ChatState>();
    if (state.running.exchange(true))
        return fail(AppError::other("the agent is still working on the previous message"));
    BusyGuard busy{&state.running};
    settle_ledger(app);

    std::string message = truncate_chars(std::string(trim(text)), kChatMessageChars);
    if (message.empty()) return fail(AppError::other("empty message"));

    const std::int64_t now = app.now();
    auto context = app.with_db([&](Db& db) -> Result<std::vector<ChatMsg>> {
        auto ins = TRY(
            db.prepare("INSERT INTO chat_messages (ts, role, content) VALUES (?1, 'user', ?2)"));
        ins.bind(1, now).bind(2, message);
        TRY_STATUS(ins.run());
        // typeof() reads the column's type without its text: the text itself is read clipped.
        auto st = TRY(
            db.prepare("SELECT id, role FROM chat_messages WHERE role IN ('user','assistant') AND "
                       "typeof(content) = 'text' ORDER BY id DESC LIMIT ?1"));
        st.bind(1, kChatContextRows);
        std::vector<ChatMsg> rows;
        while (TRY(st.step())) {
            std::string role = st.col_text(1) == "user" ? "user" : "assistant";
            auto content = read_clipped(db, "content", st.col_int(0), kHistoryTextKept);
            rows.push_back(ChatMsg{role, content.value_or(""), {}, {}});
        }
        return std::vector<ChatMsg>(rows.rbegin(), rows.rend());
    });
    if (!context) return fail(std::move(context.error()));

    std::vector<ChatMsg> messages;
    messages.reserve(context->size() + 1);
    messages.push_back(ChatMsg::system(chat_system_prompt()));
    for (auto& m : *context) messages.push_back(std::move(m));

    std::string run_id = fmt::format("chat-{}", now);
    busy.release();  // the run clears the flag when it ends
    app.spawn([&app, messages = std::move(messages), run_id]() mutable {
        chat_run(app, std::move(messages), run_id);
    });
    return run_id;
}

OJson to_json(const ChatRow& r) {
    return {{"id", r.id},
            {"ts", r.ts},
            {"role", r.role},
            {"content", or_null(r.content)},
            {"toolName", or_null(r.tool_name)},
            {"toolPayload", or_null(r.tool_payload)}};
}

Result<std::vector<ChatRow>> agent_history(AppState& app) {
    return app.with_db([&](Db& db) -> Result<std::vector<ChatRow>> {
        // The newest rows, so that a long conversation still shows its latest messages.
        // Contents and payloads are read clipped (an old row may hold megabytes).
        auto st = TRY(db.prepare(
            "SELECT id, ts, role, typeof(content) = 'null', tool_name, "
            "typeof(tool_payload) = 'null' FROM chat_messages ORDER BY id DESC LIMIT ?1"));
        st.bind(1, kChatHistoryRows);
        std::vector<ChatRow> rows;
        while (TRY(st.step())) {
            const std::int64_t id = st.col_int(0);
            ChatRow row{id,           st.col_int(1),      st.col_text(2),
                        std::nullopt, st.col_opt_text(4), std::nullopt};
            if (st.col_int(3) == 0) row.content = read_clipped(db, "content", id, kHistoryTextKept);
            if (st.col_int(5) == 0)
                row.tool_payload = read_clipped(db, "tool_payload", id, kHistoryTextKept);
            rows.push_back(std::move(row));
        }
        std::reverse(rows.begin(), rows.end());
        return rows;
    });
}

Status agent_clear(AppState& app) {
    return app.with_db([&](Db& db) { return db.exec("DELETE FROM chat_messages"); });
}

}  // namespace veltrin
