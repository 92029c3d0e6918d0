#pragma once
// The assistant chat: each message starts one chat run in the background; the conversation is
// kept in chat_messages.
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

// One chat run at a time.
struct ChatState {
    std::atomic<bool> running{false};
};

// The system message of chat runs: the base prompt and the chat's own part.
std::string chat_system_prompt();

// Stores the message, starts its run (through AppState::spawn) and answers the run id
// "chat-{unix seconds}" at once. Refuses with "the agent is disabled in Settings", "the agent is
// still working on the previous message" or "empty message".
Result<std::string> agent_send(AppState& app, const std::string& text);

struct ChatRow {
    std::int64_t id = 0;
    std::int64_t ts = 0;
    std::string role;
    std::optional<std::string> content;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_payload;
};
// {"id", "ts", "role", "content", "toolName", "toolPayload"}
OJson to_json(const ChatRow& r);

// The newest 400 rows, oldest first.
Result<std::vector<ChatRow>> agent_history(AppState& app);
Status agent_clear(AppState& app);

}  // namespace veltrin
