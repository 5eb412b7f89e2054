#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "IOCPTestSupport.h"
#include "support/TestSupport.h"

namespace
{
using iocptest::TestPool;
using iocptest::TestSession;
using testsupport::WaitUntil;

class SessionPoolTest : public ::testing::Test
{
protected:
    void SetUp() override { xIOCPSessionPoolBase::SetTimingForTests(kDelayMs, kPeriodMs); }
    void TearDown() override { xIOCPSessionPoolBase::RestoreTiming(); }

    static constexpr int64_t kDelayMs = 100;
    static constexpr unsigned kPeriodMs = 20;
};

TEST_F(SessionPoolTest, MakesSessionsOnlyThroughTheDerivedPool)
{
    TestPool refusing(true);
    EXPECT_EQ(nullptr, refusing.GetSession());

    TestPool pool;
    xIOCPSessionBase* session = pool.GetSession();
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(1, pool.nCreated.load());
    EXPECT_EQ(1u, pool.GetUsingCount());
}

TEST_F(SessionPoolTest, ReleasedSessionWaitsOutTheDelayBeforeReuse)
{
    xIOCPSessionPoolBase::SetTimingForTests(60000, kPeriodMs);
    TestPool pool;
    xIOCPSessionBase* first = pool.GetSession();
    pool.ReleaseSession(first);
    pool.ReleaseSession(first);  // twice: pending once
    pool.ReleaseSession(nullptr);
    EXPECT_EQ(1u, pool.GetPendingCount());

    pool.CheckPendingSession();
    xIOCPSessionBase* second = pool.GetSession();
    EXPECT_NE(first, second) << "a session was reused before its delay";
    pool.ReleaseSession(second);

    xIOCPSessionPoolBase::SetTimingForTests(kDelayMs, kPeriodMs);
    ASSERT_TRUE(WaitUntil([&] {
        pool.CheckPendingSession();
        return pool.GetFreeCount() == 2;
    }));
    EXPECT_EQ(0u, pool.GetPendingCount());
    EXPECT_EQ(first, pool.GetSession()) << "free sessions are handed out in release order";
}

// A burst of sessions is destroyed once the trim window has passed it; a
// stream that comes back within the window keeps the free sessions it reuses.
TEST_F(SessionPoolTest, FreeSessionsBeyondWhatTheWindowHandedOutAreDestroyed)
{
    constexpr size_t kBurst = 300;
    xIOCPSessionPoolBase::SetTimingForTests(0, kPeriodMs);
    const int aliveBefore = TestSession::Alive().load();
    TestPool pool;
    auto takeAndRelease = [&pool] {
        std::vector<xIOCPSessionBase*> taken;
        for (size_t i = 0; i < kBurst; ++i) {
            taken.push_back(pool.GetSession());
        }
        for (xIOCPSessionBase* session : taken) {
            pool.ReleaseSession(session);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past the (zero) delay
    };
    takeAndRelease();
    pool.CheckPendingSession();
    EXPECT_EQ(kBurst, pool.GetFreeCount()) << "the period handed all of them out";
    for (size_t quiet = 1; quiet < xIOCPSessionPoolBase::kTrimWindowPeriods; ++quiet) {
        pool.CheckPendingSession();
        EXPECT_EQ(kBurst, pool.GetFreeCount()) << "the burst is still in the window after " << quiet << " quiet periods";
    }
    pool.CheckPendingSession();
    EXPECT_EQ(xIOCPSessionPoolBase::kKeptFreeSessions, pool.GetFreeCount()) << "a quiet window keeps only a few";
    EXPECT_EQ(aliveBefore + static_cast<int>(xIOCPSessionPoolBase::kKeptFreeSessions), TestSession::Alive().load());

    const int createdBefore = pool.nCreated.load();
    takeAndRelease();
    pool.CheckPendingSession();
    EXPECT_EQ(createdBefore + static_cast<int>(kBurst - xIOCPSessionPoolBase::kKeptFreeSessions), pool.nCreated.load())
        << "the free ones were reused";
    EXPECT_EQ(kBurst, pool.GetFreeCount());
}

TEST_F(SessionPoolTest, ThreadFreesPendingSessionsTracesAndDestroysAllOnStop)
{
    const int aliveBefore = TestSession::Alive().load();
    TestPool pool;
    xIOCPSessionBase* released = pool.GetSession();
    pool.GetSession();  // stays in use
    testing::internal::CaptureStdout();
    pool.Start();
    pool.ReleaseSession(released);
    const bool freed = WaitUntil([&] { return pool.GetFreeCount() == 1; });
    pool.Stop();
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(freed);
    EXPECT_NE(std::string::npos,
              output.find("xIOCPSessionPoolBase::CheckPendingSession Using :1, Pending 0, Free 1\n"))
        << output;
    EXPECT_EQ(aliveBefore, TestSession::Alive().load());
    EXPECT_EQ(0u, pool.GetUsingCount() + pool.GetFreeCount() + pool.GetPendingCount());
}
}
