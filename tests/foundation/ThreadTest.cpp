#include "foundation/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "foundation/AutoLock.h"
#include "foundation/ThreadPool.h"

namespace
{
using Clock = std::chrono::steady_clock;

class SleepyThread : public xThread
{
public:
    ~SleepyThread() override { Stop(); }

    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    unsigned period = 60000;

protected:
    void Execute() override
    {
        ++runs;
        while (!IsTerminated()) {
            IdleSleep(period);
        }
        finished = true;
    }
};

class OneShotThread : public xThread
{
public:
    ~OneShotThread() override { Stop(); }
    std::atomic<int> runs{0};

protected:
    void Execute() override { ++runs; }
};
}  // namespace

TEST(ThreadTest, StopOnANeverStartedThreadReturnsAtOnce)
{
    SleepyThread thread;
    thread.Stop();
    EXPECT_TRUE(thread.IsTerminated());
    EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadTest, StopWakesALongIdleSleepAndWaitsForExecute)
{
    SleepyThread thread;
    thread.Start();
    ASSERT_TRUE(thread.IsRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = Clock::now();
    thread.Stop();
    // A stop is seen at once, far from the 60 s period of the loop.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
    EXPECT_TRUE(thread.finished);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetThreadId(), 0u);
}

TEST(ThreadTest, ThreadThatEndsByItselfCanBeStartedAgain)
{
    OneShotThread thread;
    thread.Start();
    for (int i = 0; i < 500 && thread.IsRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(thread.IsTerminated());
    thread.Start();
    thread.Stop();
    EXPECT_EQ(thread.runs, 2);
}

TEST(ThreadTest, StartWhileRunningIsIgnored)
{
    SleepyThread thread;
    thread.Start();
    thread.Start();
    thread.Stop();
    EXPECT_EQ(thread.runs, 1);
}

TEST(ThreadTest, APoolThreadRunsExecuteLikeAThreadOfItsOwnAndServesTheNextOne)
{
    xThreadPool pool;
    SleepyThread first;
    first.StartOn(pool);
    first.StartOn(pool);  // ignored while running
    ASSERT_TRUE(first.IsRunning());
    for (int i = 0; i < 500 && first.GetThreadId() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const uint32_t carrier = first.GetThreadId();
    first.Stop();  // returns once Execute has returned
    EXPECT_TRUE(first.finished);
    EXPECT_FALSE(first.IsRunning());
    EXPECT_EQ(first.runs, 1);

    for (int i = 0; i < 500 && pool.ParkedCount() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SleepyThread second;
    second.StartOn(pool);
    for (int i = 0; i < 500 && second.GetThreadId() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(second.GetThreadId(), carrier);
    second.Stop();
    EXPECT_TRUE(second.finished);
}

TEST(ThreadTest, IdleSleepOnATerminatedThreadDoesNotWait)
{
    SleepyThread thread;  // never started: terminated
    const auto before = Clock::now();
    thread.IdleSleep(60000);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
}

TEST(AutoLockTest, NullLockHolderDoesNothingAndRealOneIsReentrant)
{
    { xAutoLock nothing(nullptr); }
    xCriticalSection section;
    {
        xAutoLock outer(section);
        xAutoLock inner(section);  // same thread takes it again
    }
    std::atomic<bool> taken{false};
    std::thread other([&] {
        xAutoLock hold(section);
        taken = true;
    });
    other.join();
    EXPECT_TRUE(taken);
}
