// Data connections end to end: the real library loaded as a host loads it, a
// control client and data connections on 127.0.0.1, and real FTP clients
// (Python ftplib, curl) run as child processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <cstdio>
#include <set>
#include <thread>

#include "datachannel/DataChannelFixture.h"
#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"

namespace
{
using dctest::DataClient;
using dctest::Pattern;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::ControlClient;
using testsupport::FreeLoopbackPort;
using testsupport::PortOf;
using testsupport::Library;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// What the host's upload callbacks saw, in order.
struct HostLog
{
    std::mutex lock;
    std::vector<std::string> calls;  // lock

    void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
};

int OnStart(uint64_t* handle, const char* guid, unsigned, void* user)
{
    *handle = 77;
    static_cast<HostLog*>(user)->Add(std::string("start ") + guid);
    return 0;
}
int OnData(uint64_t handle, const char*, int length, unsigned offset, void* user)
{
    static_cast<HostLog*>(user)->Add("data " + std::to_string(handle) + " " + std::to_string(length) + "@" +
                                     std::to_string(offset));
    return 1;
}
int OnFinished(uint64_t handle, int result, void* user)
{
    static_cast<HostLog*>(user)->Add("finished " + std::to_string(handle) + " " + std::to_string(result));
    return 0;
}


class EndToEndTest : public testing::Test
{
protected:
    void SetUp() override
    {
        firstPassivePort = FreeLoopbackPort();
        library.AddUsr(const_cast<char*>("dev"), "pw", home.Path().c_str(), 0);
        library.SetPassivePorts(firstPassivePort, firstPassivePort);
        library.RegisterOnUploadStart(&host, &OnStart);
        library.RegisterOnUploadData(&host, &OnData);
        library.RegisterOnUploadFinished(&host, &OnFinished);
        port = FreeLoopbackPort();
        library.StartService("127.0.0.1", port);
        ASSERT_TRUE(testsupport::WaitForListening(port));
    }

    std::unique_ptr<ControlClient> Login()
    {
        auto client = std::make_unique<ControlClient>(port);
        EXPECT_EQ(client->ReadLine(), "220 Welcome!");
        client->Command("USER dev");
        EXPECT_EQ(client->Command("PASS pw"), "230 User sucessfully logged in.");
        return client;
    }

    // Runs a python3 ftplib script with the service port as its argument.
    testsupport::ProcessResult RunPython(const std::string& script)
    {
        const std::string path = scripts / "client.py";
        WriteFile(path, script);
        return RunProcess({"/usr/bin/env", "python3", path, std::to_string(port)});
    }

