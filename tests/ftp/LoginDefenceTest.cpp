// Password guessing, connection hoarding and lockouts, end to end: the real
// library loaded with dlopen, attackers and honest clients on loopback
// addresses (127.0.0.2 stands for a second machine), curl for the honest
// transfers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace
{
// Replies, and the address that stands for an attacker's machine.
const std::string kWelcome = "220 Welcome!";
const std::string kLoggedIn = "230 User sucessfully logged in.";
const std::string kFailed = "530 Not logged in,user or password incorrect!";
const std::string kLoginFirst = "530 Please login with USER and PASS";
const std::string kTooManySessions = "530 Too many connection to the server, please try once again later!";
const std::string kTooManyWaiting = "421 Too many connection to the server, please try once again later!";
const char* const kAttacker = "127.0.0.2";

class LoginDefenceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        library.AddUsr(const_cast<char*>("dev"), "pw", home.Path().c_str(), 0);
        const uint16_t passive = testsupport::ReservePortBlock();
        ASSERT_NE(passive, 0);
        library.SetPassivePorts(passive, static_cast<uint16_t>(passive + 15));
    }

    void SetOption(const char* name, const char* value)
    {
        auto setOption = reinterpret_cast<decltype(&ZENDRO_SetOption)>(library.Symbol("ZENDRO_SetOption"));
        ASSERT_EQ(setOption(name, value), 0) << name << "=" << value;
    }

    void Start()
    {
        port = testsupport::FreeLoopbackPort();
        library.StartService("127.0.0.1", port);
        ASSERT_TRUE(testsupport::WaitForListening(port));
    }

    std::unique_ptr<ControlClient> Connect(const char* source = nullptr)
    {
        auto client = std::make_unique<ControlClient>(port, "127.0.0.1", source);
        EXPECT_TRUE(client->Connected());
        return client;
    }

    // A greeted connection after USER; the PASS is the caller's.
    std::unique_ptr<ControlClient> Greeted(const std::string& user = "dev", const char* source = nullptr)
    {
        auto client = Connect(source);
        EXPECT_EQ(client->ReadLine(), kWelcome);
        EXPECT_EQ(client->Command("USER " + user), "331 User name ok,need password.");
        return client;
    }

    std::unique_ptr<ControlClient> LoggedIn(const char* source = nullptr)
    {
        auto client = Greeted("dev", source);
        EXPECT_EQ(client->Command("PASS pw"), kLoggedIn);
        return client;
    }

    // An honest device's upload and download with curl, checked byte for byte.
    // Left out under Wine, where the Linux curl started by the Windows test
    // program did not complete its transfers; Linux runs the same cases.
    void ExpectHonestTransfersWork(const std::string& name)
    {
        if (RunningUnderWine()) {
            return;
        }
        std::string payload(100003, '\0');
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
        }
        WriteFile(scratch / name, payload);
        const std::string url = "ftp://dev:pw@127.0.0.1:" + std::to_string(port) + "/" + name;
        const auto upload = RunProcess({"/usr/bin/curl", "-sS", "--max-time", "20", "-T", scratch / name, url});
        EXPECT_TRUE(ReadFile(home / name) == payload) << upload.output;
        const auto download =
            RunProcess({"/usr/bin/curl", "-sS", "--max-time", "20", "-o", scratch / (name + ".back"), url});
        EXPECT_TRUE(ReadFile(scratch / (name + ".back")) == payload) << download.output;
    }

    TempDir home;
    TempDir scratch;
    Library library;
    uint16_t port = 0;
};
}  // namespace

TEST_F(LoginDefenceTest, AFailedPasswordIsAnsweredLateWithoutHoldingAWorker)
{
    SetOption("login.fail-delay-ms", "3000");
    Start();
    // More guessers than the server has workers (processors x 2 + 2), each
    // with a command queued behind its wrong password.
    const int guessers = static_cast<int>(std::thread::hardware_concurrency()) * 2 + 6;
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < guessers; ++i) {
        clients.push_back(Greeted("dev", kAttacker));
        clients.back()->SendRaw("PASS guess" + std::to_string(i) + "\r\nNOOP\r\n");
    }
    // An honest device logs in at once, while every guess still waits: a
    // worker asleep per guess would have left it waiting behind them.
    auto honest = LoggedIn();
    for (auto& client : clients) {
        EXPECT_EQ(client->ReadLine(1), "") << "a 530 came before its delay";
    }
    EXPECT_EQ(honest->Command("PWD"), "257 \"/\" is current directory.");
    // Then each guess gets its 530, and only after it the queued command.
    for (auto& client : clients) {
        EXPECT_EQ(client->ReadLine(10000), kFailed);
        EXPECT_EQ(client->ReadLine(), kLoginFirst);
    }
    ExpectHonestTransfersWork("after-guesses.bin");
}

