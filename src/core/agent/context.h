#pragma once
// How much of the model's words a run keeps, stores and sends back. A reply is data of unknown
// size: what is kept of it is cut to fixed sizes with a note saying so, and every request to the
// model fits one byte budget, older conversation giving way first.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/llm.h"

namespace veltrin {

// Sizes are decimal: 1 KB = 1,000 bytes, 1 MB = 10^6 bytes.
inline constexpr std::size_t kReplyTextKept = 32'000;     // a reply's content
inline constexpr std::size_t kToolArgumentsKept = 4'000;  // one tool call's arguments text
inline constexpr std::size_t kToolCallsKept = 32;         // tool calls of one reply
inline constexpr std::size_t kContextBytes = 500'000;     // the messages of one request
// What a stored history entry gives back of its content or payload: a reply kept whole with its
// cut note reads back as it was stored.
inline constexpr std::size_t kHistoryTextKept = kReplyTextKept + 1'000;

// "30.0 MB", "32 KB", "512 bytes": one decimal, none when it is ".0" below a megabyte.
std::string byte_size_text(std::size_t bytes);

// The text when it fits in `cap` bytes; else its first bytes up to a whole UTF-8 character,
// followed by "… [cut: {what} was {size}; kept the first {cap}]".
std::string keep_text(std::string text, std::size_t cap, std::string_view what = "the reply");
// The same for a text of which only a prefix was read: `full_size` is the size of the whole.
std::string cut_text(std::string prefix, std::size_t full_size, std::size_t cap,
                     std::string_view what);

// A reply as the run keeps it: the content cut to kReplyTextKept, at most kToolCallsKept tool
// calls (a note in the content says how many were dropped), and each call's arguments no longer
// than kToolArgumentsKept. Arguments over the cap are replaced by a JSON object whose one key,
// "cut", says what happened, so the kept call stays well-formed for the model's server and the
// tool sees no argument.
ChatMsg keep_reply(ChatMsg reply);

// The bytes a message takes in a request (its texts plus a little for the JSON around them).
std::size_t message_bytes(const ChatMsg& m);

// The messages to send, within `cap` bytes: the first message (the system prompt) and the current
// turn (from the last user message on) are kept; older messages are left out, oldest first, and
// the system prompt gains a note saying how many. When the current turn alone is still too large,
// its older assistant texts and tool answers (never the last message) give way to short notes,
// oldest first.
std::vector<ChatMsg> fit_context(const std::vector<ChatMsg>& messages,
                                 std::size_t cap = kContextBytes);

}  // namespace veltrin
