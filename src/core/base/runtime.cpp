#include "core/base/runtime.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veltrin {

CancelToken CancelToken::child_with_timeout(Millis timeout) const {
    CancelToken t;
    t.state_->parent = state_;
    auto d = SteadyClock::now() + timeout;
    auto pd = deadline();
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
    return left.count() < 0 ? Millis{0} : left;
}

TaskPool::TaskPool(std::size_t core_threads, std::size_t max_threads, Millis idle_limit)
    : core_(core_threads ? core_threads : 1),
      max_(max_threads < core_ ? core_ : max_threads),
      idle_limit_(idle_limit) {}

TaskPool::~TaskPool() {
    shutdown();
}

bool TaskPool::post(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
        std::unique_lock lk(mu_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
        ended.swap(ended_);
        // A worker counts as idle until it took a task, so several posts in a row before a woken
        // one runs may all count on it: each queued task needs an idle worker of its own.
        if (queue_.size() > idle_ && live_ < max_) {
            ++live_;
            auto self = threads_.emplace(threads_.end());
            *self = std::thread([this, self] { worker_loop(self); });
        } else {
            cv_.notify_one();
        }
    }
    // Retired workers have left their loop; joining them only waits for their exit.
    for (auto& t : ended) t.join();
    return true;
}

void TaskPool::worker_loop(Workers::iterator self) {
    std::unique_lock lk(mu_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            const bool beyond_core = live_ > core_;
            const bool timed_out =
                beyond_core ? cv_.wait_for(lk, idle_limit_) == std::cv_status::timeout
                            : (cv_.wait(lk), false);
            --idle_;
            if (timed_out && queue_.empty() && !stopping_ && live_ > core_) {
                --live_;
                ended_.push_back(std::move(*self));
                threads_.erase(self);
                return;
            }
        }
        if (queue_.empty() && stopping_) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        task();
        lk.lock();
    }
    --live_;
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
    Workers threads;
    std::vector<std::thread> ended;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        threads.swap(threads_);
        ended.swap(ended_);
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    for (auto& t : ended) t.join();
}

bool sleep_for(Millis d, const CancelToken& token) {
    auto end = SteadyClock::now() + d;
    while (SteadyClock::now() < end) {
        if (token.cancelled()) return false;
        auto step = std::min<Millis>(Millis{50},
                                     std::chrono::duration_cast<Millis>(end - SteadyClock::now()));
        if (step.count() > 0) std::this_thread::sleep_for(step);
    }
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
    if (g_give_back++ == 0) mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
}

GiveBackMemory::~GiveBackMemory() {
#if defined(__GLIBC__)
    std::lock_guard lk(g_give_back_mu);
    if (--g_give_back == 0) {
        // The free blocks inside the heaps go back too; the top of each heap already went.
        malloc_trim(0);
        mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
    }
#endif
}

}  // namespace veltrin