TEST_F(LoginDefenceTest, TheThirdFailureClosesTheConnectionAndAFailedReloginLogsOut)
{
    SetOption("login.fail-delay-ms", "50");
    Start();
    auto guesser = Greeted("dev", kAttacker);
    EXPECT_EQ(guesser->Command("PASS a"), kFailed);
    EXPECT_EQ(guesser->Command("PASS b"), kFailed);
    guesser->SendRaw("PASS c\r\nPASS pw\r\n");
    EXPECT_EQ(guesser->ReadLine(), kFailed);
    EXPECT_TRUE(guesser->WaitForClose());
    EXPECT_EQ(guesser->Pending(), "") << "the password after the third failure was tried";

    // "USER intruder" and a wrong password on a logged-in session end its login.
    auto device = LoggedIn();
    EXPECT_EQ(device->Command("USER intruder"), "331 User name ok,need password.");
    EXPECT_EQ(device->Command("PASS bad"), kFailed);
    EXPECT_EQ(device->Command("PWD"), kLoginFirst);
    EXPECT_EQ(device->Command("USER dev"), "331 User name ok,need password.");
    EXPECT_EQ(device->Command("PASS pw"), kLoggedIn);
    ExpectHonestTransfersWork("after-relogin.bin");
}

TEST_F(LoginDefenceTest, TheSessionLimitCountsLoggedInSessionsAndNoMore)
{
    constexpr int kLimit = 50;
    library.SetMaxSession(kLimit);
    Start();
    // Many devices behind one address log in up to the limit, exactly.
    std::vector<std::unique_ptr<ControlClient>> devices;
    for (int i = 0; i < kLimit; ++i) {
        devices.push_back(LoggedIn());
    }
    auto extra = Greeted();
    EXPECT_EQ(extra->Command("PASS pw"), kTooManySessions);
    EXPECT_EQ(extra->Command("NOOP"), kLoginFirst) << "the refusal does not close the connection";
    // A place set free is taken by the next login.
    EXPECT_EQ(devices.back()->Command("QUIT"), "220 GoodBye!");
    devices.pop_back();
    EXPECT_TRUE(WaitUntil([&] { return extra->Command("PASS pw") == kLoggedIn; }));
}

TEST_F(LoginDefenceTest, ConnectionsWaitingToLogInAreBoundedAndKeepNoDeviceOut)
{
    library.SetMaxSession(3);
    SetOption("login.max-pending", "3");
    Start();
    // Connections that never log in fill the waiting places...
    std::vector<std::unique_ptr<ControlClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(Connect(kAttacker));
        EXPECT_EQ(idle.back()->ReadLine(), kWelcome);
    }
    // ...and the next is refused with 421 and closed.
    auto refused = Connect(kAttacker);
    EXPECT_EQ(refused->ReadLine(), kTooManyWaiting);
    EXPECT_TRUE(refused->WaitForClose());
    // The logged-in places stay for devices: one leaves the waiting room by
    // logging in, which lets the next device connect and log in too.
    auto first = Connect();
    EXPECT_EQ(first->ReadLine(), kTooManyWaiting);
    idle.front()->Command("USER dev");
    EXPECT_EQ(idle.front()->Command("PASS pw"), kLoggedIn);
    auto second = LoggedIn();
    ExpectHonestTransfersWork("while-hoarded.bin");
}

