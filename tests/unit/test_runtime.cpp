#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/runtime.h"

using namespace veltrin;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& pred, Millis limit) {
    auto end = SteadyClock::now() + limit;
    while (!pred()) {
        if (SteadyClock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(TaskPool, GrowsSoBlockedTasksNeverStarveNewOnes) {
    TaskPool pool(2);
    constexpr int n = 40;
    std::latch all_running(n);
    std::atomic<int> done{0};
    for (int i = 0; i < n; ++i)
        pool.post([&] {
            all_running.count_down();
            all_running.wait();  // only returns once all 40 run at the same time
            ++done;
        });
    pool.shutdown();
    EXPECT_EQ(done.load(), n);
}

TEST(TaskPool, TasksPostedTogetherNeverWaitBehindARunningOne) {
    TaskPool pool(1);
    std::promise<void> release_long;
    auto long_released = release_long.get_future().share();
    auto long_done = pool.submit([long_released] { return long_released.wait_for(60s); });

    // One worker busy, one idle: the second of two tasks posted at once must not wait for the
    // first, which here only returns once both run.
    pool.submit([] {}).get();
    ASSERT_TRUE(eventually([&] { return pool.idle_workers() == 1; }, 30s));
    std::promise<void> first_in, second_in;
    auto first_seen = first_in.get_future(), second_seen = second_in.get_future();
    auto first = pool.submit([&] {
        first_in.set_value();
        return second_seen.wait_for(30s) == std::future_status::ready;
    });
    auto second = pool.submit([&] {
        second_in.set_value();
        return first_seen.wait_for(30s) == std::future_status::ready;
    });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(long_done.wait_for(0s), std::future_status::timeout);  // still running

    release_long.set_value();
    EXPECT_EQ(long_done.get(), std::future_status::ready);
}

// After a burst, the workers past the core end once the pool has been idle a while; work that
// comes later still gets the threads it needs, down to tasks that wait for each other.
TEST(TaskPool, IdleWorkersPastTheCoreEndAndTheBurstAfterStillGrowsIt) {
    TaskPool pool(2, 64, 50ms);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        constexpr int n = 10;
        std::latch all_running(n);
        std::vector<std::future<void>> done;
        for (int i = 0; i < n; ++i)
            done.push_back(pool.submit([&] {
                all_running.count_down();
                all_running.wait();  // all ten at once
            }));
        for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        EXPECT_GE(pool.live_workers(), 10u);
        ASSERT_TRUE(eventually([&] { return pool.live_workers() == 2; }, 30s))
            << pool.live_workers() << " workers left";

        // Three tasks, each waiting for the one it posts.
        auto chain = pool.submit([&pool] {
            auto second = pool.submit([&pool] {
                auto third = pool.submit([] { return 3; });
                return third.wait_for(30s) == std::future_status::ready ? third.get() : -1;
            });
            return second.wait_for(30s) == std::future_status::ready ? second.get() : -1;
        });
        ASSERT_EQ(chain.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(chain.get(), 3);
    }
    pool.shutdown();
    EXPECT_EQ(pool.live_workers(), 0u);
}

TEST(TaskPool, RefusesWorkOnceShutDown) {
    TaskPool pool(1);
    pool.shutdown();
    std::atomic<bool> ran{false};
    EXPECT_FALSE(pool.post([&] { ran = true; }));
    auto f = pool.submit([] { return 1; });
    EXPECT_THROW(f.get(), std::future_error);
    EXPECT_FALSE(ran.load());
}

// Readers that take a fresh lock's first hold together all get it.
TEST(SharedMutex, ReadersTakingAFreshLocksFirstHoldTogetherAllGetIt) {
    int refused = 0;
    for (int round = 0; round < 60; ++round) {
        auto m = std::make_unique<SharedMutex>();
        auto* rw = static_cast<pthread_rwlock_t*>(m->native_handle());
        std::latch go(8);
        std::atomic<int> failed{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 8; ++i)
            readers.emplace_back([&] {
                go.arrive_and_wait();
                int rc;
                do rc = pthread_rwlock_rdlock(rw);
                while (rc == EAGAIN);
                if (rc == 0)
                    pthread_rwlock_unlock(rw);
                else
                    ++failed;
            });
        for (auto& t : readers) t.join();
        refused += failed.load();
    }
    EXPECT_EQ(refused, 0);
}

TEST(TaskPool, SubmitReturnsTheResult) {
    TaskPool pool(1);
    auto f = pool.submit([] { return 42; });
    EXPECT_EQ(f.get(), 42);
}

TEST(CancelToken, DeadlinesAndChildren) {
    CancelToken none;
    EXPECT_FALSE(none.cancelled());
    EXPECT_FALSE(none.remaining().has_value());

    auto parent = CancelToken::with_timeout(10s);
    auto child = parent.child_with_timeout(20s);
    ASSERT_TRUE(child.remaining().has_value());
    EXPECT_LE(*child.remaining(), 10s);  // the parent's earlier deadline wins
    parent.cancel();
    EXPECT_TRUE(child.cancelled());
    EXPECT_FALSE(CancelToken::with_timeout(10s).child_with_timeout(1s).cancelled());

    auto expired = CancelToken::with_timeout(0ms);
    EXPECT_TRUE(expired.cancelled());
    EXPECT_TRUE(expired.expired());
}

TEST(SleepFor, StopsEarlyWhenCancelled) {
    CancelToken t;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        t.cancel();
    });
    auto start = SteadyClock::now();
    EXPECT_FALSE(sleep_for(60s, t));
    canceller.join();
    EXPECT_LT(SteadyClock::now() - start, 30s);  // a hang guard, not a speed check
    EXPECT_TRUE(sleep_for(1ms, CancelToken{}));
}
