#include "foundation/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace
{
using testsupport::WaitUntil;

// Holds tasks until opened; counts the tasks that are inside.
class Gate
{
public:
    void Pass()
    {
        std::unique_lock<std::mutex> hold(lock);
        ++inside;
        changed.notify_all();
        changed.wait(hold, [this] { return open; });
        --inside;
    }
    bool WaitInside(int count)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return inside >= count; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;     // lock
    bool open = false;  // lock
};

std::thread::id RunAndWait(xThreadPool& pool)
{
    // Shared: the task may still be inside set_value when get() returns.
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    auto id = ran->get_future();
    EXPECT_TRUE(pool.Run([ran] { ran->set_value(std::this_thread::get_id()); }));
    EXPECT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return id.get();
}

TEST(ThreadPoolTest, TheNextTaskRunsOnTheParkedThread)
{
    xThreadPool pool;
    const std::thread::id first = RunAndWait(pool);
    ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 1; }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(RunAndWait(pool), first);
        ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 1; }));
    }
    EXPECT_EQ(pool.ThreadCount(), 1u);
    EXPECT_NE(first, std::this_thread::get_id());
}

TEST(ThreadPoolTest, EveryTaskHasAThreadOfItsOwnAndAtMostTheBoundStayParked)
{
    xThreadPool pool(2);
    Gate gate;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.Run([&gate] { gate.Pass(); }));
    }
    // All five block at once: none waits for another's thread.
    ASSERT_TRUE(gate.WaitInside(5));
    EXPECT_EQ(pool.ThreadCount(), 5u);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 2; }));
    pool.Trim();  // joins the three that ended
    EXPECT_TRUE(WaitUntil([&] {
        pool.Trim();
        return pool.ThreadCount() == 2u;
    }));
}

TEST(ThreadPoolTest, TrimEndsOnlyThreadsParkedLongerThanTheLimit)
{
    xThreadPool pool;
    RunAndWait(pool);
    ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 1; }));
    pool.Trim();
    EXPECT_EQ(pool.ParkedCount(), 1u);

    pool.SetParkLimitMs(0);
    pool.Trim();
    EXPECT_EQ(pool.ParkedCount(), 0u);
    EXPECT_TRUE(WaitUntil([&] {
        pool.Trim();
        return pool.ThreadCount() == 0u;
    }));
    // A trimmed pool makes a thread again.
    RunAndWait(pool);
}

TEST(ThreadPoolTest, DrainWaitsForRunningTasksAndLeavesNoThread)
{
    xThreadPool pool;
    Gate gate;
    ASSERT_TRUE(pool.Run([&gate] { gate.Pass(); }));
    RunAndWait(pool);
    ASSERT_TRUE(gate.WaitInside(1));
    ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 1; }));

    auto draining = std::async(std::launch::async, [&pool] { pool.Drain(); });
    // The parked thread goes at once; the busy one after its task.
    ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 0; }));
    EXPECT_EQ(draining.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(draining.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pool.ThreadCount(), 0u);

    // A drained pool serves again.
    RunAndWait(pool);
    EXPECT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 1; }));
}

TEST(ThreadPoolTest, KeptThreadsWaitBeforeTheFirstTaskAndOutlastTheTrim)
{
    xThreadPool pool(4);
    pool.KeepParked(3);
    ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 3; }));
    Gate gate;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.Run([&gate] { gate.Pass(); }));
    }
    ASSERT_TRUE(gate.WaitInside(3));
    // The three tasks took the waiting threads: none was made for them.
    EXPECT_EQ(pool.ThreadCount(), 3u);
    ASSERT_TRUE(pool.Run([&gate] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitInside(4));
    EXPECT_EQ(pool.ThreadCount(), 4u);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 4; }));

    // Past the park limit the trim ends the one beyond the kept three.
    pool.SetParkLimitMs(0);
    EXPECT_TRUE(WaitUntil([&] {
        pool.Trim();
        return pool.ThreadCount() == 3u;
    }));
    EXPECT_EQ(pool.ParkedCount(), 3u);

    // Asking for more than the bound keeps the bound; a drain ends them all
    // and asking again starts them again.
    pool.KeepParked(10);
    ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 4; }));
    pool.Drain();
    EXPECT_EQ(pool.ThreadCount(), 0u);
    pool.KeepParked(2);
    EXPECT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 2; }));
    EXPECT_EQ(pool.ThreadCount(), 2u);
}
}  // namespace
