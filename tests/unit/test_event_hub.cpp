// The event queues of `veltrin serve`: what each stream is given, in what pieces, and what a stream
// that is not read costs.
#include <gtest/gtest.h>

#include "platform/headless/event_hub.h"

using veltrin::platform::EventHub;

namespace {

// Everything queued for s, taken in pieces of at most max bytes.
std::string drain(EventHub& hub, const std::shared_ptr<EventHub::Stream>& s, std::size_t max) {
    // Stops at nullopt, which means the stream has ended, or at an empty piece, which means
    // nothing is queued right now.
    std::string all;
    while (auto piece = hub.take(s, max)) {
        // Every piece must respect max, even when that splits a frame.
        EXPECT_LE(piece->size(), max);
        if (piece->empty()) break;
        all += *piece;
    }
    return all;
}

std::string frame(const std::string& name, const std::string& payload) {
    // Builds the text expected on the wire: a Server-Sent Events data line holding name and
    // payload, ended by a blank line.
    return "data: {\"name\":\"" + name + "\",\"payload\":" + payload + "}\n\n";
}

}  // namespace

TEST(EventHub, GivesEveryStreamEachEventInOrderAndInPieces) {
    EventHub hub;
    auto a = hub.open(), b = hub.open();
    hub.emit("one", R"({"n":1})");
    // As the expected text shows, a newline in a name becomes a space and an empty payload becomes
    // null. Draining a in 7-byte pieces still rebuilds the same text as one large piece for b.
    hub.emit("two\nlines", "");
    std::string expected = frame("one", R"({"n":1})") + frame("two lines", "null");
    EXPECT_EQ(drain(hub, a, 7), expected);
    EXPECT_EQ(drain(hub, b, 4096), expected);
    // Once drained, an open stream gives an empty string, not nullopt.
    EXPECT_EQ(hub.take(a, 10), std::optional<std::string>(""));
}

TEST(EventHub, ALaterStateReplacesOnlyTheUnsentOneOfItsKey) {
    EventHub hub;
    auto s = hub.open();
    hub.emit_latest("search-progress", "a", R"({"step":1})");
    // Part of the first frame is sent: it is no longer replaced.
    auto first = hub.take(s, 5);
    ASSERT_TRUE(first);
    // Step 2 finds no unsent "a" frame, so it is queued. Step 3 then replaces it in place, keeping
    // it ahead of key "b". Plain emit calls are never merged.
    hub.emit_latest("search-progress", "a", R"({"step":2})");
    hub.emit_latest("search-progress", "b", R"({"other":1})");
    hub.emit_latest("search-progress", "a", R"({"step":3})");
    hub.emit("plain", R"({"n":1})");
    hub.emit("plain", R"({"n":2})");
    EXPECT_EQ(*first + drain(hub, s, 4096), frame("search-progress", R"({"step":1})") +
                                                frame("search-progress", R"({"step":3})") +
                                                frame("search-progress", R"({"other":1})") +
                                                frame("plain", R"({"n":1})") +
                                                frame("plain", R"({"n":2})"));
}

TEST(EventHub, AStreamThatFallsBehindIsToldAndEndedWhileOthersGoOn) {
    // Each frame here is 333 bytes, so five of them go past the 1000 given to this hub for the
    // slow stream that is never read.
    EventHub hub(1000);
    auto slow = hub.open(), quick = hub.open();
    std::string pad(300, 'x');
    for (int i = 0; i < 5; ++i) {
        hub.emit("e", "\"" + pad + "\"");
        EXPECT_EQ(drain(hub, quick, 4096), frame("e", "\"" + pad + "\""));
    }
    // The slow one's queue was given up, not kept.
    EXPECT_LT(hub.queued(slow), 100u);
    // The slow stream gets kDroppedFrame once and then nullopt, so a reader learns why the stream
    // ended.
    EXPECT_EQ(hub.take(slow, 4096), std::optional<std::string>(EventHub::kDroppedFrame));
    EXPECT_EQ(hub.take(slow, 4096), std::nullopt);
    hub.emit("after", "1");
    EXPECT_EQ(drain(hub, quick, 4096), frame("after", "1"));
}

TEST(EventHub, LimitsTheStreamsAndEndsThemWhenClosed) {
    EventHub hub;
    std::vector<std::shared_ptr<EventHub::Stream>> open;
    // Fills every slot; the next open gives nullptr until release frees one.
    for (std::size_t i = 0; i < EventHub::kMaxStreams; ++i) {
        open.push_back(hub.open());
        ASSERT_TRUE(open.back());
    }
    EXPECT_EQ(hub.open(), nullptr);
    hub.release(open.back());
    open.pop_back();
    EXPECT_NE(hub.open(), nullptr);
    // close ends the streams that are still open and refuses new ones.
    hub.close();
    EXPECT_EQ(hub.take(open.front(), 100), std::nullopt);
    EXPECT_EQ(hub.open(), nullptr);
}
