#pragma once
// Server-sent events for `veltrin serve`: every open stream has its own queue of frames, bounded
// in bytes. Frames are shared between the streams, a state frame (emit_latest) replaces the one of
// the same name and key that a stream has not taken yet, and a stream that falls further behind
// than its cap is told so and ended: the page reconnects and reads the current state.
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/kernel/services.h"

namespace veltrin::platform {

class EventHub : public EventSink {
  public:
    static constexpr std::size_t kMaxStreams = 16;
    static constexpr std::size_t kMaxQueuedBytes = 16u << 20;
    // The last frame of a stream that fell behind.
    static constexpr const char* kDroppedFrame =
        "data: {\"name\":\"events-dropped\",\"payload\":null}\n\n";

    struct Frame {
        std::shared_ptr<const std::string> text;
        std::string key;  // name and key of a state frame; empty otherwise
    };
    struct Stream {
        std::deque<Frame> frames;
        std::size_t front_taken = 0;  // bytes of the first frame already sent
        std::size_t queued = 0;       // bytes not yet sent
        bool dropped = false;
        bool finished = false;
    };

    explicit EventHub(std::size_t max_queued_bytes = kMaxQueuedBytes)
        : max_queued_(max_queued_bytes) {}

    void emit(const std::string& name, const std::string& payload_json) override;
    void emit_latest(const std::string& name, const std::string& key,
                     const std::string& payload_json) override;

    // Called (from any thread) after every event.
    void on_event(std::function<void()> wake);

    // A new stream, or nullptr when the hub is closed or kMaxStreams are open.
    std::shared_ptr<Stream> open();
    void release(const std::shared_ptr<Stream>& s);
    // Up to max bytes of what is queued for s ("" when nothing); nullopt once the stream is over.
    std::optional<std::string> take(const std::shared_ptr<Stream>& s, std::size_t max);
    void close();

    // For tests: bytes queued for s.
    std::size_t queued(const std::shared_ptr<Stream>& s);

  private:
    void push(const std::string& name, const std::string* key, const std::string& payload_json);

    std::size_t max_queued_;
    std::mutex mu_;
    std::list<std::shared_ptr<Stream>> streams_;
    std::function<void()> wake_;
    bool closed_ = false;
};

}  // namespace veltrin::platform
