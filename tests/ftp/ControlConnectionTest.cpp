// The control connection end to end: the real library loaded with dlopen,
// real clients on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"

using testsupport::ControlClient;
using testsupport::FreeLoopbackPort;
using testsupport::Library;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace
{
const char* const kLoginFirst = "530 Please login with USER and PASS";
const char* const kTooMany = "530 Too many connection to the server, please try once again later!";
const char* const kControlRefused = "501 Syntax error: control characters are not allowed in commands.";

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
    // A lone CR, a lone LF or a NUL stays inside the line, which is then
    // refused: no reply can carry a bare line feed.
    for (const std::string& line : {std::string("HELP x\rHELP y"), std::string("HELP a\nb"),
                                   std::string("HELP z\0junk", 11), std::string("HE\x1bLP")}) {
        client->SendRaw(line + "\r\n");
        EXPECT_EQ(client->ReadLine(), kControlRefused);
    }
    // A 2000-byte verb is one verb.
    client->SendRaw(std::string(2000, 'q') + "\r\n");
    EXPECT_EQ(client->ReadLine(), kLoginFirst);
    EXPECT_EQ(client->Pending(), "");
}

TEST_F(ControlConnectionTest, SessionLimitCountsLoggedInSessions)
{
    TempDir home;
    library.AddUsr(const_cast<char*>("dev"), "pw", home.Path().c_str(), 0);
    struct Case
    {
        unsigned short limit;
        int admitted;
    };
    // A limit of 0 has always let one device in.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
        library.SetMaxSession(c.limit);
        StartService();
        std::vector<std::unique_ptr<ControlClient>> clients;
        for (int i = 0; i <= c.admitted; ++i) {
            clients.push_back(Connect());
            EXPECT_EQ(clients.back()->ReadLine(), "220 Welcome!") << "limit " << c.limit;
            clients.back()->Command("USER dev");
            EXPECT_EQ(clients.back()->Command("PASS pw"),
                      i < c.admitted ? "230 User sucessfully logged in." : kTooMany)
                << "limit " << c.limit << ", login " << i + 1;
        }
        EXPECT_EQ(clients.back()->Command("NOOP"), kLoginFirst) << "the refused client stays connected";
        library.CloseService();
    }
}

TEST_F(ControlConnectionTest, ACommandHoldingAControlCharacterDoesNothing)
{
    TempDir home;
    library.AddUsr(const_cast<char*>("dev"), "pw", home.Path().c_str(), 0);
    StartService();
    auto client = Connect();
    ASSERT_EQ(client->ReadLine(), "220 Welcome!");
    // Not even the login: USER with a line feed in it sets no name.
    client->SendRaw("USER dev\nPASS pw\r\nPASS pw\r\n");
    EXPECT_EQ(client->ReadLine(), kControlRefused);
    EXPECT_EQ(client->ReadLine(), "503 Login with USER first.");
    client->Command("USER dev");
    ASSERT_EQ(client->Command("PASS pw"), "230 User sucessfully logged in.");
    // A name that would forge a listing entry or a folder never reaches the disk.
    const std::string forging[] = {
        "MKD real.jpg\n-rwxrwxrwx 1 owner group 26 Jan 01 00:00 FORGED.jpg",
        std::string("MKD half\0name", 13),
        "CWD up\rdown",
        "MKD bell\x07",
        "DELE x\x1b[2J",
    };
    for (const std::string& line : forging) {
        client->SendRaw(line + "\r\n");
        EXPECT_EQ(client->ReadLine(), kControlRefused) << line;
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.Path()));
    EXPECT_EQ(client->Command("PWD"), "257 \"/\" is current directory.");
#if !defined(_WIN32)
    // A tab is no control character here: names may hold one (Windows file
    // names cannot).
    EXPECT_EQ(client->Command("MKD tab\there"), "200 MKD OK");
    EXPECT_TRUE(std::filesystem::is_directory(home / "tab\there"));
#endif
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
