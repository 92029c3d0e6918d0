/*
 * Runs the interactive chat with the agent and keeps its conversations. Sending, editing or
 * regenerating takes the ChatState busy flag, settles the ledger and changes the conversation's
 * rows inside one transaction. start_run then reads the newest rows back clipped, puts the chat
 * system prompt before them and hands them to a background task; that task runs the agent and
 * stores the answer, the stop or the failure. The busy flag allows one chat run at a time.
 * BusyGuard clears it on any early return until start_run hands the duty to chat_run's own guard.
 * A call without an id uses the most recently updated conversation; history, search, rename and
 * delete read and write the conversations and chat_messages tables.
 */
#include "core/agent/chat.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/agent/context.h"
#include "core/agent/run.h"
#include "core/agent/tools.h"
#include "core/base/text.h"
#include "core/downloads/grab.h"

namespace veltrin {

namespace {

// A search step's cards larger than this are not shown again from the history.
constexpr std::int64_t kCardsKept = 256 * 1024;

// Text matched as it is inside a LIKE pattern with ESCAPE '\'.
std::string like_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The two LIKE wildcards and the escape character each get a backslash in front, so
        // "50%_x" becomes "50\%\_x" and matches only that literal text.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Clears the busy flag when the attempt ends, whichever way.
struct BusyGuard {
    // Null once the guard has been released or moved from; the destructor then leaves the flag
    // alone.
    std::atomic<bool>* flag;
    explicit BusyGuard(std::atomic<bool>* f) : flag(f) {}
    // The moved-from guard gives up its pointer, so the flag is cleared once only; begin_send
    // returns the guard by value inside a Result and depends on this.
    BusyGuard(BusyGuard&& o) noexcept : flag(std::exchange(o.flag, nullptr)) {}
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    BusyGuard& operator=(BusyGuard&&) = delete;
    ~BusyGuard() {
        if (flag) flag->store(false);
    }
    // Used after another guard takes over clearing the flag, as start_run does before spawning
    // chat_run.
    void release() { flag = nullptr; }
};

// A stored text of chat_messages cut to `cap` bytes, with a note when it was longer; nothing for
// NULL. Only the part kept is read, so an old row of many megabytes costs no more than a short one.
std::optional<std::string> read_clipped(Db& db, const char* column, std::int64_t id,
                                        std::size_t cap) {
    sqlite3_blob* blob = nullptr;
    // Opening fails for a missing row and for a value that is neither text nor blob, NULL
    // included, so those cases give nothing.
    if (sqlite3_blob_open(db.raw(), "main", "chat_messages", column, id, 0, &blob) != SQLITE_OK) {
        // On a failed open SQLite leaves the handle null, and closing a null handle does nothing.
        sqlite3_blob_close(blob);
        return std::nullopt;
    }
    // For example, a 10 MB row with a cap of 8000 reads only 8004 bytes: the cap plus four.
    const auto size = static_cast<std::size_t>(std::max(sqlite3_blob_bytes(blob), 0));
    std::string prefix(std::min(size, cap + 4), '\0');
    // An empty value needs no read and counts as read.
    const bool read =
        prefix.empty() ||
        sqlite3_blob_read(blob, prefix.data(), static_cast<int>(prefix.size()), 0) == SQLITE_OK;
    sqlite3_blob_close(blob);
    if (!read) return std::nullopt;
    // cut_text receives the full stored size as well, so it can tell that the value was longer
    // than what was read.
    return cut_text(std::move(prefix), size, cap, "the message");
}

// The conversation a call names, else the one changed last; one is made when there is none and
// `make` says so. Nothing when there is none to use.
Result<std::optional<std::int64_t>> resolve_conversation(Db& db, std::optional<std::int64_t> id,
                                                         bool make, std::int64_t now) {
    // A named id must exist, even when make is true; an unknown id is an error and is never
    // created.
    if (id) {
        auto st = TRY(db.prepare("SELECT 1 FROM conversations WHERE id = ?1"));
        st.bind(1, *id);
        if (!TRY(st.step())) return fail(AppError::other("no such conversation"));
        return id;
    }
    // Ties on updated_at go to the higher id, so the choice is deterministic.
    auto st = TRY(db.prepare("SELECT id FROM conversations ORDER BY updated_at DESC, id DESC LIMIT 1"));
    if (TRY(st.step())) return std::optional<std::int64_t>(st.col_int(0));
    // An empty optional inside a success means "no conversation". It is not an error.
    if (!make) return std::optional<std::int64_t>();
    auto ins = TRY(db.prepare(
        "INSERT INTO conversations (title, created_at, updated_at) VALUES (?1, ?2, ?2)"));
    // The placeholder title lets store_user_message replace it with the first message later.
    ins.bind(1, kNewConversationTitle).bind(2, now);
    TRY_STATUS(ins.run());
    return std::optional<std::int64_t>(db.last_insert_id());
}

// The id of the conversation's last message of the user, if any.
Result<std::optional<std::int64_t>> last_user_row(Db& db, std::int64_t conversation) {
    auto st = TRY(db.prepare("SELECT MAX(id) FROM chat_messages WHERE conversation_id = ?1 AND "
                             "role = 'user'"));
    st.bind(1, conversation);
    // MAX over no rows still returns one row holding NULL, which col_opt_int reads as nothing.
    if (!TRY(st.step())) return std::optional<std::int64_t>();
    return st.col_opt_int(0);
}

void chat_run(AppState& app, std::vector<ChatMsg> messages, const std::string& run_id,
              RunContext& ctx) {
    // Takes over the flag set in begin_send, so it clears at the end of each of the three outcomes
    // below.
    BusyGuard busy{&app.module_state<ChatState>().running};
    auto outcome = run_agent(app, ctx, std::move(messages), run_id, /*store_in_chat=*/true);
    if (outcome) {
        // In Invoke mode the result also goes to app.report; the second argument is true only on
        // the failure path.
        if (app.mode == RunMode::Invoke) app.report(outcome->text, false);
        return;
    }
    // A stop caused by the deadline is handled as a failure below; only a user's stop is stored as
    // a stop.
    if (ctx.stop_asked->load() && !stopped_by_deadline(ctx)) {
        // What it had said stays, with the grabs already in qBittorrent.
        emit_stopped(app, ctx, run_id);
        std::string text = user_stop_text(ctx);
        store_chat_row(app, ctx, "assistant", text);
        if (app.mode == RunMode::Invoke) app.report(text, false);
        return;
    }
    // Grabs made before the deadline are in qBittorrent: the message names them.
    OJson payload = error_payload(outcome.error());
    // There are three texts: the error's own message; at the deadline with grabs, a text naming
    // them; at the deadline without grabs, a fixed notice.
    std::string message = !stopped_by_deadline(ctx) ? outcome.error().message()
                          : ctx.grabs > 0           ? "the run " + deadline_stop_text(ctx)
                                                    : "the run exceeded its 5-minute deadline";
    payload["message"] = message;
    emit_step(app, ctx, run_id, "error", std::move(payload));
    // Text the model had streamed before it failed is kept above the failure.
    store_chat_row(app, ctx, "assistant",
                   ctx.said.empty() ? "⚠ " + message : ctx.said + "\n\n⚠ " + message);
    if (app.mode == RunMode::Invoke) app.report("⚠ " + message, true);
}

// Reads the conversation's context (up to and including its last rows) and starts its run. The
// busy flag is already set; the run clears it.
Result<std::string> start_run(AppState& app, BusyGuard& busy, std::int64_t conversation,
                              std::int64_t now) {
    // Takes the kChatContextRows newest user and assistant rows whose content is text. NULL
    // contents are left out. The rows arrive newest first and are reversed into time order.
    auto context = app.with_db([&](Db& db) -> Result<std::vector<ChatMsg>> {
        // typeof() reads the column's type without its text: the text itself is read clipped.
        auto st = TRY(db.prepare(
            "SELECT id, role FROM chat_messages WHERE conversation_id = ?2 AND role IN "
            "('user','assistant') AND typeof(content) = 'text' ORDER BY id DESC LIMIT ?1"));
        st.bind(1, kChatContextRows).bind(2, conversation);
        std::vector<ChatMsg> rows;
        while (TRY(st.step())) {
            // Any role read back that is not "user" is passed to the model as "assistant".
            std::string role = st.col_text(1) == "user" ? "user" : "assistant";
            auto content = read_clipped(db, "content", st.col_int(0), kHistoryTextKept);
            // A clipped read that fails gives an empty message, and the row keeps its place in the
            // context.
            rows.push_back(ChatMsg{role, content.value_or(""), {}, {}});
        }
        return std::vector<ChatMsg>(rows.rbegin(), rows.rend());
    });
    if (!context) return fail(std::move(context.error()));

    std::vector<ChatMsg> messages;
    messages.reserve(context->size() + 1);
    messages.push_back(ChatMsg::system(chat_system_prompt()));
    for (auto& m : *context) messages.push_back(std::move(m));

    // The id is "chat-" followed by the time: a run started at time 42 is "chat-42".
    std::string run_id = fmt::format("chat-{}", now);
    // Listed from now on, so that it can be stopped before it has begun.
    auto ctx = std::make_shared<RunContext>(RunKind::chat(), /*may_grab=*/true);
    // The cancel token ends the run either at shutdown or when chat_deadline has passed.
    ctx->cancel = app.shutdown.child_with_timeout(app.module_state<AgentTimings>().chat_deadline);
    ctx->conversation = conversation;
    // The run is registered before it is spawned, so a stop request or delete_conversation's
    // running_in already sees it.
    auto ticket = std::make_shared<RunRegistry::Ticket>(
        app.module_state<RunRegistry>().enter({run_id, conversation, "chat"}, *ctx));
    // Nothing after this can fail, so the flag's clearing passes to chat_run's guard; any earlier
    // return still clears it here.
    busy.release();  // the run clears the flag when it ends
    app.spawn([&app, messages = std::move(messages), run_id, ctx, ticket]() mutable {
        chat_run(app, std::move(messages), run_id, *ctx);
        // The ticket is dropped inside the task itself, so the registry lists the run for exactly
        // as long as chat_run is running.
        ticket.reset();  // unlisted as the run ends, not when the task is let go
    });
    return run_id;
}

// Takes the busy flag for a new run after the common refusals.
Result<BusyGuard> begin_send(AppState& app) {
    if (!app.config().agentEnabled)
        return fail(AppError::other("the agent is disabled in Settings"));
    auto& state = app.module_state<ChatState>();
    // exchange sets the flag and returns its old value; true means another run already holds it.
    if (state.running.exchange(true))
        return fail(AppError::other("the agent is still working on the previous message"));
    return BusyGuard{&state.running};
}

// Stores the user's message in the conversation; the conversation's first message names it.
Status store_user_message(Db& db, std::int64_t conversation, const std::string& message,
                          std::int64_t now) {
    return in_transaction(db, [&]() -> Status {
        // The title changes only while it is still the placeholder and the conversation has no
        // user message yet, so a rename or a later message never overwrites it.
        auto title = TRY(db.prepare(
            "UPDATE conversations SET title = ?1 WHERE id = ?2 AND title = ?3 AND NOT EXISTS "
            "(SELECT 1 FROM chat_messages WHERE conversation_id = ?2 AND role = 'user')"));
        title.bind(1, clean_text(message, kTitleFromMessageChars))
            .bind(2, conversation)
            .bind(3, kNewConversationTitle);
        TRY_STATUS(title.run());
        auto ins = TRY(db.prepare("INSERT INTO chat_messages (ts, role, content, conversation_id) "
                                  "VALUES (?1, 'user', ?2, ?3)"));
        ins.bind(1, now).bind(2, message).bind(3, conversation);
        TRY_STATUS(ins.run());
        // Bumping updated_at makes this conversation the default for later calls that name none.
        auto up = TRY(db.prepare("UPDATE conversations SET updated_at = ?1 WHERE id = ?2"));
        up.bind(1, now).bind(2, conversation);
        return up.run();
    });
}

Result<std::string> checked_message(const std::string& text) {
    // The text is trimmed first, so a whitespace-only message is refused as empty; longer text is
    // cut to kChatMessageChars characters.
    std::string message = truncate_chars(std::string(trim(text)), kChatMessageChars);
    if (message.empty()) return fail(AppError::other("empty message"));
    return message;
}

}  // namespace

std::string chat_system_prompt() {
    return base_prompt() +
           "\n\nThis is the interactive chat. The user talks to you directly. You may grab when "
           "the user clearly asked for a specific thing; otherwise show options or propose. To "
           "follow a show, use estimate_follow and tell the user to confirm — you cannot follow "
           "directly.";
}

Result<std::string> agent_send(AppState& app, const std::string& text,
                               std::optional<std::int64_t> conversation) {
    // The flag is taken first, so a refusal in any later step releases it through the guard.
    BusyGuard busy = TRY(begin_send(app));
    settle_ledger(app);
    std::string message = TRY(checked_message(text));
    const std::int64_t now = app.now();
    auto id = TRY(app.with_db([&](Db& db) -> Result<std::int64_t> {
        // make is true here: a send with no conversation yet creates one.
        auto c = TRY(resolve_conversation(db, conversation, /*make=*/true, now));
        TRY_STATUS(store_user_message(db, *c, message, now));
        return *c;
    }));
    return start_run(app, busy, id, now);
}

Result<std::string> agent_edit_last(AppState& app, std::int64_t conversation,
                                    const std::string& text) {
    BusyGuard busy = TRY(begin_send(app));
    settle_ledger(app);
    std::string message = TRY(checked_message(text));
    const std::int64_t now = app.now();
    TRY_STATUS(app.with_db([&](Db& db) -> Status {
        // Only checks that the conversation exists; make is false, so none is created.
        TRY(resolve_conversation(db, conversation, false, now));
        return in_transaction(db, [&]() -> Status {
            auto last = TRY(last_user_row(db, conversation));
            if (!last) return fail(AppError::other("there is no message to edit"));
            // Removes the last user message together with everything after it. The new text is
            // then stored as a fresh row with a new id and time.
            auto del = TRY(db.prepare(
                "DELETE FROM chat_messages WHERE conversation_id = ?1 AND id >= ?2"));
            del.bind(1, conversation).bind(2, *last);
            TRY_STATUS(del.run());
            return store_user_message(db, conversation, message, now);
        });
    }));
    return start_run(app, busy, conversation, now);
}

Result<std::string> agent_regenerate(AppState& app, std::int64_t conversation) {
    BusyGuard busy = TRY(begin_send(app));
    settle_ledger(app);
    const std::int64_t now = app.now();
    TRY_STATUS(app.with_db([&](Db& db) -> Status {
        TRY(resolve_conversation(db, conversation, false, now));
        return in_transaction(db, [&]() -> Status {
            auto last = TRY(last_user_row(db, conversation));
            if (!last) return fail(AppError::other("there is no message to answer again"));
            // Uses ">" rather than ">=", so the question stays and only the answers and tool rows
            // after it go; start_run then reads the same last question again.
            auto del = TRY(
                db.prepare("DELETE FROM chat_messages WHERE conversation_id = ?1 AND id > ?2"));
            del.bind(1, conversation).bind(2, *last);
            return del.run();
        });
    }));
    return start_run(app, busy, conversation, now);
}

OJson to_json(const ChatRow& r) {
    // Cards stay null unless the stored text parses as a JSON array.
    OJson cards = nullptr;
    if (r.cards)
        if (auto parsed = parse_json<OJson>(*r.cards); parsed && parsed->is_array())
            cards = std::move(*parsed);
    return {{"id", r.id},
            {"ts", r.ts},
            {"role", r.role},
            {"content", or_null(r.content)},
            {"toolName", or_null(r.tool_name)},
            {"toolPayload", or_null(r.tool_payload)},
            {"conversationId", r.conversation},
            {"cards", std::move(cards)}};
}

Result<std::vector<ChatRow>> agent_history(AppState& app,
                                           std::optional<std::int64_t> conversation) {
    return app.with_db([&](Db& db) -> Result<std::vector<ChatRow>> {
        // With no conversation at all, the history is an empty list, not an error.
        auto id = TRY(resolve_conversation(db, conversation, /*make=*/false, 0));
        std::vector<ChatRow> rows;
        if (!id) return rows;
        // The newest rows, so that a long conversation still shows its latest messages.
        // Contents and payloads are read clipped (an old row may hold megabytes).
        auto st = TRY(db.prepare(
            "SELECT id, ts, role, typeof(content) = 'null', tool_name, "
            "typeof(tool_payload) = 'null', length(tool_cards) FROM chat_messages "
            "WHERE conversation_id = ?2 ORDER BY id DESC LIMIT ?1"));
        st.bind(1, kChatHistoryRows).bind(2, *id);
        while (TRY(st.step())) {
            const std::int64_t row_id = st.col_int(0);
            // Content and tool payload start empty and are filled below only when they are not
            // NULL.
            ChatRow row{row_id,       st.col_int(1),      st.col_text(2), std::nullopt,
                        st.col_opt_text(4), std::nullopt, *id,           std::nullopt};
            // Column 3 is 1 when the content is NULL, so 0 means there is text to read.
            if (st.col_int(3) == 0)
                row.content = read_clipped(db, "content", row_id, kHistoryTextKept);
            if (st.col_int(5) == 0)
                row.tool_payload = read_clipped(db, "tool_payload", row_id, kHistoryTextKept);
            // Cards are whole JSON or nothing: a clipped array would not read.
            if (auto len = st.col_opt_int(6); len && *len <= kCardsKept)
                row.cards = read_clipped(db, "tool_cards", row_id, kCardsKept);
            rows.push_back(std::move(row));
        }
        // Rows are read newest first and then reversed, so the list runs oldest to newest.
        std::reverse(rows.begin(), rows.end());
        return rows;
    });
}

Status agent_clear(AppState& app, std::optional<std::int64_t> conversation) {
    return app.with_db([&](Db& db) -> Status {
        auto id = TRY(resolve_conversation(db, conversation, /*make=*/false, 0));
        // No conversation means nothing to clear, and that counts as success; otherwise the
        // messages are deleted but the conversation row stays.
        if (!id) return {};
        auto st = TRY(db.prepare("DELETE FROM chat_messages WHERE conversation_id = ?1"));
        st.bind(1, *id);
        return st.run();
    });
}

OJson to_json(const Conversation& c) {
    return {{"id", c.id},
            {"title", c.title},
            {"createdAt", c.created_at},
            {"updatedAt", c.updated_at},
            {"messageCount", c.messages}};
}

Result<std::vector<Conversation>> list_conversations(AppState& app, const std::string& query) {
    const std::string q = std::string(trim(query));
    return app.with_db([&](Db& db) -> Result<std::vector<Conversation>> {
        auto st = TRY(db.prepare(
            "SELECT c.id, c.title, c.created_at, c.updated_at, "
            "(SELECT COUNT(*) FROM chat_messages m WHERE m.conversation_id = c.id) "
            "FROM conversations c WHERE ?1 = '' OR c.title LIKE ?2 ESCAPE '\\' OR EXISTS "
            "(SELECT 1 FROM chat_messages m WHERE m.conversation_id = c.id AND m.role IN "
            "('user','assistant') AND m.content LIKE ?2 ESCAPE '\\') "
            "ORDER BY c.updated_at DESC, c.id DESC"));
        // For example, the query "100%" becomes the pattern "%100\%%".
        st.bind(1, q).bind(2, "%" + like_escaped(q) + "%");
        std::vector<Conversation> out;
        while (TRY(st.step()))
            out.push_back({st.col_int(0), st.col_text(1), st.col_int(2), st.col_int(3),
                           st.col_int(4)});
        return out;
    });
}

Result<Conversation> new_conversation(AppState& app) {
    const std::int64_t now = app.now();
    return app.with_db([&](Db& db) -> Result<Conversation> {
        auto ins = TRY(db.prepare(
            "INSERT INTO conversations (title, created_at, updated_at) VALUES (?1, ?2, ?2)"));
        ins.bind(1, kNewConversationTitle).bind(2, now);
        TRY_STATUS(ins.run());
        // A fresh conversation has no messages, so its count is 0 without a query.
        return Conversation{db.last_insert_id(), kNewConversationTitle, now, now, 0};
    });
}

Status rename_conversation(AppState& app, std::int64_t id, const std::string& title) {
    std::string t = clean_text(title, kConversationTitleChars);
    // A title that is empty after cleaning is refused before the database is touched.
    if (t.empty()) return fail(AppError::other("a conversation needs a title"));
    return app.with_db([&](Db& db) -> Status {
        auto st = TRY(db.prepare("UPDATE conversations SET title = ?1 WHERE id = ?2"));
        st.bind(1, t).bind(2, id);
        TRY_STATUS(st.run());
        // No changed row means the id names no conversation.
        if (db.changes() == 0) return fail(AppError::other("no such conversation"));
        return {};
    });
}

Status delete_conversation(AppState& app, std::int64_t id) {
    // Refused while the registry lists a run in this conversation, so a running chat never writes
    // into a deleted one.
    if (app.module_state<RunRegistry>().running_in(id))
        return fail(AppError::other("stop the run in this conversation first"));
    return app.with_db([&](Db& db) -> Status {
        return in_transaction(db, [&]() -> Status {
            auto del = TRY(db.prepare("DELETE FROM conversations WHERE id = ?1"));
            del.bind(1, id);
            TRY_STATUS(del.run());
            // An unknown id fails before any message is deleted.
            if (db.changes() == 0) return fail(AppError::other("no such conversation"));
            auto rows = TRY(db.prepare("DELETE FROM chat_messages WHERE conversation_id = ?1"));
            rows.bind(1, id);
            return rows.run();
        });
    });
}

}  // namespace veltrin
