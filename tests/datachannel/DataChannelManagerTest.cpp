/*
 * Checks how data channels pass through the manager: a channel counts as active, moves to the
 * delete list when it is replaced, released, swept or its session ends, and is destroyed from
 * there. One test starts the manager's own thread; the others make each step themselves, so the
 * counts can be checked in between. Sessions that record replies show whether a channel still
 * spoke after its release.
 */
#include "datachannel/DataChannelManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "datachannel/DataChannelFixture.h"
#include "foundation/TempFolder.h"
#include "support/TestSupport.h"

namespace
{
using namespace dctest;
using testing::ElementsAre;
using testsupport::WaitUntil;

// A listener that keeps a port busy, so a passive channel on it fails.
class BusyPort
{
public:
    BusyPort() : port(FreePort()) { fd = testsupport::ListenOn(port, "0.0.0.0", 1); }
    ~BusyPort() { testsupport::CloseSocket(fd); }
    uint16_t port;
    testsupport::Socket fd = testsupport::kNoSocket;
};

TEST(DataChannelManagerTest, ANewChannelReplacesTheCurrentOneWhichIsDeletedOnceEnded)
{
    CDataChannelManager manager;
    RecordingSession session;
    CDataChannelThread* first = manager.GreateDataChannel(&session, 1, "127.0.0.1", FreePort());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(session.pDataChannel.load(), first);
    // The first 227 must be in before the channel is replaced, or the final count of two replies
    // would depend on timing.
    session.WaitForReplies(1);

    CDataChannelThread* second = manager.GreateDataChannel(&session, 1, "127.0.0.1", FreePort());
    EXPECT_EQ(session.pDataChannel.load(), second);
    EXPECT_EQ(manager.ActiveCount(), 1u);
    EXPECT_EQ(manager.DeleteListCount(), 1u);
    manager.DeleteThreadInList(true);
    EXPECT_EQ(manager.DeleteListCount(), 0u);
    session.WaitForReplies(2);  // the second channel announced itself

    manager.ReleaseDataChannel(second);
    // The first release took the counts from 1 active and 0 listed to 0 and 1; listing the channel
    // twice would show 2 below.
    manager.ReleaseDataChannel(second);  // the second release does nothing
    EXPECT_EQ(manager.ActiveCount(), 0u);
    EXPECT_EQ(manager.DeleteListCount(), 1u);
    manager.DeleteThreadInList(true);
    EXPECT_EQ(manager.DeleteListCount(), 0u);
    EXPECT_EQ(session.pDataChannel.load(), nullptr);
    EXPECT_EQ(session.Replies().size(), 2u);  // the two 227 replies, no 425
}

TEST(DataChannelManagerTest, TheSweepMovesEndedAndIdleChannelsAndThePassDeletesThem)
{
    CDataChannelManager manager;
    RecordingSession session;
    BusyPort busy;
    CDataChannelThread* failed = manager.GreateDataChannel(&session, 1, "127.0.0.1", busy.port);
    // The manager's thread is not started here, so the channel stays allocated while this wait
    // reads it through the pointer.
    ASSERT_TRUE(WaitUntil([&] { return !failed->IsRunning(); }));
    manager.CheckTimeoutThread();
    EXPECT_EQ(manager.ActiveCount(), 0u);
    // Passing false is enough because this channel's thread has already ended; true is used where
    // a channel may still be running and must be gone on return.
    manager.DeleteThreadInList(false);
    EXPECT_EQ(manager.DeleteListCount(), 0u);

    RecordingSession other;
    manager.GreateDataChannel(&other, 1, "127.0.0.1", FreePort());
    other.WaitForReplies(1);
    manager.CheckTimeoutThread();
    EXPECT_EQ(manager.ActiveCount(), 1u);  // not idle yet
    manager.SetIdleLimitMs(0);
    ASSERT_TRUE(WaitUntil([&] {
        manager.CheckTimeoutThread();
        return manager.ActiveCount() == 0;
    }));
    manager.DeleteThreadInList(true);
    EXPECT_EQ(manager.DeleteListCount(), 0u);
    EXPECT_EQ(other.pDataChannel.load(), nullptr);
}

TEST(DataChannelManagerTest, ItsThreadDeletesChannelsThatEndedByThemselves)
{
    CDataChannelManager manager;
    manager.Start();
    RecordingSession session;
    BusyPort busy;
    manager.GreateDataChannel(&session, 1, "127.0.0.1", busy.port);
    // The active count is read first: in the other order, a channel moved to the delete list
    // between the two reads could be missed by both.
    EXPECT_TRUE(WaitUntil([&] { return manager.ActiveCount() == 0 && manager.DeleteListCount() == 0; },
                          std::chrono::seconds(15)));
    manager.Stop();
}

TEST(DataChannelManagerTest, ASessionWhoseConnectionEndedHearsNothingMore)
{
    // Declared before the manager so that it is destroyed after it, and no channel can call back
    // into a dead recorder.
    CallbackRecorder recorder;
    CDataChannelManager manager;
    RecordingSession session;
    TempFolder home;
    const uint16_t port = FreePort();
    CDataChannelThread* channel = manager.GreateDataChannel(&session, 1, "127.0.0.1", port);
    session.WaitForReplies(1);
    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    manager.UseChannel(channel, [&](CDataChannelThread& used) {
        used.QueueUploadJob(1, home.WPath() + L"/", L"a.bin", L"a.bin", 0, 0);
    });
    // The second reply shows that the upload has begun, so the release below interrupts a running
    // job.
    ASSERT_EQ(session.WaitForReplies(2).size(), 2u);

    // The client sits silent on the data connection; its control connection ends.
    manager.ReleaseSessionChannels(&session);
    EXPECT_EQ(session.pDataChannel.load(), nullptr);
    manager.DeleteThreadInList(true);
    EXPECT_EQ(manager.DeleteListCount(), 0u);
    EXPECT_EQ(session.Replies().size(), 2u);
    // The client sent no byte, so the events are just start and finished; the result 1 reports the
    // interrupted upload.
    ASSERT_EQ(recorder.Events().size(), 2u);
    EXPECT_EQ(recorder.Events()[1].result, 1);
    // The channel is already deleted; the stale pointer only serves to ask for it, and the answer
    // must be false.
    EXPECT_FALSE(manager.UseChannel(channel, [](CDataChannelThread&) {}));
}

TEST(DataChannelManagerTest, DestroyingTheManagerStopsAndJoinsEveryChannel)
{
    // Session and client live outside the block because channels are still being stopped while the
    // manager is destroyed.
    RecordingSession session;
    DataClient client;
    {
        CDataChannelManager manager;
        const uint16_t port = FreePort();
        CDataChannelThread* channel = manager.GreateDataChannel(&session, 1, "127.0.0.1", port);
        session.WaitForReplies(1);
        ASSERT_TRUE(client.Connect(port));
        manager.UseChannel(channel, [](CDataChannelThread& used) { used.QueueListJob(L"/nonexistent-folder"); });
        manager.GreateDataChannel(nullptr, 0, "127.0.0.1", FreePort());  // retrying its connect
        // This empties the active list but nothing deletes the channels here, so the manager's
        // destructor has to finish them at the closing brace.
        manager.ReleaseAllChannels();
        EXPECT_EQ(manager.ActiveCount(), 0u);
    }
    // The replies that were due before the release; nothing after it.
    const auto replies = session.Replies();
    // An upper bound, since the release may overtake the list job: the 227 and at most two replies
    // for the listing.
    EXPECT_LE(replies.size(), 3u);
}
}  // namespace