TEST_F(LoginDefenceTest, AConnectionThatNeverLogsInIsClosedAtTheDeadline)
{
    SetOption("login.timeout-s", "1");
    Start();
    auto idle = Connect(kAttacker);
    ASSERT_EQ(idle->ReadLine(), kWelcome);
    auto chatty = Connect(kAttacker);
    ASSERT_EQ(chatty->ReadLine(), kWelcome);
    auto device = LoggedIn();
    // Commands do not move the deadline; only a login does.
    for (int i = 0; i < 3; ++i) {
        chatty->SendLine("NOOP");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_TRUE(idle->WaitForClose(10000));
    EXPECT_EQ(idle->Pending(), "");
    EXPECT_TRUE(chatty->WaitForClose(10000));
    EXPECT_EQ(device->Command("PWD"), "257 \"/\" is current directory.");
}

TEST_F(LoginDefenceTest, ThePerAddressLimitRefusesThatAddressOnly)
{
    SetOption("connections.per-address", "2");
    Start();
    auto a = Connect(kAttacker);
    auto b = Connect(kAttacker);
    EXPECT_EQ(a->ReadLine(), kWelcome);
    EXPECT_EQ(b->ReadLine(), kWelcome);
    auto third = Connect(kAttacker);
    EXPECT_EQ(third->ReadLine(), "421 Too many connections from your address, please try again later.");
    EXPECT_TRUE(third->WaitForClose());
    auto device = LoggedIn();
    // A closed connection gives its address's place back.
    a.reset();
    EXPECT_TRUE(WaitUntil([&] { return Connect(kAttacker)->ReadLine() == kWelcome; }));
}

TEST_F(LoginDefenceTest, ALockedOutAddressIsRefusedAndOthersAreNot)
{
    SetOption("login.fail-delay-ms", "20");
    SetOption("lockout.failures", "3");
    SetOption("lockout.window-s", "60");
    SetOption("lockout.duration-s", "60");
    Start();
    auto guesser = Greeted("dev", kAttacker);
    EXPECT_EQ(guesser->Command("PASS a"), kFailed);
    EXPECT_EQ(guesser->Command("PASS b"), kFailed);
    auto other = Greeted("dev", kAttacker);
    EXPECT_EQ(other->Command("PASS c"), kFailed);
    // Locked out now: even the right password fails on an open connection,
    // and a new connection from the address is refused.
    EXPECT_EQ(other->Command("PASS pw"), kFailed);
    auto refused = Connect(kAttacker);
    EXPECT_EQ(refused->ReadLine(), "421 Too many failed logins from your address, please try again later.");
    EXPECT_TRUE(refused->WaitForClose());
    ExpectHonestTransfersWork("beside-lockout.bin");
}

TEST_F(LoginDefenceTest, WithTheDefaultsManyFailuresFromOneAddressLockNobodyOut)
{
    SetOption("login.fail-delay-ms", "0");
    Start();
    for (int connection = 0; connection < 10; ++connection) {
        auto guesser = Greeted();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(guesser->Command("PASS wrong"), kFailed);
        }
        EXPECT_TRUE(guesser->WaitForClose());
    }
    std::vector<std::unique_ptr<ControlClient>> fleet;
    for (int i = 0; i < 30; ++i) {
        fleet.push_back(LoggedIn());
    }
    ExpectHonestTransfersWork("after-failures.bin");
}

TEST_F(LoginDefenceTest, EveryLoginSuccessAndFailureIsLoggedWithTheClientAddress)
{
    SetOption("login.fail-delay-ms", "0");
    library.Initialize();
    Start();
    // Names unique to this run, so that the log files of other runs in the
    // same folder cannot answer for it.
    const std::string user = "probe-" + std::to_string(::getpid()) + "-" + std::to_string(port);
    library.AddUsr(const_cast<char*>(user.c_str()), "right", home.Path().c_str(), 0);
    auto attacker = Greeted(user, kAttacker);
    EXPECT_EQ(attacker->Command("PASS wrong"), kFailed);
    auto device = Greeted(user);
    EXPECT_EQ(device->Command("PASS right"), kLoggedIn);
    const std::string longName = user + std::string(2000, 'n');
    EXPECT_EQ(device->Command("USER " + longName), "331 User name ok,need password.");
    EXPECT_EQ(device->Command("PASS wrong"), kFailed);
    library.CloseService();

    const std::string logFolder = testsupport::TextOf(std::filesystem::path(ExecutablePath()).parent_path() / "Log");
    std::string log;
    for (const auto& file : testsupport::FilesBelow(logFolder)) {
        const std::string content = ReadFile(file);
        if (content.find(user) != std::string::npos) {
            log += content;
        }
    }
    const std::string failed = "CFTPCmds::DoPASSCmd, login failed from 127.0.0.2, user \"" + user + "\", 1 of 3";
    const std::string succeeded = "CFTPCmds::DoPASSCmd, login succeeded from 127.0.0.1, user \"" + user + "\"";
    EXPECT_NE(log.find(failed), std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find(succeeded), std::string::npos);
    // A long name is cut in the log.
    const std::string cut = "login failed from 127.0.0.1, user \"" + longName.substr(0, 512) + "...[" +
                            std::to_string(longName.size() - 512) + " more bytes]\"";
    EXPECT_NE(log.find(cut), std::string::npos);
    EXPECT_EQ(log.find(longName), std::string::npos);
}
