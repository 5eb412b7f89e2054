// The control connection end to end: the real library loaded with dlopen,
// real clients on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"

using testsupport::ControlClient;
using testsupport::FreeLoopbackPort;
using testsupport::Library;
using testsupport::WaitUntil;

namespace
{
const char* const kLoginFirst = "530 Please login with USER and PASS";
const char* const kTooMany = "530 Too many connection to the server, please try once again later!";

class ControlConnectionTest : public ::testing::Test
{
protected:
    void StartService()
    {
        port = FreeLoopbackPort();
        library.StartService("", port);
        ASSERT_TRUE(testsupport::WaitForListening(port)) << "the service never listened on " << port;
    }

    std::unique_ptr<ControlClient> Connect()
    {
        auto client = std::make_unique<ControlClient>(port);
        EXPECT_TRUE(client->Connected());
        return client;
    }

    Library library;
    uint16_t port = 0;
};
}  // namespace

TEST_F(ControlConnectionTest, GreetingAndRepliesAreExactBytes)
{
    StartService();
    auto client = Connect();
    client->SendRaw("");
    EXPECT_EQ(client->ReadLine(), "220 Welcome!");
    client->SendRaw("NOOP\r\n");
    EXPECT_EQ(client->ReadLine(), kLoginFirst);
    EXPECT_EQ(client->Pending(), "");
}

TEST_F(ControlConnectionTest, CommandLinesAreCutAtCrLfWhateverTheReceiveBoundaries)
{
    StartService();
    auto client = Connect();
    ASSERT_EQ(client->ReadLine(), "220 Welcome!");

    // Split across receives.
    client->SendRaw("NO");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->SendRaw("OP\r\n");
    EXPECT_EQ(client->ReadLine(), kLoginFirst);
    // Several lines in one receive: one reply each, in order.
    client->SendRaw("HELP foo\r\nHELP bar\r\n");
    EXPECT_EQ(client->ReadLine(), "501 Unknown command FOO");
    EXPECT_EQ(client->ReadLine(), "501 Unknown command BAR");
    // A lone CR drops what came before it; an LF stays inside the line.
    client->SendRaw("HELP x\rHELP y\r\n");
    EXPECT_EQ(client->ReadLine(), "501 Unknown command Y");
    client->SendRaw("HELP a\nb\r\n");
    EXPECT_EQ(client->ReadLine(), "501 Unknown command A\nB");
    // A 2000-byte verb is one verb; NUL bytes cut the line.
    client->SendRaw(std::string(2000, 'q') + "\r\n");
    EXPECT_EQ(client->ReadLine(), kLoginFirst);
    client->SendRaw(std::string("HELP z\0junk\r\n", 13));
    EXPECT_EQ(client->ReadLine(), "501 Unknown command Z");
}

TEST_F(ControlConnectionTest, SessionLimitCountsSessionsRegisteredBeforeTheNewOne)
{
    struct Case
    {
        unsigned short limit;
        int greeted;
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}}) {
        library.SetMaxSession(c.limit);
        StartService();
        std::vector<std::unique_ptr<ControlClient>> clients;
        for (int i = 0; i < c.greeted; ++i) {
            clients.push_back(Connect());
            EXPECT_EQ(clients.back()->ReadLine(), "220 Welcome!") << "limit " << c.limit;
        }
        auto refused = Connect();
        EXPECT_EQ(refused->ReadLine(), kTooMany) << "limit " << c.limit;
        EXPECT_TRUE(refused->WaitForClose()) << "a refused client is disconnected";
        EXPECT_EQ(refused->Pending(), "");
        library.CloseService();
    }
}

TEST_F(ControlConnectionTest, UnterminatedLineBeyondTheBoundClosesTheConnection)
{
    StartService();
    auto client = Connect();
    ASSERT_EQ(client->ReadLine(), "220 Welcome!");
    client->SendRaw(std::string(64 * 1024, 'x'));
    EXPECT_TRUE(client->WaitForClose());
    // Others are still served.
    auto other = Connect();
    EXPECT_EQ(other->ReadLine(), "220 Welcome!");
}

TEST_F(ControlConnectionTest, ClientThatNeverReadsIsClosedOnceItsRepliesPileUp)
{
    StartService();
    auto greedy = Connect();
    ASSERT_EQ(greedy->ReadLine(), "220 Welcome!");
    testsupport::SetIntOption(greedy->Fd(), SOL_SOCKET, SO_RCVBUF, 4096);
    // Each HELP gets a reply of about 1.6 KB; keep asking until the server
    // gives up on this client and the sends fail. The bound is generous:
    // under Wine the Linux socket below takes up to 4 MB before a send
    // waits, so some 2800 replies (each logged) go out before the queue
    // passes its limit, which takes a while on a busy machine.
    std::string burst;
    for (int i = 0; i < 200; ++i) {
        burst += "HELP\r\n";
    }
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        closed = !greedy->SendRaw(burst);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(closed) << "the server kept queuing replies for a client that never reads";
    auto other = Connect();
    EXPECT_EQ(other->ReadLine(), "220 Welcome!");
}

TEST_F(ControlConnectionTest, CloseServiceWithClientsConnectedAndStartAgain)
{
    StartService();
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(Connect());
        ASSERT_EQ(clients.back()->ReadLine(), "220 Welcome!");
    }
    library.CloseService();
    for (auto& client : clients) {
        EXPECT_TRUE(client->WaitForClose());
    }
    StartService();
    auto again = Connect();
    EXPECT_EQ(again->ReadLine(), "220 Welcome!");
}
