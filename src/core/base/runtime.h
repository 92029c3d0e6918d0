#pragma once
// Task pool, cancellation with deadlines and the injectable clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace veltrin {

using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// A cancellation flag shared by copies, with an optional deadline. HTTP transfers check it while
// they run, so cancelling (or passing the deadline) stops the work in flight.
class CancelToken {
  public:
    CancelToken() : state_(std::make_shared<State>()) {}

    static CancelToken with_timeout(Millis timeout) {
        CancelToken t;
        t.state_->deadline = SteadyClock::now() + timeout;
        return t;
    }
    // A child shares the parent's cancellation and has the earlier of the two deadlines.
    CancelToken child_with_timeout(Millis timeout) const;

    void cancel() const { state_->cancelled.store(true); }
    bool cancelled() const;  // cancelled, or past the deadline (own or parent's)
    bool expired() const;    // past the deadline
    std::optional<SteadyClock::time_point> deadline() const;
    // Time left before the deadline (nullopt: none).
    std::optional<Millis> remaining() const;

  private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::optional<SteadyClock::time_point> deadline;
        std::shared_ptr<State> parent;
    };
    std::shared_ptr<State> state_;
};

// Wall clock in whole seconds since 1970 (0 before), injectable for tests.
struct Clock {
    std::function<std::int64_t()> now_unix = [] {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
        return s < 0 ? std::int64_t{0} : static_cast<std::int64_t>(s);
    };
};

// A reader-writer lock that is set up when made. MinGW's thread library sets a std::shared_mutex up
// on its first lock, racily: of several threads taking that first lock at once, some are refused
// without a word and go on unlocked. Locking once here, before another thread can see the object,
// leaves no first lock to race for.
class SharedMutex : public std::shared_mutex {
  public:
    SharedMutex() {
        lock();
        unlock();
    }
};

// A pool of worker threads that grows when every worker is busy, so a task never waits behind
// long-running ones (searches, agent runs). Once the pool has had nothing to do for `idle_for`,
// idle workers past the core end. Workers only ever wait for work without a time limit: a
// janitor thread of its own (started once the pool grows past its core) decides when they end,
// and new work cancels what it decided.
class TaskPool {
  public:
    explicit TaskPool(std::size_t core_threads = 4, std::size_t max_threads = 512,
                      Millis idle_for = Millis(30'000));
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // False when the pool is shutting down: the task was not taken and will never run.
    bool post(std::function<void()> task);

    // A task refused by a pool that is shutting down leaves its future without a value
    // (std::future_error, broken promise).
    template <typename F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto p = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = p->get_future();
        post([p] { (*p)(); });
        return fut;
    }

    // Stops accepting work and joins the workers after the queued tasks ran.
    void shutdown();

    // Workers waiting for a task, and workers in all (for diagnostics and tests).
    std::size_t idle_workers();
    std::size_t live_workers();

  private:
    void worker_loop();
    void janitor_loop();
    std::mutex mu_;
    std::condition_variable cv_;          // workers: a task, the end of some, or shutdown
    std::condition_variable janitor_cv_;  // the janitor: shutdown
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;   // running workers
    std::vector<std::thread> finished_;  // workers that ended, to be joined
    std::thread janitor_;
    std::size_t core_, max_, idle_ = 0, live_ = 0, retiring_ = 0;
    Millis idle_for_;
    SteadyClock::time_point last_work_ = SteadyClock::now();
    bool stopping_ = false;
};

// Lets the allocator keep freed memory for reuse instead of handing every large block back to the
// system at once. A search allocates and frees a few megabytes each time, and fresh pages are slow
// to fault in (markedly so in virtual machines): without this, first-touch page faults cost more
// than the ranking itself. Called once at start.
void tune_allocator();

// While one of these lives, memory freed at the top of a heap goes back to the system at once
// instead of being kept for reuse, and the last one to go hands back the free blocks inside the
// heaps as well: for work that allocates far more than usual (a request with a large body), so
// that its peak does not stay with the process. Threads' heaps are only given back this way.
class GiveBackMemory {
  public:
    GiveBackMemory();
    ~GiveBackMemory();
    GiveBackMemory(const GiveBackMemory&) = delete;
    GiveBackMemory& operator=(const GiveBackMemory&) = delete;
};

// Sleeps until the duration passed or the token was cancelled; false when cancelled.
bool sleep_for(Millis d, const CancelToken& token);

}  // namespace veltrin
