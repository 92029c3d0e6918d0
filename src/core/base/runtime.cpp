/*
 * Cancellation tokens, a thread pool that grows and shrinks, a cancellable sleep and glibc heap
 * tuning. A CancelToken shares a chain of states with its parents: a flag set anywhere on the
 * chain, or a passed deadline on it, cancels it. TaskPool starts workers up to its maximum when
 * queued tasks outnumber idle ones. A janitor thread retires workers above the core count after
 * idle_for without work and joins them; mu_ guards all pool state. GiveBackMemory lowers the trim
 * threshold while any instance lives.
 */
#include "core/base/runtime.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veltrin {

CancelToken CancelToken::child_with_timeout(Millis timeout) const {
    CancelToken t;
    // The child links to this token's state, so cancelling this token also cancels the child, but
    // not the reverse.
    t.state_->parent = state_;
    auto d = SteadyClock::now() + timeout;
    auto pd = deadline();
    // The earlier of now plus timeout and the parent's deadline: a parent with 2 s left and a
    // timeout of 5 s gives 2 s.
    t.state_->deadline = pd && *pd < d ? *pd : d;
    return t;
}

bool CancelToken::expired() const {
    auto d = deadline();
    return d && SteadyClock::now() >= *d;
}

bool CancelToken::cancelled() const {
    for (auto s = state_; s; s = s->parent)
        if (s->cancelled.load()) return true;
    // A passed deadline counts as cancelled even when no flag was set.
    return expired();
}

std::optional<SteadyClock::time_point> CancelToken::deadline() const {
    std::optional<SteadyClock::time_point> best;
    for (auto s = state_; s; s = s->parent)
        if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
    return best;
}

std::optional<Millis> CancelToken::remaining() const {
    auto d = deadline();
    if (!d) return std::nullopt;
    auto left = std::chrono::duration_cast<Millis>(*d - SteadyClock::now());
    // Clamped to zero once the deadline has passed; nullopt means no deadline anywhere on the
    // chain.
    return left.count() < 0 ? Millis{0} : left;
}

// core is raised to at least 1 and max to at least core.
TaskPool::TaskPool(std::size_t core_threads, std::size_t max_threads, Millis idle_for)
    : core_(core_threads ? core_threads : 1),
      max_(max_threads < core_ ? core_ : max_threads),
      idle_for_(idle_for) {}

TaskPool::~TaskPool() {
    shutdown();
}

bool TaskPool::post(std::function<void()> task) {
    std::unique_lock lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    last_work_ = SteadyClock::now();
    retiring_ = 0;  // work again: no worker ends now
    // A worker counts as idle until it took a task, so several posts in a row before a woken one
    // runs may all count on it: each queued task needs an idle worker of its own.
    if (queue_.size() > idle_ && live_ < max_) {
        ++live_;
        threads_.emplace_back([this] { worker_loop(); });
        // The janitor starts the first time the pool goes above core and runs until shutdown.
        if (live_ > core_ && !janitor_.joinable()) janitor_ = std::thread([this] { janitor_loop(); });
    } else {
        // Otherwise an idle worker is woken; when none is idle and the pool is full, the task
        // waits in the queue.
        cv_.notify_one();
    }
    return true;
}

void TaskPool::worker_loop() {
    std::unique_lock lk(mu_);
    for (;;) {
        // A worker sleeps only while there is no task, no stop and no retirement asked; idle_
        // counts it during the wait.
        while (queue_.empty() && !stopping_ && retiring_ == 0) {
            ++idle_;
            cv_.wait(lk);
            --idle_;
        }
        // Tasks come before stopping and retiring, so after shutdown starts, the workers still run
        // every task already queued.
        if (!queue_.empty()) {
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            task();
            lk.lock();
            last_work_ = SteadyClock::now();
            continue;
        }
        if (stopping_) break;
        // Asked to end: the handle goes to the janitor, which joins it.
        --retiring_;
        const auto me = std::this_thread::get_id();
        for (auto it = threads_.begin(); it != threads_.end(); ++it)
            if (it->get_id() == me) {
                // A thread cannot join itself, so it hands its own std::thread to finished_ for
                // the janitor to join.
                finished_.push_back(std::move(*it));
                threads_.erase(it);
                break;
            }
        break;
    }
    --live_;
}