    HostLog host;
    TempDir home;
    TempDir scripts;
    Library library;
    uint16_t port = 0;
    uint16_t firstPassivePort = 0;
};

TEST_F(EndToEndTest, PassiveUploadListAndDownloadOverOneChannel)
{
    auto client = Login();
    const std::string announced = client->Command("PASV");
    EXPECT_EQ(announced, "227 Entering Passive Mode(127,0,0,1," + std::to_string(firstPassivePort / 256) + "," +
                             std::to_string(firstPassivePort % 256) + ").");
    EXPECT_EQ(client->Command("PASV"), announced);  // re-announced, no new port
    const uint16_t dataPort = PortOf(announced);

    {
        DataClient data;
        ASSERT_TRUE(data.Connect(dataPort));
        client->SendLine("STOR 0/{G-1}/sub/a.jpg");
        EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        ASSERT_TRUE(data.SendAll(std::string(70000, 'z')));
        data.Close();
        EXPECT_EQ(client->ReadLine(), "226 Transfer complete 70000 bytes recived.");
    }
    ASSERT_TRUE(WaitUntil([&] { return host.Calls().size() >= 3 && host.Calls().back() == "finished 77 1"; }));
    EXPECT_EQ(host.Calls().front(), "start {G-1}");
    EXPECT_EQ(host.Calls()[1], "data 77 " + host.Calls()[1].substr(8));
    {
        DataClient data;
        ASSERT_TRUE(data.Connect(dataPort));
        client->SendLine("STOR note.txt");
        EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        ASSERT_TRUE(data.SendAll("hello world"));
        data.Close();
        EXPECT_EQ(client->ReadLine(), "226 Transfer complete 11 bytes recived.");
    }
    EXPECT_EQ(ReadFile(home / "note.txt"), "hello world");
    {
        DataClient data;
        ASSERT_TRUE(data.Connect(dataPort));
        client->SendLine("LIST");
        EXPECT_EQ(client->ReadLine(), "150 Opening ASCII mode data connection for directory list.");
        EXPECT_THAT(data.ReceiveAll(), HasSubstr("-rwx------ 1 user group             11 "));
        EXPECT_EQ(client->ReadLine(), "226 Transfer complete");
    }
    {
        EXPECT_EQ(client->Command("REST 6"), "350 Restarting at 6.");
        DataClient data;
        ASSERT_TRUE(data.Connect(dataPort));
        client->SendLine("RETR /note.txt");
        EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        EXPECT_EQ(data.ReceiveAll(), "world");
        EXPECT_THAT(client->ReadLine(), StartsWith("226 Transfer complete 5 bytes transfered, speed="));
    }
}

TEST_F(EndToEndTest, ActiveTransfersAndPortChecks)
{
    auto client = Login();
    EXPECT_EQ(client->Command("STOR a.txt"), "503 Bad sequence of commands.");
    EXPECT_EQ(client->Command("PORT 127,0,0,1,4"),
              "501 Syntax error : Invalid number of parameters. Cmd=127,0,0,1,4");
    EXPECT_EQ(client->Command("PORT 10,0,0,1,4,1"),
              "501 Syntax error : Invalid number of parameters. Cmd=10,0,0,1,4,1");
    // No bounce to a service port of the client's machine, no port 0, no
    // numbers that wrap into some port.
    for (const char* reserved : {"127,0,0,1,0,21", "127,0,0,1,0,0", "127,0,0,1,3,255"}) {
        EXPECT_EQ(client->Command(std::string("PORT ") + reserved), "501 Data connections to ports below 1024 are refused.");
    }
    EXPECT_EQ(client->Command("PORT 127,0,0,1,300,1"),
              "501 Syntax error : Invalid number of parameters. Cmd=127,0,0,1,300,1");
    EXPECT_EQ(client->Command("RETR a.txt"), "503 Bad sequence of commands.") << "a refused PORT set nothing";

    WriteFile(home / "a.txt", "active bytes");
    uint16_t clientPort = 0;
    const testsupport::Socket listener = testsupport::ListenLoopback(clientPort);

    EXPECT_EQ(client->Command("PORT 127,0,0,1," + std::to_string(clientPort / 256) + "," +
                              std::to_string(clientPort % 256) + ",9"),
              "200 Port command successful.");
    client->SendLine("RETR a.txt");
    DataClient data;
    data.fd = testsupport::AcceptConnection(listener);
    EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    EXPECT_EQ(data.ReceiveAll(), "active bytes");
    EXPECT_THAT(client->ReadLine(), StartsWith("226 Transfer complete 12 bytes transfered, speed="));
    testsupport::CloseSocket(listener);
}

TEST_F(EndToEndTest, AnEmptyPoolAndAStrangerOnThePassivePort)
{
    auto first = Login();
    const uint16_t dataPort = PortOf(first->Command("PASV"));
    ASSERT_NE(dataPort, 0);
    auto second = Login();
    EXPECT_EQ(second->Command("PASV"), "550 PASV command failed. Server port resource used up.");

    WriteFile(home / "secret.txt", "secret");
    DataClient stranger;
    ASSERT_TRUE(stranger.Connect(dataPort, "127.0.0.2"));
    first->SendLine("RETR secret.txt");
    EXPECT_EQ(stranger.ReceiveAll(), "");
    DataClient owner;
    ASSERT_TRUE(owner.Connect(dataPort));
    EXPECT_EQ(first->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    EXPECT_EQ(owner.ReceiveAll(), "secret");
}

namespace
{
// A socket of another program that holds `port` on the loopback address, as the
// machine's own outgoing connections hold ports of the ephemeral range.
testsupport::Socket HoldPort(uint16_t port)
{
    return testsupport::ListenOn(port, "127.0.0.1", 1);
}
}  // namespace

TEST_F(EndToEndTest, PassivePortsHeldElsewhereAreSkippedForFreeOnesAndStayInThePool)
{
    // Six ports of the pool are held by other sockets, six are free (the
    // fixture's and five more). Each session keeps the channel it opens.
    std::vector<testsupport::Socket> holders;
    std::set<uint16_t> heldPorts;
    for (int i = 0; i < 6; ++i) {
        const uint16_t port = FreeLoopbackPort();
        holders.push_back(HoldPort(port));
        ASSERT_NE(holders.back(), testsupport::kNoSocket);
        heldPorts.insert(port);
        library.SetPassivePorts(port, port);
    }
    std::set<uint16_t> freePorts{firstPassivePort};
    while (freePorts.size() < 6) {
        const uint16_t port = FreeLoopbackPort();
        if (heldPorts.count(port) == 0 && freePorts.insert(port).second) {
            library.SetPassivePorts(port, port);
        }
    }
    WriteFile(home / "x.txt", "passive bytes");
    std::vector<std::unique_ptr<ControlClient>> sessions;
    std::vector<uint16_t> sessionPorts;
    for (int i = 0; i < 6; ++i) {
        sessions.push_back(Login());
        const std::string reply = sessions.back()->Command("PASV");
        EXPECT_EQ(freePorts.count(PortOf(reply)), 1u) << "PASV " << i << ": " << reply;
        sessionPorts.push_back(PortOf(reply));
    }
    EXPECT_EQ(std::set<uint16_t>(sessionPorts.begin(), sessionPorts.end()), freePorts);
    // The channels serve.
    sessions.back()->SendLine("RETR x.txt");
    DataClient data;
    ASSERT_TRUE(data.Connect(sessionPorts.back()));
    EXPECT_EQ(sessions.back()->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    EXPECT_EQ(data.ReceiveAll(), "passive bytes");
    EXPECT_THAT(sessions.back()->ReadLine(), StartsWith("226 Transfer complete 13 bytes transfered"));
    // With only held ports left the answer is 425; they stay in the pool and
    // are handed out once their holders let go.
    auto seventh = Login();
    EXPECT_EQ(seventh->Command("PASV"), "425 Can't open data connection.");
    for (const testsupport::Socket holder : holders) {
        testsupport::CloseSocket(holder);
    }
    EXPECT_EQ(heldPorts.count(PortOf(seventh->Command("PASV"))), 1u);
}

TEST_F(EndToEndTest, PythonFtplibStoresListsAndRetrieves)
{
    SKIP_WITHOUT_LINUX_CLIENTS();
    const std::string payload = Pattern(300000);
    WriteFile(scripts / "payload.bin", payload);
    const auto result = RunPython(R"(import ftplib, io, sys
ftp = ftplib.FTP()
ftp.connect('127.0.0.1', int(sys.argv[1]), timeout=20)
ftp.login('dev', 'pw')
with open(')" + (scripts / "payload.bin") + R"(', 'rb') as f:
    print(ftp.storbinary('STOR up.bin', f))
lines = []
print(ftp.retrlines('LIST', lines.append))
print('\n'.join(lines))
got = io.BytesIO()
print(ftp.retrbinary('RETR up.bin', got.write))
open(')" + (scripts / "down.bin") + R"(', 'wb').write(got.getvalue())
ftp.putcmd('QUIT')
print(ftp.getline())
print(ftp.getline())
)");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("226 Transfer complete 300000 bytes recived."));
    EXPECT_THAT(result.output, HasSubstr("-rwx------ 1 user group         300000 "));
    EXPECT_THAT(result.output, HasSubstr("426 Data connection closed.\n220 GoodBye!"));
    EXPECT_TRUE(ReadFile(home / "up.bin") == payload);
    EXPECT_TRUE(ReadFile(scripts / "down.bin") == payload);
}

TEST_F(EndToEndTest, CurlUploadsListsAndDownloads)
{
    SKIP_WITHOUT_LINUX_CLIENTS();
    const std::string payload = Pattern(200001);
    WriteFile(scripts / "c.bin", payload);
    // Each curl run takes a port; a released channel gives its port back
    // only once its thread has ended.
    for (int extra = 0; extra < 3; ++extra) {
        const uint16_t passive = FreeLoopbackPort();
        library.SetPassivePorts(passive, passive);
    }
    const std::string base = "ftp://dev:pw@127.0.0.1:" + std::to_string(port) + "/";
    auto upload = RunProcess({"/usr/bin/curl", "-sS", "--max-time", "20", "-T", scripts / "c.bin", base + "c.bin"});
    EXPECT_TRUE(ReadFile(home / "c.bin") == payload) << upload.output;
    auto listing = RunProcess({"/usr/bin/curl", "-sS", "--max-time", "20", base});
    EXPECT_THAT(listing.output, HasSubstr("200001 "));
    auto download =
        RunProcess({"/usr/bin/curl", "-sS", "--max-time", "20", "-o", scripts / "back.bin", base + "c.bin"});
    EXPECT_TRUE(ReadFile(scripts / "back.bin") == payload) << download.output;
}
}  // namespace

namespace
{
// The one log file below `folder`, or a note that says why there is none.
std::string OnlyLogText(const std::string& folder)
{
    const auto files = testsupport::FilesBelow(folder);
    return files.size() == 1 ? ReadFile(files[0]) : "log files: " + std::to_string(files.size());
}

// Keeps the log as the host's storage-name callback found it.
int LogAtStorageName(unsigned, const char*, char*, void* user)
{
    auto* seen = static_cast<std::pair<std::string, std::string>*>(user);
    seen->second = OnlyLogText(seen->first);
    return 0;
}
}  // namespace

// A command's log lines are written together: each must be in the file by
// the time the host is asked for a name, the reply reaches the client, or
// the channel's thread logs its own lines.
TEST_F(EndToEndTest, ACommandsLogLinesAreInTheFileBeforeWhatFollowsThem)
{
    TempDir logs;
    std::pair<std::string, std::string> atStorageName{logs.Path(), ""};
    library.CloseService();
    auto setOption = reinterpret_cast<decltype(&ZENDRO_SetOption)>(library.Symbol("ZENDRO_SetOption"));
    ASSERT_EQ(setOption("log.folder", logs.Path().c_str()), 0);
    library.RegisterOnStorageName(&atStorageName, &LogAtStorageName);
    library.StartService("127.0.0.1", port);
    ASSERT_TRUE(testsupport::WaitForListening(port));

    auto client = Login();
    const uint16_t dataPort = PortOf(client->Command("PASV"));
    const std::string again = client->Command("PASV");  // the channel is there: the worker replies
    const std::string afterPasv = OnlyLogText(logs.Path());
    EXPECT_THAT(afterPasv, HasSubstr("] CFTPCmds::DoPASVCmd PASV \n\r\n["));
    EXPECT_THAT(afterPasv, HasSubstr("] CFTPSession::SendFtpResponse " + again + "\n\r\n"));

    DataClient data;
    ASSERT_TRUE(data.Connect(dataPort));
    client->SendLine("STOR 0/{G-9}/logged.jpg");
    EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    EXPECT_THAT(atStorageName.second, HasSubstr("] CFTPCmds::DoSTORCmd STOR 0/{G-9}/logged.jpg\n\r\n"));
    EXPECT_THAT(atStorageName.second, HasSubstr("] CFTPCmds::DoSTORCmd New STOR 0/{G-9}/logged.jpg\n\r\n"));
    const std::string afterStor = OnlyLogText(logs.Path());
    const size_t queued = afterStor.find("] CFTPCmds::DoSTORCmd, strParam:0/{G-9}/logged.jpg, nMode:0\r\n");
    ASSERT_NE(queued, std::string::npos) << afterStor;
    EXPECT_LT(queued, afterStor.find("] CFTPSession::SendFtpResponse 150 ")) << "the channel's 150 comes after";

    client->SendLine("STOR");  // refused on the worker, after its line
    EXPECT_EQ(client->ReadLine(), "501 Syntax error : Invalid number of parameters. Cmd=STOR ");
    EXPECT_THAT(OnlyLogText(logs.Path()), HasSubstr("] CFTPSession::SendFtpResponse 501 Syntax error"));
    ASSERT_TRUE(data.SendAll("logged"));
    data.Close();
    EXPECT_EQ(client->ReadLine(), "226 Transfer complete 6 bytes recived.");
}

TEST_F(EndToEndTest, AborAndQuitReleaseTheChannelAndItsPort)
{
    auto client = Login();
    const std::string announced = client->Command("PASV");
    ASSERT_EQ(PortOf(announced), firstPassivePort) << announced;
    EXPECT_EQ(client->Command("ABOR"), "426 Data connection closed.");
    EXPECT_EQ(client->ReadLine(), "226 ABOR command successful.");
    EXPECT_EQ(client->Command("ABOR"), "226 ABOR command successful.") << "no channel any more";

    // The one pool port comes back once the released channel has ended.
    std::string again;
    ASSERT_TRUE(WaitUntil([&] {
        again = client->Command("PASV");
        return again.rfind("227 ", 0) == 0;
    })) << again;
    EXPECT_EQ(PortOf(again), firstPassivePort);
    EXPECT_EQ(client->Command("QUIT"), "426 Data connection closed.");
    EXPECT_EQ(client->ReadLine(), "220 GoodBye!");
    EXPECT_TRUE(client->WaitForClose());
}

TEST_F(EndToEndTest, AborEndsAnUploadBlockedOnASilentClient)
{
    auto client = Login();
    const uint16_t dataPort = PortOf(client->Command("PASV"));
    ASSERT_NE(dataPort, 0);
    DataClient data;
    ASSERT_TRUE(data.Connect(dataPort));
    client->SendLine("STOR 0/{G1}/a.jpg");
    EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    ASSERT_TRUE(data.SendAll(std::string(1000, 'x')));
    ASSERT_TRUE(WaitUntil([&] { return host.Calls().size() >= 2; }));  // start, first block
    client->SendLine("ABOR");
    std::vector<std::string> replies;
    for (int i = 0; i < 3; ++i) {
        replies.push_back(client->ReadLine());
    }
    EXPECT_THAT(replies, testing::UnorderedElementsAre("426 Data connection closed.", "226 ABOR command successful.",
                                                       "226 Transfer complete 1000 bytes recived."));
    ASSERT_TRUE(WaitUntil([&] { return host.Calls().size() == 3; }));
    EXPECT_EQ(host.Calls().back(), "finished 77 1");
}

// A service that stops cuts the uploads still running: the client never reads
// 226 for bytes the server did not keep (it must send them again), and the
// host hears of a failed upload.
TEST_F(EndToEndTest, AnUploadCutShortByTheServiceStopIsNeverAcknowledged)
{
    auto client = Login();
    const uint16_t dataPort = PortOf(client->Command("PASV"));
    DataClient data;
    ASSERT_TRUE(data.Connect(dataPort));
    client->SendLine("STOR cut.bin");
    EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    ASSERT_TRUE(data.SendAll(std::string(100000, 'c')));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(home / "cut.bin") &&
                                       std::filesystem::file_size(home / "cut.bin") == 100000; }));

    library.CloseService();
    // The data connection is gone; whatever came on the control connection
    // before it closed, it was no 226.
    std::string replies;
    for (std::string line; !(line = client->ReadLine(2000)).empty();) {
        replies += line + "\n";
    }
    EXPECT_EQ(replies.find("226"), std::string::npos) << replies;
    ASSERT_TRUE(WaitUntil([&] { return !host.Calls().empty() && host.Calls().back().rfind("finished", 0) == 0; }));
    EXPECT_EQ(host.Calls().back(), "finished 77 0");
}