namespace
{
TEST(DataChannelManagerTest, ChannelsReuseParkedThreadsAndAStoppedServiceLeavesNone)
{
    CDataChannelManager manager;
    RecordingSession session;
    uint32_t firstThread = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Without this, the 227 of an earlier round would satisfy the wait below before the new
        // channel's thread runs.
        session.ClearReplies();
        CDataChannelThread* channel = manager.GreateDataChannel(&session, 1, "127.0.0.1", FreePort());
        ASSERT_NE(channel, nullptr);
        ASSERT_EQ(session.WaitForReplies(1).size(), 1u);  // announced: its thread runs
        const uint32_t thread = channel->GetThreadId();
        ASSERT_NE(thread, 0u);
        if (round == 0) {
            firstThread = thread;
        }
        // The channel ended before gives its thread to the next one.
        EXPECT_EQ(thread, firstThread);
        manager.ReleaseDataChannel(channel);
        manager.DeleteThreadInList(true);
        // Deleting the channel does not mean its thread has parked yet; a next round begun too
        // early could get a second thread.
        ASSERT_TRUE(WaitUntil([&] { return manager.ChannelThreads().ParkedCount() == 1; }));
    }
    EXPECT_EQ(manager.ChannelThreads().ThreadCount(), 1u);
    manager.EndParkedThreads();
    // Checked without waiting, so EndParkedThreads must not return before the threads are gone.
    EXPECT_EQ(manager.ChannelThreads().ThreadCount(), 0u);
}
}  // namespace
