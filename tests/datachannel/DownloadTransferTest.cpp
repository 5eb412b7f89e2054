#include "datachannel/DownloadTransfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
}  // namespace
