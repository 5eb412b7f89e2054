// The session registry inside a running service (the library's own single
// instances, linked in), with the time-outs shortened.
#include "ftp/FTPSessionManager.h"

#include <gtest/gtest.h>

#include "ftp/FTPSession.h"
#include "iocp/IOCPSessionPoolBase.h"
#include "service/FTPServiceThread.h"
#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"

using testsupport::ControlClient;
using testsupport::WaitUntil;

namespace
{
class RunningServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FTPSessionTimings().idleTimeoutMs = 300;
        FTPSessionTimings().sweepPeriodMs = 50;
        xIOCPSessionPoolBase::SetTimingForTests(100, 50);
        port = testsupport::FreeLoopbackPort();
        service.StartService("", port);
        ASSERT_TRUE(testsupport::WaitForListening(port));
    }
    void TearDown() override
    {
        service.CloseService();
        FTPSessionTimings().idleTimeoutMs = 180000;
        FTPSessionTimings().sweepPeriodMs = 10000;
        xIOCPSessionPoolBase::RestoreTiming();
        CFTPSessionManager::Instance().SetMaxSession(CFTPSessionManager::kDefaultMaxSession);
    }

    struct Counts
    {
        size_t inUse = 0, pending = 0, free = 0;
        size_t Total() const { return inUse + pending + free; }
    };
    Counts PoolCounts()
    {
        Counts counts;
        service.GetSessionPoolCounts(counts.inUse, counts.pending, counts.free);
        return counts;
    }

    CFTPServiceThread& service = CFTPServiceThread::Instance();
    uint16_t port = 0;
};
}  // namespace

TEST_F(RunningServiceTest, IdleClientIsDisconnectedWithoutReplyAndItsSessionIsReused)
{
    {
        ControlClient idle(port);
        ASSERT_EQ(idle.ReadLine(), "220 Welcome!");
        EXPECT_TRUE(idle.WaitForClose(5000));
        EXPECT_EQ(idle.Pending(), "");
    }
    EXPECT_TRUE(WaitUntil([this] { return PoolCounts().free == 1; }))
        << "the timed-out session never came back to the pool";
    EXPECT_EQ(CFTPSessionManager::Instance().GetSessionCount(), 0);

    ControlClient next(port);
    ASSERT_EQ(next.ReadLine(), "220 Welcome!");
    const Counts counts = PoolCounts();
    EXPECT_EQ(counts.inUse, 1u);
    EXPECT_EQ(counts.Total(), 1u) << "a new session was made instead of reusing the free one";
}

TEST_F(RunningServiceTest, ActiveClientIsNotSwept)
{
    ControlClient busy(port);
    ASSERT_EQ(busy.ReadLine(), "220 Welcome!");
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(busy.Command("NOOP"), "530 Please login with USER and PASS") << "round " << i;
    }
}

TEST_F(RunningServiceTest, StopForgetsTheSessionsItEnded)
{
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<ControlClient>(port));
        ASSERT_EQ(clients.back()->ReadLine(), "220 Welcome!");
    }
    EXPECT_EQ(CFTPSessionManager::Instance().GetSessionCount(), 3);
    service.CloseService();
    EXPECT_EQ(CFTPSessionManager::Instance().GetSessionCount(), 0);

    // After a restart the old sessions neither count against the limit nor
    // get touched by the sweep.
    CFTPSessionManager::Instance().SetMaxSession(0);
    port = testsupport::FreeLoopbackPort();
    service.StartService("", port);
    ASSERT_TRUE(testsupport::WaitForListening(port));
    ControlClient first(port);
    EXPECT_EQ(first.ReadLine(), "220 Welcome!");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few sweeps run
}