void TaskPool::janitor_loop() {
    // Checks every quarter of idle_for, but no more often than every 10 ms.
    const Millis tick = std::max(Millis(10), idle_for_ / 4);
    std::unique_lock lk(mu_);
    while (!stopping_) {
        janitor_cv_.wait_for(lk, tick);
        if (stopping_) break;
        if (!finished_.empty()) {
            // Joined with the lock released: a retiring thread still needs mu_ to decrement live_,
            // and holding it here would deadlock.
            auto done = std::exchange(finished_, {});
            lk.unlock();
            for (auto& t : done) t.join();
            lk.lock();
            continue;
        }
        if (queue_.empty() && retiring_ == 0 && live_ > core_ && idle_ > 0 &&
            SteadyClock::now() - last_work_ >= idle_for_) {
            // Retires only idle workers above core; with 6 live, core 2 and 3 idle, 3 are asked,
            // and the first 3 woken with no work leave.
            retiring_ = std::min(idle_, live_ - core_);
            cv_.notify_all();
        }
    }
}

std::size_t TaskPool::idle_workers() {
    std::lock_guard lk(mu_);
    return idle_;
}

std::size_t TaskPool::live_workers() {
    std::lock_guard lk(mu_);
    return live_;
}

void TaskPool::shutdown() {
    std::vector<std::thread> threads;
    std::thread janitor;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        // Handles are taken under the lock and joined outside it, since the workers need mu_ to
        // finish.
        threads.swap(threads_);
        for (auto& t : finished_) threads.push_back(std::move(t));
        finished_.clear();
        janitor.swap(janitor_);
    }
    cv_.notify_all();
    janitor_cv_.notify_all();
    // The janitor goes first, so no handle moves after this point; then the workers, which empty
    // the queue before they end.
    if (janitor.joinable()) janitor.join();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

bool sleep_for(Millis d, const CancelToken& token) {
    auto end = SteadyClock::now() + d;
    while (SteadyClock::now() < end) {
        if (token.cancelled()) return false;
        // Sleeps in steps of at most 50 ms and checks the token between them, so a cancel is seen
        // within about 50 ms.
        auto step = std::min<Millis>(Millis{50},
                                     std::chrono::duration_cast<Millis>(end - SteadyClock::now()));
        if (step.count() > 0) std::this_thread::sleep_for(step);
    }
    // Also false when the cancel came during the last step; a zero duration returns at once with
    // the token's state.
    return !token.cancelled();
}

namespace {
constexpr int kKeptFreeHeap = 64 << 20;
std::mutex g_give_back_mu;
int g_give_back = 0;
}  // namespace

void tune_allocator() {
#if defined(__GLIBC__)
    // Blocks up to 32 MiB come from the heap, and up to 64 MiB of free heap is kept.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
#endif
}

GiveBackMemory::GiveBackMemory() {
#if defined(__GLIBC__)
    std::lock_guard lk(g_give_back_mu);
    // Counted, so only the first live instance lowers the threshold to 1 MiB, and nested or
    // concurrent instances share that setting.
    if (g_give_back++ == 0) mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
}

GiveBackMemory::~GiveBackMemory() {
#if defined(__GLIBC__)
    std::lock_guard lk(g_give_back_mu);
    if (--g_give_back == 0) {
        // The free blocks inside the heaps go back too; the top of each heap already went.
        malloc_trim(0);
        // The last instance to end restores the value tune_allocator sets.
        mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
    }
#endif
}

}  // namespace veltrin
