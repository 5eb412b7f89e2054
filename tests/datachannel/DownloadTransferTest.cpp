#include "datachannel/DownloadTransfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "datachannel/DataChannelFixture.h"

// Downloads go out in calls of up to 1 MiB; what the final reply counts is
// what reached the connection, however a call ended.
namespace
{
using namespace dctest;

const char* const kBinary150 = "150 Opening BINARY mode data connection for file transfer.";

uint64_t CountIn(const std::string& reply)
{
    const std::string head = "226 Transfer complete ";
    if (reply.rfind(head, 0) != 0) {
        return UINT64_MAX;
    }
    return std::stoull(reply.substr(head.size()));
}

TEST_F(PassiveChannelTest, AStoppedDownloadCountsExactlyWhatTheClientGets)
{
    home.WriteFile("big.bin", Pattern(64u << 20));
    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    channel->QueueDownloadJob(home.WPath("big.bin"), 0);
    // Several calls have gone out (they grow to 1 MiB) before the stop.
    std::string head(3u << 20, '\0');
    size_t got = 0;
    while (got < head.size()) {
        const int64_t n = testsupport::ReceiveSome(client.fd, head.data() + got, head.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    StopChannel(*channel);
    const auto replies = session.Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], kBinary150);
    // What was handed to the connection before the stop still arrives.
    const std::string rest = client.ReceiveAll();
    EXPECT_EQ(CountIn(replies[1]), got + rest.size()) << replies[1];
    EXPECT_TRUE(head + rest == Pattern(got + rest.size()));
}

// The calls grow from 64 KiB to 1 MiB wherever the restart offset put the
// file's position: every byte from the offset on arrives once, in order.
TEST_F(PassiveChannelTest, ARestartedBigDownloadSendsTheRestOfTheFileExactly)
{
    const std::string data = Pattern((3u << 20) + 12345);
    home.WriteFile("big.bin", data);
    for (const size_t offset : {size_t{1}, size_t{65537}, size_t{(2u << 20) + 1}}) {
        SCOPED_TRACE(offset);
        std::vector<std::string> replies;
        EXPECT_TRUE(Download(home.Path("big.bin"), static_cast<int64_t>(offset), replies) == data.substr(offset));
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(CountIn(replies[1]), data.size() - offset) << replies[1];
    }
}

// A client that reads quickly, then pauses, then reads quickly again: the
// calls go through the buffer, fall back to 64 KiB without it, and grow
// anew. Every byte arrives once, in order, whatever the calls did.
TEST_F(PassiveChannelTest, ADownloadToAClientThatPausesArrivesWhole)
{
    const std::string data = Pattern(48u << 20);
    home.WriteFile("big.bin", data);
    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    channel->QueueDownloadJob(home.WPath("big.bin"), 0);
    std::string received;
    std::string part(256u << 10, '\0');
    auto receivePart = [&] {
        const int64_t n = testsupport::ReceiveSome(client.fd, part.data(), part.size());
        ASSERT_GT(n, 0);
        received.append(part.data(), static_cast<size_t>(n));
    };
    while (received.size() < (16u << 20)) {
        receivePart();
    }
    for (int pause = 0; pause < 3; ++pause) {
        receivePart();
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * CDownloadTransfer::kFallingBehindMs));
    }
    received += client.ReceiveAll();
    EXPECT_TRUE(received == data) << received.size() << " bytes of " << data.size();
    const auto replies = session.WaitForReplies(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(CountIn(replies[1]), data.size()) << replies[1];
}

// A fast stream times the copy against the kernel path and keeps the faster
// one for the rest of the download, through slow spells too.
TEST(DownloadPlanTest, AFastStreamTriesTheCopyOnceAndKeepsTheFasterPath)
{
    using Plan = CDownloadTransfer::CallPlan;
    using Faster = CDownloadTransfer::eFasterPath;
    // Feeds `calls` calls that take `kernelUs` on the kernel path and
    // `copyUs` through the buffer; gives the plan after them.
    auto after = [](Plan plan, int calls, int64_t kernelUs, int64_t copyUs) {
        for (int i = 0; i < calls; ++i) {
            CDownloadTransfer::AfterCall(plan, plan.bCopying ? copyUs : kernelUs);
        }
        return plan;
    };
    // 64 KiB to 1 MiB in four calls, then the quick calls before the trial.
    const int toTrial = 4 + CDownloadTransfer::kQuickCallsBeforeCopying;
    const int throughTrial = toTrial + 2 * CDownloadTransfer::kTrialCalls;
    struct tagCase
    {
        const char* what;
        int64_t kernelUs;
        int64_t copyUs;
        bool copying;
        Faster faster;
    };
    const tagCase cases[] = {
        {"copying takes half the time", 400, 200, true, Faster::Copy},
        {"copying takes a tenth less", 400, 360, true, Faster::Copy},
        {"copying takes a little less: not worth a buffer", 400, 380, false, Faster::Kernel},
        {"copying is slower", 200, 400, false, Faster::Kernel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(after(Plan{}, toTrial - 1, c.kernelUs, c.copyUs).bCopying);
        EXPECT_TRUE(after(Plan{}, toTrial, c.kernelUs, c.copyUs).bCopying) << "the trial starts";
        const Plan decided = after(Plan{}, throughTrial, c.kernelUs, c.copyUs);
        EXPECT_EQ(decided.bCopying, c.copying);
        EXPECT_EQ(decided.faster, c.faster);
        EXPECT_EQ(decided.nBytes, CDownloadTransfer::kMaxCallBytes);
        const Plan later = after(decided, 100, c.kernelUs, c.copyUs);
        EXPECT_EQ(later.bCopying, c.copying) << "the verdict holds";

        // A call that falls behind starts over at 64 KiB on the kernel path;
        // once the stream is fast again it takes the path found faster, with
        // no second trial.
        Plan slowed = later;
        CDownloadTransfer::AfterCall(slowed, (CDownloadTransfer::kFallingBehindMs + 1) * 1000);
        EXPECT_FALSE(slowed.bCopying);
        EXPECT_EQ(slowed.nBytes, CDownloadTransfer::kFirstCallBytes);
        EXPECT_EQ(slowed.faster, c.faster);
        EXPECT_EQ(after(slowed, toTrial, c.kernelUs, c.copyUs).bCopying, c.copying);
    }
}

TEST(DownloadPlanTest, ACallThatDoesNotKeepUpStartsTheStreakOver)
{
    CDownloadTransfer::CallPlan plan;
    for (int i = 0; i < 4 + CDownloadTransfer::kQuickCallsBeforeCopying - 1; ++i) {
        CDownloadTransfer::AfterCall(plan, 100);
    }
    CDownloadTransfer::AfterCall(plan, (CDownloadTransfer::kKeepingUpMs + 1) * 1000);
    EXPECT_EQ(plan.nBytes, CDownloadTransfer::kFirstCallBytes);
    EXPECT_EQ(plan.nQuickFullCalls, 0);
    EXPECT_FALSE(plan.bCopying);
}
}  // namespace
