// The session registry inside a running service (the library's own single
// instances, linked in), with the time-outs shortened.
#include "ftp/FTPSessionManager.h"

#include <gtest/gtest.h>

#include <filesystem>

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

namespace
{
size_t OpenDescriptors()
{
    return testsupport::OpenDescriptorCount();
}
}  // namespace

TEST_F(RunningServiceTest, ThousandClientsAtOnceAreServedAndNothingLeaks)
{
    CFTPSessionManager::Instance().SetMaxSession(2000);
    FTPSessionTimings().idleTimeoutMs = 180000;  // nobody here is idle for long
    const size_t descriptorsBefore = OpenDescriptors();
    constexpr int kClients = 1000;
    constexpr int kThreads = 8;
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<std::unique_ptr<ControlClient>> mine;
            for (int i = 0; i < kClients / kThreads; ++i) {
                mine.push_back(std::make_unique<ControlClient>(port));
            }
            for (auto& client : mine) {
                if (client->ReadLine(20000) != "220 Welcome!") {
                    continue;
                }
                client->SendRaw("NOOP\r\nHELP user\r\n");
                if (client->ReadLine(20000) == "530 Please login with USER and PASS" &&
                    client->ReadLine(20000) == "214 Supply a username: USER username") {
                    ++served;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(served.load(), kClients);

    // Every connection is gone on the server side too: no descriptor, no
    // registered session, no session object in use.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptorsBefore + testsupport::kSystemHandleSlack; },
                          std::chrono::seconds(10)))
        << OpenDescriptors() << " descriptors open, " << descriptorsBefore << " before";
    EXPECT_TRUE(WaitUntil([&] { return PoolCounts().inUse == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(CFTPSessionManager::Instance().GetSessionCount(), 0);
    EXPECT_LE(PoolCounts().Total(), static_cast<size_t>(kClients));

    ControlClient after(port);
    EXPECT_EQ(after.ReadLine(), "220 Welcome!");
}
