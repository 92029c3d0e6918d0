#include "core/agent/context.h"

#include <fmt/format.h>

namespace veltrin {

namespace {

// Ids and tool names are short words; a longer one is cut without a note (it names nothing).
constexpr std::size_t kToolFieldKept = 200;
// Room left for the note the system prompt gains when older messages are left out.
constexpr std::size_t kNoteRoom = 200;
// A text of the current turn shorter than this is never replaced by a note.
constexpr std::size_t kStubSize = 200;

// At most n bytes of the text, never splitting a UTF-8 character.
void cut_at_char(std::string& text, std::size_t n) {
    if (text.size() <= n) return;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
}

}  // namespace

std::string byte_size_text(std::size_t bytes) {
    if (bytes < 1000) return fmt::format("{} bytes", bytes);
    if (bytes >= 1'000'000) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
    std::string kb = fmt::format("{:.1f}", static_cast<double>(bytes) / 1e3);
    if (kb.ends_with(".0")) kb.resize(kb.size() - 2);
    return kb + " KB";
}

std::string cut_text(std::string prefix, std::size_t full_size, std::size_t cap,
                     std::string_view what) {
    if (full_size <= cap && prefix.size() <= cap) return prefix;
    cut_at_char(prefix, cap);
    return prefix + fmt::format("… [cut: {} was {}; kept the first {}]", what,
                                byte_size_text(full_size), byte_size_text(cap));
}

std::string keep_text(std::string text, std::size_t cap, std::string_view what) {
    const std::size_t size = text.size();
    return cut_text(std::move(text), size, cap, what);
}

ChatMsg keep_reply(ChatMsg reply) {
    if (reply.content) reply.content = keep_text(std::move(*reply.content), kReplyTextKept);
    if (!reply.tool_calls) return reply;
    auto& calls = *reply.tool_calls;
    if (calls.size() > kToolCallsKept) {
        std::string note =
            fmt::format("[cut: the reply asked for {} tool calls; kept the first {}]", calls.size(),
                        kToolCallsKept);
        calls.resize(kToolCallsKept);
        calls.shrink_to_fit();
        reply.content =
            reply.content && !reply.content->empty() ? *reply.content + "\n" + note : note;
    }
    for (auto& c : calls) {
        cut_at_char(c.id, kToolFieldKept);
        cut_at_char(c.type, kToolFieldKept);
        cut_at_char(c.function.name, kToolFieldKept);
        auto& args = c.function.arguments;
        if (args.size() > kToolArgumentsKept)
            args = compact(OJson{{"cut", fmt::format("the arguments were {}; the limit is {}",
                                                     byte_size_text(args.size()),
                                                     byte_size_text(kToolArgumentsKept))}});
    }
    return reply;
}

std::size_t message_bytes(const ChatMsg& m) {
    std::size_t n = 32 + m.role.size();
    if (m.content) n += m.content->size();
    if (m.tool_call_id) n += m.tool_call_id->size();
    if (m.tool_calls)
        for (const auto& c : *m.tool_calls)
            n += 64 + c.id.size() + c.type.size() + c.function.name.size() +
                 c.function.arguments.size();
    return n;
}

std::vector<ChatMsg> fit_context(const std::vector<ChatMsg>& messages, std::size_t cap) {
    std::size_t total = 0;
    for (const auto& m : messages) total += message_bytes(m);
    if (total <= cap || messages.size() < 2) return messages;

    // The current turn: from the last user message on (everything after the system prompt when
    // there is none).
    std::size_t turn = messages.size();
    while (turn > 1 && messages[turn - 1].role != "user") --turn;
    turn = turn > 1 ? turn - 1 : 1;

    // Older messages give way, oldest first, until the rest fits; a tool answer whose call was
    // left out goes with it.
    std::size_t first_kept = 1, dropped_bytes = 0;
    while (first_kept < turn && total + kNoteRoom > cap) {
        const std::size_t n = message_bytes(messages[first_kept]);
        total -= n;
        dropped_bytes += n;
        ++first_kept;
    }
    while (first_kept < turn && messages[first_kept].role == "tool") {
        const std::size_t n = message_bytes(messages[first_kept]);
        total -= n;
        dropped_bytes += n;
        ++first_kept;
    }

    std::vector<ChatMsg> out;
    out.reserve(1 + messages.size() - first_kept);
    out.push_back(messages.front());
    if (first_kept > 1) {
        std::string note = fmt::format(
            "\n\n[Earlier conversation cut: {} older messages ({}) were left out to keep this "
            "request within {}.]",
            first_kept - 1, byte_size_text(dropped_bytes), byte_size_text(cap));
        out.front().content = out.front().content.value_or("") + note;
        total += note.size();
    }
    out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(first_kept),
               messages.end());

    // Still too large: the current turn's older texts give way to notes, the last message stays.
    const std::size_t turn_start = 1 + (turn - first_kept) + 1;
    for (std::size_t i = turn_start; i + 1 < out.size() && total > cap; ++i) {
        auto& m = out[i];
        if (!m.content || m.content->size() <= kStubSize) continue;
        if (m.role != "assistant" && m.role != "tool") continue;
        const std::size_t before = m.content->size();
        m.content = fmt::format("[cut to fit the request: this {} was {}]",
                                m.role == "tool" ? "tool answer" : "text", byte_size_text(before));
        total -= before - m.content->size();
    }
    return out;
}

}  // namespace veltrin
