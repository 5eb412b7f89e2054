// Channel churn: every PASV, LIST, STOR and RETR of a busy device makes and
// ends a data channel, thousands a second across many devices. Deleting the
// ended ones must keep up, or the delete list (and memory) grows without
// bound and stopping the service takes minutes.
#include <gtest/gtest.h>

#include <thread>

#include "datachannel/DataChannelFixture.h"
#include "datachannel/DataChannelManager.h"
#include "faults/FaultFixture.h"
#include "support/TestSupport.h"

namespace
{
TEST(ChannelChurnTest, EndedChannelsAreDeletedWithoutAPauseEach)
{
    constexpr int kChannels = 400;
    // A port that is taken, so each passive channel fails at once and ends.
    uint16_t taken = 0;
    const testsupport::Socket blocker = testsupport::ListenLoopback(taken);
    ASSERT_GE(blocker, 0);

    // A sanitizer may start a helper thread of its own at the first thread
    // creation; let that happen before counting.
    std::thread([] {}).join();
    const size_t threadsBefore = faults::Threads();
    dctest::RecordingSession session;
    CDataChannelManager& manager = CDataChannelManager::Instance();
    for (int i = 0; i < kChannels; ++i) {
        ASSERT_NE(manager.GreateDataChannel(&session, 1, "127.0.0.1", taken), nullptr);
    }
    manager.ReleaseDataChannel(session.pDataChannel.exchange(nullptr));
    // Every channel has ended; its thread waits parked for the next one or
    // has ended too.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return manager.ChannelThreads().BusyCount() == 0; },
                                       std::chrono::seconds(20)));
    EXPECT_LE(manager.ChannelThreads().ParkedCount(), xThreadPool::kDefaultMaxParked);
    manager.CheckTimeoutThread();  // ended channels join the delete list
    ASSERT_GE(manager.DeleteListCount(), static_cast<size_t>(kChannels));

    std::thread pass([&] { manager.DeleteThreadInList(true); });
    // Well within the manager's own five-second period; a pause of some
    // milliseconds per ended channel would take seconds here.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return manager.DeleteListCount() == 0; }, std::chrono::seconds(2)))
        << manager.DeleteListCount() << " channels still waiting";
    pass.join();
    // With the service stopped no channel thread is left behind.
    manager.EndParkedThreads();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return faults::Threads() <= threadsBefore; }));
    testsupport::CloseSocket(blocker);
    // The failed channels handed their port back each time.
    while (CFTPServiceThread::Instance().TakePassivePort() != 0) {
    }
}
}  // namespace
