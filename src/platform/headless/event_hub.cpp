/*
 * Fans every emitted event out to each open server-sent-event stream as one preformatted "data:"
 * frame, shared by pointer and guarded by one mutex. push formats the frame, appends it to each
 * stream's deque or replaces a matching state frame, and drops any stream whose unsent bytes pass
 * the cap. take drains bytes and may split a frame across calls; release removes a stream. The
 * wake callback runs outside the lock after every push, so the server can resume streams that had
 * nothing to send.
 */
#include "platform/headless/event_hub.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>

#include "core/base/json.h"

namespace veltrin::platform {

void EventHub::emit(const std::string& name, const std::string& payload_json) {
    push(name, nullptr, payload_json);
}

void EventHub::emit_latest(const std::string& name, const std::string& key,
                           const std::string& payload_json) {
    push(name, &key, payload_json);
}

void EventHub::push(const std::string& name, const std::string* key,
                    const std::string& payload_json) {
    std::string clean_name = name;
    std::replace_if(
        clean_name.begin(), clean_name.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    // One unnamed message per event, so that a page can take every name from one handler.
    auto text = std::make_shared<const std::string>(
        fmt::format("data: {{\"name\":{},\"payload\":{}}}\n\n", compact(OJson(clean_name)),
                    payload_json.empty() ? "null" : payload_json));
    // The replacement tag is the name and key joined by a newline; a plain emit leaves it empty,
    // so it never matches a state frame.
    std::string tag = key ? name + '\n' + *key : std::string();
    std::function<void()> wake;
    bool freed_much = false;
    {
        std::lock_guard lk(mu_);
        for (auto& s : streams_) {
            if (s->dropped) continue;
            bool replaced = false;
            if (key) {
                // The first frame may be partly sent already: only the ones behind it are
                // replaced.
                for (std::size_t i = s->front_taken > 0 ? 1 : 0; i < s->frames.size(); ++i) {
                    Frame& f = s->frames[i];
                    if (f.key != tag) continue;
                    // The byte count swaps the old frame's size for the new one's, and the frame
                    // keeps its place in the queue.
                    s->queued = s->queued - f.text->size() + text->size();
                    f.text = text;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                s->frames.push_back({text, tag});
                s->queued += text->size();
            }
            // Example: with the default 16 MiB cap, a stream already holding exactly 16 MiB unsent
            // that gets one more frame is cleared and marked dropped; its count then holds only
            // the size of the closing notice.
            if (s->queued > max_queued_) {
                freed_much = true;
                s->frames.clear();
                s->front_taken = 0;
                s->dropped = true;
                s->queued = std::string_view(kDroppedFrame).size();
            }
        }
        wake = wake_;
    }
#ifdef __GLIBC__
    // malloc_trim exists only in glibc; it runs at most once per push, and only when some stream
    // was cleared.
    if (freed_much) malloc_trim(0);
#else
    (void)freed_much;
#endif
    // Called after the lock is released, so the callback may call back into the hub without
    // blocking on mu_.
    if (wake) wake();
}

void EventHub::on_event(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
}

std::shared_ptr<EventHub::Stream> EventHub::open() {
    std::lock_guard lk(mu_);
    if (closed_ || streams_.size() >= kMaxStreams) return nullptr;
    auto s = std::make_shared<Stream>();
    streams_.push_back(s);
    return s;
}

void EventHub::release(const std::shared_ptr<Stream>& s) {
    {
        std::lock_guard lk(mu_);
        s->frames.clear();
        s->queued = 0;
        streams_.remove(s);
    }
    // Streams close seldom, and what a page received (large search states) goes back to the
    // system with it.
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::optional<std::string> EventHub::take(const std::shared_ptr<Stream>& s, std::size_t max) {
    std::lock_guard lk(mu_);
    if (closed_ || s->finished) return std::nullopt;
    // A dropped stream yields the notice once; finished then makes every later call return
    // nullopt.
    if (s->dropped) {
        // Told once; the stream ends on the next call.
        s->finished = true;
        s->queued = 0;
        return std::string(kDroppedFrame);
    }
    std::string out;
    // Example: with max 10 and one 25-byte frame, three calls return 10, 10 and 5 bytes,
    // front_taken going 10, 20, then 0 as the frame is popped.
    while (!s->frames.empty() && out.size() < max) {
        const std::string& text = *s->frames.front().text;
        std::size_t n = std::min(max - out.size(), text.size() - s->front_taken);
        out.append(text, s->front_taken, n);
        s->front_taken += n;
        s->queued -= n;
        if (s->front_taken == text.size()) {
            s->frames.pop_front();
            s->front_taken = 0;
        }
    }
    return out;
}

void EventHub::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
}

std::size_t EventHub::queued(const std::shared_ptr<Stream>& s) {
    std::lock_guard lk(mu_);
    return s->queued;
}

}  // namespace veltrin::platform
