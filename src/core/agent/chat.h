#pragma once
// The assistant chat: conversations of messages; each message starts one chat run in the
// background, whose context is its own conversation. Kept in `conversations` and `chat_messages`.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/kernel/app.h"

namespace veltrin {

inline constexpr std::size_t kChatMessageChars = 4000;
inline constexpr int kChatContextRows = 16;
inline constexpr int kChatHistoryRows = 400;
inline constexpr std::size_t kConversationTitleChars = 120;
// A conversation's title, until its first message names it (its first 60 characters).
inline constexpr const char* kNewConversationTitle = "New conversation";
inline constexpr std::size_t kTitleFromMessageChars = 60;

// One chat run at a time.
struct ChatState {
    std::atomic<bool> running{false};
};

// The system message of chat runs: the base prompt and the chat's own part.
std::string chat_system_prompt();

// Stores the message in the conversation (none: the one updated last, made when there is none),
// starts its run (through AppState::spawn) and answers the run id "chat-{unix seconds}" at once.
// Refuses with "the agent is disabled in Settings", "the agent is still working on the previous
// message", "empty message" or "no such conversation".
Result<std::string> agent_send(AppState& app, const std::string& text,
                               std::optional<std::int64_t> conversation = std::nullopt);
// Replaces the conversation's last message of the user, and all that followed it, by `text`,
// and sends it. "there is no message to edit" when the user wrote nothing there yet.
Result<std::string> agent_edit_last(AppState& app, std::int64_t conversation,
                                    const std::string& text);
// Drops what followed the conversation's last message of the user and runs it again.
// "there is no message to answer again" when the user wrote nothing there yet.
Result<std::string> agent_regenerate(AppState& app, std::int64_t conversation);

struct ChatRow {
    std::int64_t id = 0;
    std::int64_t ts = 0;
    std::string role;
    std::optional<std::string> content;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_payload;
    std::int64_t conversation = 0;
    std::optional<std::string> cards;  // JSON text of a search step's releases
};
// {"id", "ts", "role", "content", "toolName", "toolPayload", "conversationId", "cards"}; cards is
// the array of releases of a search step, else null.
OJson to_json(const ChatRow& r);

// The newest 400 rows of the conversation (none: the one updated last), oldest first.
Result<std::vector<ChatRow>> agent_history(AppState& app,
                                           std::optional<std::int64_t> conversation = std::nullopt);
// Empties the conversation (none: the one updated last); the conversation stays.
Status agent_clear(AppState& app, std::optional<std::int64_t> conversation = std::nullopt);

struct Conversation {
    std::int64_t id = 0;
    std::string title;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t messages = 0;
};
// {"id", "title", "createdAt", "updatedAt", "messageCount"}
OJson to_json(const Conversation& c);

// Newest first (by the last change). With a query: only those whose title or a message contains
// it (case-insensitive for ASCII letters).
Result<std::vector<Conversation>> list_conversations(AppState& app, const std::string& query = {});
Result<Conversation> new_conversation(AppState& app);
// "a conversation needs a title", "no such conversation".
Status rename_conversation(AppState& app, std::int64_t id, const std::string& title);
// Deletes it and its messages. "no such conversation"; "stop the run in this conversation first"
// while a run answers in it.
Status delete_conversation(AppState& app, std::int64_t id);

}  // namespace veltrin
