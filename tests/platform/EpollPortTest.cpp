// What only the epoll port does: work a thread can finish itself wakes no
// other thread.
#include <gtest/gtest.h>

#include "platform/CompletionPort.h"
#include "platform/CompletionPortFixture.h"

using namespace porttest;

// An open port with the server end of a loopback pair associated.
class EpollPortTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(port.Open());
        ASSERT_EQ(0, port.Associate(pair.server, &key));
    }
    void TearDown() override { port.CloseSocket(pair.server); }

    xCompletionPort port;
    int key = 0;
    TcpPair pair;
};

// A send that fits the socket buffer, with none of the socket pending before
// it, is finished on the posting thread with no completion queued (the
// portable tests show it is never done while another send waits).
TEST_F(EpollPortTest, SendThatGoesOutAtOnceIsFinishedByTheCaller)
{
    xPortOverlapped first;
    bool completedNow = false;
    ASSERT_EQ(0, port.PostSend(pair.server, &first, "227 a\r\n", 7, &completedNow));
    EXPECT_TRUE(completedNow);
    EXPECT_EQ("227 a\r\n", testsupport::ReceiveExactly(pair.client, 7));
}

// A worker that re-posts a receive as its last act, with the client's next
// command already there, wakes nobody for it: the completion waits in the
// queue for that worker (or whichever comes first), in its order.
TEST_F(EpollPortTest, AReceiveAWorkerPostsThatCompletesAtOnceWaitsForTheNextGetCompletion)
{
    char buffer[16] = {};
    xPortOverlapped record;
    ASSERT_EQ(0, port.PostReceive(pair.server, &record, buffer, sizeof(buffer)));
    ASSERT_TRUE(testsupport::SendAll(pair.client, "one"));
    xPortCompletion first;
    ASSERT_TRUE(port.GetCompletion(first));  // this thread is now a worker handling it
    EXPECT_EQ(3u, first.nBytes);

    ASSERT_TRUE(testsupport::SendAll(pair.client, "two"));
    ASSERT_EQ(1, testsupport::WaitSocket(pair.server, 5000));
    ASSERT_EQ(0, port.PostReceive(pair.server, &record, buffer, sizeof(buffer)));
    port.PostStop();  // queued behind it: ends the wait whatever happened
    xPortCompletion second;
    ASSERT_TRUE(port.GetCompletion(second));
    EXPECT_EQ(&key, second.pKey);
    EXPECT_EQ(&record, second.pOverlapped);
    EXPECT_EQ(3u, second.nBytes);
    EXPECT_EQ("two", std::string(buffer, 3));
}
