// What only the epoll port does: a send that fits the socket buffer, with
// none of the socket pending before it, is finished on the posting thread
// with no completion queued (the portable tests show it is never done while
// another send waits).
#include <gtest/gtest.h>

#include "platform/CompletionPort.h"
#include "platform/CompletionPortFixture.h"

using namespace porttest;

TEST(EpollPortTest, SendThatGoesOutAtOnceIsFinishedByTheCaller)
{
    xCompletionPort port;
    ASSERT_TRUE(port.Open());
    int key = 0;
    TcpPair pair;
    ASSERT_EQ(0, port.Associate(pair.server, &key));
    xPortOverlapped first;
    bool completedNow = false;
    ASSERT_EQ(0, port.PostSend(pair.server, &first, "227 a\r\n", 7, &completedNow));
    EXPECT_TRUE(completedNow);
    EXPECT_EQ("227 a\r\n", testsupport::ReceiveExactly(pair.client, 7));
    port.CloseSocket(pair.server);
}
