// The transfer commands over real sockets on 127.0.0.1 with the library
// loaded as a host loads it: what the LIST family lists (and that it never
// moves the session or creates anything), and how a restart offset is used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>
#include <utility>

#include "datachannel/DataChannelFixture.h"
#include "foundation/StrUtils.h"
#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"

namespace
{
using dctest::DataClient;
using dctest::Pattern;
using testing::HasSubstr;
using testing::StartsWith;
using testing::UnorderedElementsAre;
using testsupport::ControlClient;
using testsupport::FreeLoopbackPort;
using testsupport::PortOf;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Every file and folder below `root`, relative to it, sorted.
std::vector<std::string> EntriesBelow(const std::string& root)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(fs::relative(entry.path(), root).generic_string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> Lines(const std::string& data)
{
    std::vector<std::string> lines = StrSplit(data, "\r\n");
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// The replies and the data of one transfer command.
struct tagTransfer
{
    std::vector<std::string> replies;
    std::string data;
};

// Adds the account "dev" at `home`, gives three passive ports and starts
// the service on a free loopback port, which it returns.
uint16_t StartServing(testsupport::Library& library, const TempDir& home)
{
    library.AddUsr(const_cast<char*>("dev"), "pw", home.Path().c_str(), 0);
    for (int passive = 0; passive < 3; ++passive) {
        const uint16_t free = FreeLoopbackPort();
        library.SetPassivePorts(free, free);
    }
    const uint16_t port = FreeLoopbackPort();
    library.StartService("127.0.0.1", port);
    return port;
}

class TransferCommandsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        port = StartServing(library, home);
        ASSERT_TRUE(testsupport::WaitForListening(port));
        client = Login();
        dataPort = PortOf(client->Command("PASV"));
        ASSERT_NE(dataPort, 0);
    }

    std::unique_ptr<ControlClient> Login()
    {
        auto session = std::make_unique<ControlClient>(port);
        EXPECT_EQ(session->ReadLine(), "220 Welcome!");
        session->Command("USER dev");
        EXPECT_EQ(session->Command("PASS pw"), "230 User sucessfully logged in.");
        return session;
    }

    // Connects to the passive port, sends `command` (and `upload`, if any,
    // after the 150 reply) and collects the replies up to the final one.
    tagTransfer Transfer(const std::string& command, const std::string* upload = nullptr)
    {
        tagTransfer result;
        DataClient data;
        EXPECT_TRUE(data.Connect(dataPort));
        client->SendLine(command);
        result.replies.push_back(client->ReadLine());
        if (result.replies.back().rfind("150 ", 0) != 0) {
            return result;
        }
        if (upload != nullptr) {
            data.SendAll(*upload);  // a refused upload may have closed it already
            data.Close();
        } else {
            result.data = data.ReceiveAll();
        }
        result.replies.push_back(client->ReadLine());
        return result;
    }

    std::string Store(const std::string& command, const std::string& bytes)
    {
        const tagTransfer done = Transfer(command, &bytes);
        return done.replies.back();
    }

    TempDir home;
    testsupport::Library library;
    uint16_t port = 0;
    uint16_t dataPort = 0;
    std::unique_ptr<ControlClient> client;
};

TEST_F(TransferCommandsTest, ListingsSkipOptionsAndNeverMoveOrCreate)
{
    fs::create_directories(home / "sub/deeper");
    WriteFile(home / "sub/a.txt", "12345");
    WriteFile(home / "top.txt", "top");
    WriteFile(home / "in-small-1.bin", "1");
    WriteFile(home / "in-small-2.bin", "22");
    const std::vector<std::string> before = EntriesBelow(home.Path());

    const std::string listOpening = "150 Opening ASCII mode data connection for directory list.";
    struct Case
    {
        std::string command;
        std::vector<std::string> lines;  // NLST: the names; LIST: the names that end the lines
    };
    const std::vector<Case> cases = {
        {"NLST", {"sub", "top.txt", "in-small-1.bin", "in-small-2.bin"}},
        {"NLST -1", {"sub", "top.txt", "in-small-1.bin", "in-small-2.bin"}},
        {"NLST -la /", {"sub", "top.txt", "in-small-1.bin", "in-small-2.bin"}},
        {"NLST in-small*", {"in-small-1.bin", "in-small-2.bin"}},
        {"NLST in-small-?.bin", {"in-small-1.bin", "in-small-2.bin"}},
        {"NLST sub", {"deeper", "a.txt"}},
        {"NLST sub/*.txt", {"sub/a.txt"}},
        {"NLST sub/a.txt", {"sub/a.txt"}},
        {"NLST nothing*", {}},
        {"LIST -a", {" sub", " top.txt", " in-small-1.bin", " in-small-2.bin"}},
        {"LIST -la sub", {" deeper", " a.txt"}},
        {"DIR sub/a.txt", {" a.txt"}},
        {"LS *.txt", {" top.txt"}},
        {"LIST -R", {" sub", " top.txt", " in-small-1.bin", " in-small-2.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const tagTransfer done = Transfer(c.command);
        ASSERT_EQ(done.replies, (std::vector<std::string>{listOpening, "226 Transfer complete"}));
        const std::vector<std::string> lines = Lines(done.data);
        ASSERT_EQ(lines.size(), c.lines.size()) << done.data;
        for (const std::string& expected : c.lines) {
            const bool names = c.command.rfind("NLST", 0) == 0;
            const bool listed = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                if (names) {
                    return line == expected;
                }
                return line.size() > expected.size() &&
                       line.compare(line.size() - expected.size(), expected.size(), expected) == 0;
            });
            EXPECT_TRUE(listed) << expected << " in\n" << done.data;
        }
    }
    EXPECT_THAT(Transfer("LIST top.txt").data, StartsWith("-rwx------ 1 user group              3 "));

    for (const char* missing : {"LIST missing", "NLST -a gone", "LIST missing/*.txt", "DIR top.txt/x"}) {
        EXPECT_EQ(client->Command(missing), "550 No such file or directory.") << missing;
    }
    EXPECT_EQ(client->Command("PWD"), "257 \"/\" is current directory.");
    EXPECT_EQ(EntriesBelow(home.Path()), before);

    // From a subfolder, relative and absolute names.
    client->Command("CWD sub");
    EXPECT_THAT(Lines(Transfer("NLST").data), UnorderedElementsAre("deeper", "a.txt"));
    EXPECT_THAT(Lines(Transfer("NLST /*.bin").data), UnorderedElementsAre("/in-small-1.bin", "/in-small-2.bin"));
    EXPECT_THAT(Lines(Transfer("NLST /").data), UnorderedElementsAre("sub", "top.txt", "in-small-1.bin", "in-small-2.bin"));
    EXPECT_EQ(client->Command("PWD"), "257 \"/sub\" is current directory.");
    EXPECT_EQ(EntriesBelow(home.Path()), before);
}

TEST_F(TransferCommandsTest, NamesThatAreNotUtf8KeepTheirBytesEveryWay)
{
    if (testsupport::RunningUnderWine()) {
        GTEST_SKIP() << testsupport::kWineNameLimit;
    }
    const std::string latin1 = "caf\xe9.txt";
    const std::string other = "caf\xff.txt";
    EXPECT_THAT(Store("STOR " + latin1, "first"), StartsWith("226 "));
    EXPECT_THAT(Store("STOR " + other, "second"), StartsWith("226 "));
    EXPECT_EQ(ReadFile(home / latin1), "first");
    EXPECT_EQ(ReadFile(home / other), "second");
    EXPECT_EQ(Transfer("RETR " + latin1).data, "first");
    EXPECT_THAT(Lines(Transfer("NLST").data), UnorderedElementsAre(latin1, other));
    EXPECT_THAT(Transfer("LIST " + latin1).data, HasSubstr(" " + latin1 + "\r\n"));
    EXPECT_EQ(client->Command("SIZE " + other), "213 6");
    EXPECT_EQ(client->Command("DELE " + other), "250  \"" + other + "\" wsa deleted successfully");
    EXPECT_EQ(EntriesBelow(home.Path()), std::vector<std::string>{latin1});
}

TEST_F(TransferCommandsTest, UploadsLandWhereTheirNamesSay)
{
    fs::create_directories(home / "sub");
    EXPECT_THAT(client->Command("CWD sub"), StartsWith("250 "));
    EXPECT_THAT(Store("STOR rel.bin", "relative"), StartsWith("226 "));
    EXPECT_THAT(Store("STOR /abs.bin", "absolute"), StartsWith("226 "));
    EXPECT_THAT(Store("APPE /abs.bin", "+"), StartsWith("226 "));
    EXPECT_THAT(Store("STOR /sub/deeper.bin", "deeper"), StartsWith("226 "));
    EXPECT_THAT(Store("STOR ../../../up.bin", "contained"), StartsWith("226 "));
    EXPECT_EQ(ReadFile(home / "sub/rel.bin"), "relative");
    EXPECT_EQ(ReadFile(home / "abs.bin"), "absolute+");
    EXPECT_EQ(ReadFile(home / "sub/deeper.bin"), "deeper");
    EXPECT_EQ(Transfer("RETR /abs.bin").data, "absolute+");
    EXPECT_EQ(EntriesBelow(home.Path()),
              (std::vector<std::string>{"abs.bin", "sub", "sub/deeper.bin", "sub/rel.bin", "sub/up.bin"}));
}

TEST_F(TransferCommandsTest, RestartOffsetServesOnlyTheNextTransfer)
{
    WriteFile(home / "note.txt", "hello world");
    EXPECT_EQ(client->Command("REST 6"), "350 Restarting at 6.");
    EXPECT_EQ(Transfer("RETR note.txt").data, "world");
    EXPECT_EQ(Transfer("RETR note.txt").data, "hello world");

    const std::string old = Pattern(1024);
    WriteFile(home / "big.bin", old);
    EXPECT_EQ(client->Command("REST 100"), "350 Restarting at 100.");
    EXPECT_EQ(Transfer("RETR big.bin").data, old.substr(100));
    EXPECT_THAT(Store("STOR big.bin", std::string(20, 'n')), StartsWith("226 Transfer complete 20 bytes"));
    EXPECT_EQ(ReadFile(home / "big.bin"), std::string(20, 'n'));

    // Resuming an upload keeps the bytes before the offset and after the new ones.
    WriteFile(home / "big.bin", old);
    client->Command("REST 100");
    EXPECT_THAT(Store("STOR big.bin", std::string(50, 'r')), StartsWith("226 "));
    EXPECT_EQ(ReadFile(home / "big.bin"), old.substr(0, 100) + std::string(50, 'r') + old.substr(150));
    EXPECT_THAT(Store("STOR big.bin", "whole"), StartsWith("226 "));
    EXPECT_EQ(ReadFile(home / "big.bin"), "whole");
}

TEST_F(TransferCommandsTest, RestartOffsetsThatCannotBeHonouredLeaveTheFileAlone)
{
    const std::string old = Pattern(1024);
    WriteFile(home / "big.bin", old);
    const std::string refused = "554 Requested action not taken: invalid REST parameter.";
    for (const std::string offset : {"1025", "9223372036854775807", "1099511627776"}) {
        for (const std::string verb : {"STOR", "APPE"}) {
            SCOPED_TRACE(verb + " after REST " + offset);
            client->Command("REST " + offset);
            EXPECT_EQ(Store(verb + " big.bin", "new bytes"), refused);
            EXPECT_EQ(ReadFile(home / "big.bin"), old);
        }
    }
    client->Command("REST 5");
    EXPECT_EQ(Store("STOR fresh.bin", "new bytes"), refused);
    EXPECT_FALSE(fs::exists(home / "fresh.bin"));
    client->Command("REST 1024");
    EXPECT_THAT(Store("STOR big.bin", "tail"), StartsWith("226 "));
    EXPECT_EQ(ReadFile(home / "big.bin"), old + "tail");

    // A download from past the end sends nothing.
    for (const std::string offset : {"1028", "5000", "9223372036854775807"}) {
        client->Command("REST " + offset);
        const tagTransfer done = Transfer("RETR big.bin");
        EXPECT_EQ(done.data, "") << offset;
        EXPECT_THAT(done.replies.back(), StartsWith("226 Transfer complete 0 bytes transfered")) << offset;
    }
}

TEST_F(TransferCommandsTest, ARefusedCommandLeavesTheDataChannelInStep)
{
    WriteFile(home / "a.txt", "listed");
    // The client connects, the command is refused, the client drops the
    // connection and asks for the passive address again.
    {
        DataClient abandoned;
        ASSERT_TRUE(abandoned.Connect(dataPort));
        EXPECT_EQ(client->Command("SITE CHMOD 644 a.txt"),
                  "501 Syntax error:Unsupported command or command not understood. [SITE CHMOD 644 a.txt]");
    }
    EXPECT_EQ(PortOf(client->Command("PASV")), dataPort);
    tagTransfer listing = Transfer("NLST");
    EXPECT_EQ(listing.replies.back(), "226 Transfer complete");
    EXPECT_EQ(listing.data, "a.txt\r\n");

    // The same without a new PASV: the new connection serves the upload.
    {
        DataClient abandoned;
        ASSERT_TRUE(abandoned.Connect(dataPort));
        EXPECT_EQ(client->Command("STOR 2/{G"), "501 Syntax error : Invalid number of parameters. Cmd=STOR 2/{G");
    }
    EXPECT_EQ(Store("STOR b.txt", "bytes"), "226 Transfer complete 5 bytes recived.");
    EXPECT_EQ(ReadFile(home / "b.txt"), "bytes");
    // A missing folder for a listing, then a download.
    {
        DataClient abandoned;
        ASSERT_TRUE(abandoned.Connect(dataPort));
        EXPECT_EQ(client->Command("LIST missing"), "550 No such file or directory.");
    }
    EXPECT_EQ(PortOf(client->Command("PASV")), dataPort);
    EXPECT_EQ(Transfer("RETR a.txt").data, "listed");
    EXPECT_EQ(client->Command("NOOP"), "220 OK");
}

// The client keeps the connection of a refused command open and connects
// anew after the next PASV: the transfer takes the new connection, and the
// kept one is closed by the server, not left to answer for the next command.
TEST_F(TransferCommandsTest, APassiveRequestDropsTheConnectionTheClientStillHolds)
{
    WriteFile(home / "a.txt", "listed");
    DataClient kept;
    ASSERT_TRUE(kept.Connect(dataPort));
    EXPECT_EQ(client->Command("LIST missing"), "550 No such file or directory.");
    EXPECT_EQ(PortOf(client->Command("PASV")), dataPort);
    EXPECT_EQ(Store("STOR b.txt", "bytes"), "226 Transfer complete 5 bytes recived.");
    EXPECT_EQ(ReadFile(home / "b.txt"), "bytes");
    EXPECT_EQ(kept.ReceiveAll(), "");
    EXPECT_EQ(Transfer("RETR a.txt").data, "listed");
}

// On Windows, tests/tools/windows_host_test.sh runs the same client against
// zendro-host.exe.
TEST_F(TransferCommandsTest, PythonFtplibListsAfterARefusedMlsd)
{
    SKIP_WITHOUT_LINUX_CLIENTS();
    WriteFile(home / "a.txt", "listed");
    const auto run = testsupport::RunProcess({"/usr/bin/timeout", "60", "/usr/bin/env", "python3",
                                              ZENDRO_SOURCE_DIR "/tests/support/ftplib_refused_mlsd.py",
                                              std::to_string(port)});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("MLSD 550\nNone\nLINES 1 a.txt\n['a.txt']\n220 OK\n"));
}

TEST_F(TransferCommandsTest, ASecondUploadToAFileBeingWrittenIsRefused)
{
    auto second = Login();
    const uint16_t secondPort = PortOf(second->Command("PASV"));
    ASSERT_NE(secondPort, 0);
    const std::string first = Pattern(300000);

    DataClient firstData;
    ASSERT_TRUE(firstData.Connect(dataPort));
    client->SendLine("STOR shared.bin");
    EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    ASSERT_TRUE(firstData.SendAll(first.substr(0, 100000)));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(home / "shared.bin"); }));

    for (const std::string verb : {"STOR", "APPE"}) {
        DataClient secondData;
        ASSERT_TRUE(secondData.Connect(secondPort));
        second->SendLine(verb + " shared.bin");
        EXPECT_EQ(second->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        EXPECT_EQ(second->ReadLine(), "450 Another upload is writing this file, transfer aborted.") << verb;
        EXPECT_EQ(secondData.ReceiveAll(), "");  // closed by the server
    }
    // Another file is not held up by the first upload.
    {
        DataClient secondData;
        ASSERT_TRUE(secondData.Connect(secondPort));
        second->SendLine("STOR other.bin");
        EXPECT_EQ(second->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        ASSERT_TRUE(secondData.SendAll("other"));
        secondData.Close();
        EXPECT_EQ(second->ReadLine(), "226 Transfer complete 5 bytes recived.");
    }
    ASSERT_TRUE(firstData.SendAll(first.substr(100000)));
    firstData.Close();
    EXPECT_EQ(client->ReadLine(), "226 Transfer complete 300000 bytes recived.");
    EXPECT_TRUE(ReadFile(home / "shared.bin") == first);
    EXPECT_EQ(ReadFile(home / "other.bin"), "other");

    // Once the first upload is done the file is free again.
    DataClient again;
    ASSERT_TRUE(again.Connect(secondPort));
    second->SendLine("APPE shared.bin");
    EXPECT_EQ(second->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    ASSERT_TRUE(again.SendAll("+"));
    again.Close();
    EXPECT_EQ(second->ReadLine(), "226 Transfer complete 1 bytes recived.");
    EXPECT_TRUE(ReadFile(home / "shared.bin") == first + "+");
}

// A plain STOR of a new name makes its file right away. An upload whose
// client never connected (its channel aborted) takes that empty file with
// it, so an account without the right to overwrite can send the file again;
// an upload of no bytes keeps its empty file.
TEST_F(TransferCommandsTest, AnUploadThatNeverConnectedLeavesNoFileBehind)
{
    library.CloseService();
    auto setOption = reinterpret_cast<decltype(&ZENDRO_SetOption)>(library.Symbol("ZENDRO_SetOption"));
    ASSERT_EQ(setOption("account.permissions", "dev:list,upload,download"), 0);
    library.StartService("127.0.0.1", port);
    ASSERT_TRUE(testsupport::WaitForListening(port));
    client = Login();

    ASSERT_NE(PortOf(client->Command("PASV")), 0);
    client->SendLine("STOR once.bin");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(home / "once.bin"); }));
    EXPECT_EQ(client->Command("ABOR"), "426 Data connection closed.");
    EXPECT_EQ(client->ReadLine(), "226 ABOR command successful.");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !fs::exists(home / "once.bin"); }));

    dataPort = PortOf(client->Command("PASV"));
    EXPECT_EQ(Store("STOR once.bin", "sent again"), "226 Transfer complete 10 bytes recived.");
    EXPECT_EQ(ReadFile(home / "once.bin"), "sent again");
    EXPECT_EQ(Store("STOR empty.bin", ""), "226 Transfer complete 0 bytes recived.");
    EXPECT_TRUE(fs::exists(home / "empty.bin"));
    // Without the right to overwrite, a name that is taken stays refused.
    EXPECT_EQ(Transfer("STOR once.bin").replies, std::vector<std::string>{"550 Permission denied."});
    EXPECT_EQ(ReadFile(home / "once.bin"), "sent again");
    // The session now looks its names up first; a new one still lands.
    EXPECT_EQ(Store("STOR third.bin", "3"), "226 Transfer complete 1 bytes recived.");
    EXPECT_EQ(ReadFile(home / "third.bin"), "3");
}

// The 229 reply's port, or 0.
uint16_t ExtendedPortOf(const std::string& reply)
{
    unsigned port = 0;
    char end = 0;
    if (std::sscanf(reply.c_str(), "229 Entering Extended Passive Mode (|||%u|%c", &port, &end) != 2 || end != ')') {
        return 0;
    }
    return static_cast<uint16_t>(port);
}

TEST_F(TransferCommandsTest, MachineListingsOfFolders)
{
    // A name that is not UTF-8 (Latin-1); in UTF-8 under Wine, which cannot
    // store such names (kWineNameLimit).
    const std::string cafe = testsupport::RunningUnderWine() ? "caf\xc3\xa9.txt" : "caf\xe9.txt";
    fs::create_directories(home / "sub");
    WriteFile(home / "a.txt", "12345");
    WriteFile(home / ("sub/" + cafe), "");
    EXPECT_EQ(client->Command("MFMT 20200102030405 a.txt"), "213 Modify=20200102030405; a.txt");
    EXPECT_EQ(client->Command("MFMT 20210304050607 sub"), "213 Modify=20210304050607; sub");
    EXPECT_EQ(client->Command("MFMT 19991231235959 sub/" + cafe), "213 Modify=19991231235959; sub/" + cafe);
    const std::string opening = "150 Opening ASCII mode data connection for directory list.";
    const std::vector<std::tuple<std::string, std::vector<std::string>>> cases = {
        {"MLSD",
         {"type=file;size=5;modify=20200102030405;perm=adfrw; a.txt",
          "type=dir;modify=20210304050607;perm=cdeflmp; sub"}},
        {"MLSD /sub/", {"type=file;size=0;modify=19991231235959;perm=adfrw; " + cafe}},
        {"MLSD sub//", {"type=file;size=0;modify=19991231235959;perm=adfrw; " + cafe}},
    };
    for (const auto& [command, lines] : cases) {
        const tagTransfer done = Transfer(command);
        EXPECT_EQ(done.replies, (std::vector<std::string>{opening, "226 Transfer complete"})) << command;
        EXPECT_THAT(Lines(done.data), testing::UnorderedElementsAreArray(lines)) << command;
    }
    EXPECT_EQ(client->Command("OPTS MLST type;modify;"), "200 MLST OPTS type;modify;");
    EXPECT_THAT(Lines(Transfer("MLSD").data),
                UnorderedElementsAre("type=file;modify=20200102030405; a.txt", "type=dir;modify=20210304050607; sub"));
    EXPECT_EQ(client->Command("MLSD a.txt"), "501 Not a folder.");
    EXPECT_EQ(client->Command("MLSD missing"), "550 No such file or directory.");
    EXPECT_EQ(client->Command("MLSD -a"), "550 No such file or directory.");  // no options
    EXPECT_EQ(client->Command("PWD"), "257 \"/\" is current directory.");
}

TEST_F(TransferCommandsTest, ExtendedPassiveModeAnnouncesThePortOnly)
{
    WriteFile(home / "a.txt", "listed");
    // The passive channel of PASV is announced again, in the extended form.
    EXPECT_EQ(ExtendedPortOf(client->Command("EPSV")), dataPort);
    EXPECT_EQ(client->Command("ABOR"), "426 Data connection closed.");
    EXPECT_EQ(client->ReadLine(), "226 ABOR command successful.");
    // A new channel announces itself once it listens (the port comes back
    // to the pool when the old channel's thread has ended).
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (dataPort = ExtendedPortOf(client->Command("EPSV 1"))) != 0; }));
    EXPECT_EQ(Transfer("NLST").data, "a.txt\r\n");
    EXPECT_EQ(PortOf(client->Command("PASV")), dataPort);

    const std::vector<std::tuple<std::string, std::string>> refused = {
        {"EPSV 2", "522 Network protocol not supported, use (1)"},
        {"EPSV 3", "522 Network protocol not supported, use (1)"},
        {"EPSV x", "501 Syntax error : Invalid number of parameters. Cmd=EPSV x"},
        {"EPSV 1 1", "501 Syntax error : Invalid number of parameters. Cmd=EPSV 1 1"},
        {"EPSV ALL", "200 EPSV ALL command successful."},
        {"PASV", "503 Only EPSV is allowed after EPSV ALL."},
        {"PORT 127,0,0,1,4,1", "503 Only EPSV is allowed after EPSV ALL."},
        {"EPRT |1|127.0.0.1|1025|", "503 Only EPSV is allowed after EPSV ALL."},
    };
    for (const auto& [command, reply] : refused) {
        EXPECT_EQ(client->Command(command), reply) << command;
    }
    EXPECT_EQ(ExtendedPortOf(client->Command("EPSV")), dataPort);
    EXPECT_EQ(Transfer("RETR a.txt").data, "listed");
}

TEST_F(TransferCommandsTest, ExtendedActiveModeGoesOnlyToTheClient)
{
    WriteFile(home / "a.txt", "active bytes");
    dctest::LoopbackListener listener;
    ASSERT_NE(listener.port, 0);
    const std::string port = std::to_string(listener.port);

    const std::string invalid = "501 Syntax error : Invalid number of parameters. Cmd=EPRT ";
    const std::string lowPort = "501 Data connections to ports below 1024 are refused.";
    const std::string otherNetwork = "522 Network protocol not supported, use (1)";
    const std::vector<std::tuple<std::string, std::string>> refused = {
        {"", invalid},
        {"|1|127.0.0.1|", invalid + "|1|127.0.0.1|"},
        {"|1|127.0.0.1|" + port, invalid + "|1|127.0.0.1|" + port},
        {"|1|127.0.0.1|" + port + "|x|", invalid + "|1|127.0.0.1|" + port + "|x|"},
        {" |1|127.0.0.1|" + port + "| ", invalid + " |1|127.0.0.1|" + port + "| "},
        {"|1|127.0.0.2|" + port + "|", invalid + "|1|127.0.0.2|" + port + "|"},
        {"|1|10.0.0.1|" + port + "|", invalid + "|1|10.0.0.1|" + port + "|"},
        {"|1|localhost|" + port + "|", invalid + "|1|localhost|" + port + "|"},
        {"|1|::1|" + port + "|", invalid + "|1|::1|" + port + "|"},
        {"|1|127.0.0.1|-5|", invalid + "|1|127.0.0.1|-5|"},
        {"|1|127.0.0.1| 5000|", invalid + "|1|127.0.0.1| 5000|"},
        {"|1|127.0.0.1|123456|", invalid + "|1|127.0.0.1|123456|"},
        {"|1|127.0.0.1|80|", lowPort},
        {"|1|127.0.0.1|0|", lowPort},
        {"|1|127.0.0.1|65536|", lowPort},
        {"|2|::1|" + port + "|", otherNetwork},
        {"|3|127.0.0.1|" + port + "|", otherNetwork},
        {"|x|127.0.0.1|" + port + "|", otherNetwork},
    };
    for (const auto& [param, reply] : refused) {
        EXPECT_EQ(client->Command("EPRT " + param), reply) << param;
    }
    // Refusals left the passive channel in place.
    EXPECT_EQ(PortOf(client->Command("PASV")), dataPort);

    // Any delimiter RFC 2428 allows.
    for (const std::string delimiter : {"|", "!", "x"}) {
        EXPECT_EQ(client->Command("EPRT " + delimiter + "1" + delimiter + "127.0.0.1" + delimiter + port + delimiter),
                  "200 EPRT command successful.")
            << delimiter;
        client->SendLine("RETR a.txt");
        DataClient data;
        listener.Accept(data);
        EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        EXPECT_EQ(data.ReceiveAll(), "active bytes");
        EXPECT_THAT(client->ReadLine(), StartsWith("226 Transfer complete 12 bytes transfered, speed="));
    }
}

TEST_F(TransferCommandsTest, PassiveFloodsTakeOnePortAndKeepServing)
{
    WriteFile(home / "a.txt", "listed");
    // Two more sessions take the pool's other two ports.
    std::vector<std::unique_ptr<ControlClient>> others;
    for (const std::string command : {"EPSV", "PASV"}) {
        others.push_back(Login());
        const std::string reply = others.back()->Command(command);
        EXPECT_NE(ExtendedPortOf(reply) + PortOf(reply), 0) << reply;
    }
    auto last = Login();
    EXPECT_EQ(last->Command("EPSV"), "550 EPSV command failed. Server port resource used up.");
    EXPECT_EQ(last->Command("PASV"), "550 PASV command failed. Server port resource used up.");
    for (int i = 0; i < 200; ++i) {
        const std::string reply = client->Command(i % 2 == 0 ? "EPSV" : "PASV");
        ASSERT_EQ(i % 2 == 0 ? ExtendedPortOf(reply) : PortOf(reply), dataPort) << i << " " << reply;
    }
    EXPECT_EQ(Transfer("RETR a.txt").data, "listed");
    EXPECT_EQ(last->Command("EPSV"), "550 EPSV command failed. Server port resource used up.");
    client->Command("QUIT");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ExtendedPortOf(last->Command("EPSV")) == dataPort; }));
}

// listen.ipv6 on: one port for IPv4 and IPv6 clients. IPv6 clients use EPSV
// and EPRT; IPv4 clients keep their plain address, which PORT checks.
class IPv6TransferTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!testsupport::HasIPv6Loopback()) {
            GTEST_SKIP() << "this machine has no IPv6 loopback address";
        }
        setOption = reinterpret_cast<decltype(&ZENDRO_SetOption)>(library.Symbol("ZENDRO_SetOption"));
        ASSERT_EQ(setOption("listen.ipv6", "on"), 0);
        port = StartServing(library, home);
        ASSERT_TRUE(testsupport::WaitForListening(port));
        WriteFile(home / "a.txt", "both networks");
    }
    // The library may stay loaded for the next test.
    void TearDown() override
    {
        if (setOption != nullptr) {
            setOption("listen.ipv6", "off");
        }
    }

    std::unique_ptr<ControlClient> Login(const char* address)
    {
        std::unique_ptr<ControlClient> client;
        // The IPv6 socket listens right after the IPv4 one.
        testsupport::WaitUntil([&] {
            client = std::make_unique<ControlClient>(port, address);
            return client->Connected();
        });
        EXPECT_EQ(client->ReadLine(), "220 Welcome!") << address;
        client->Command("USER dev");
        EXPECT_EQ(client->Command("PASS pw"), "230 User sucessfully logged in.") << address;
        return client;
    }

    TempDir home;
    testsupport::Library library;
    decltype(&ZENDRO_SetOption) setOption = nullptr;
    uint16_t port = 0;
};

TEST_F(IPv6TransferTest, IPv6ClientsUseExtendedModesAndIPv4ClientsKeepTheirAddress)
{
    auto ipv6 = Login("::1");
    ASSERT_TRUE(ipv6->Connected());
    EXPECT_EQ(ipv6->Command("PASV"), "425 PASV is for IPv4; use EPSV.");
    EXPECT_EQ(ipv6->Command("EPSV 1"), "522 Network protocol not supported, use (2)");
    EXPECT_EQ(ipv6->Command("EPRT |1|127.0.0.1|5000|"), "522 Network protocol not supported, use (2)");
    EXPECT_EQ(ipv6->Command("PORT 127,0,0,1,19,136"), "501 Syntax error : Invalid number of parameters. Cmd=127,0,0,1,19,136");
    EXPECT_EQ(ipv6->Command("EPRT |2|::2|5000|"), "501 Syntax error : Invalid number of parameters. Cmd=EPRT |2|::2|5000|");
    const uint16_t dataPort = ExtendedPortOf(ipv6->Command("EPSV 2"));
    ASSERT_NE(dataPort, 0);
    {
        DataClient data;
        ASSERT_TRUE(data.ConnectIPv6(dataPort));
        ipv6->SendLine("RETR a.txt");
        EXPECT_EQ(ipv6->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        EXPECT_EQ(data.ReceiveAll(), "both networks");
        EXPECT_THAT(ipv6->ReadLine(), StartsWith("226 Transfer complete 13 bytes transfered"));
    }
    dctest::LoopbackListener listener(true);
    EXPECT_EQ(ipv6->Command("EPRT |2|::1|" + std::to_string(listener.port) + "|"), "200 EPRT command successful.");
    ipv6->SendLine("RETR a.txt");
    DataClient active;
    listener.Accept(active);
    EXPECT_EQ(ipv6->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    EXPECT_EQ(active.ReceiveAll(), "both networks");
    EXPECT_THAT(ipv6->ReadLine(), StartsWith("226 Transfer complete 13 bytes transfered"));

    // An IPv4 client on the same port: PORT compares its address as text.
    auto ipv4 = Login("127.0.0.1");
    dctest::LoopbackListener ipv4Listener;
    EXPECT_EQ(ipv4->Command("PORT 127,0,0,1," + std::to_string(ipv4Listener.port / 256) + "," +
                            std::to_string(ipv4Listener.port % 256)),
              "200 Port command successful.");
    ipv4->SendLine("RETR a.txt");
    DataClient overIPv4;
    ipv4Listener.Accept(overIPv4);
    EXPECT_EQ(ipv4->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    EXPECT_EQ(overIPv4.ReceiveAll(), "both networks");
    EXPECT_THAT(ipv4->ReadLine(), StartsWith("226 Transfer complete 13 bytes transfered"));
    EXPECT_EQ(ipv4->Command("EPRT |2|::1|5000|"), "522 Network protocol not supported, use (1)");
    EXPECT_NE(ExtendedPortOf(ipv4->Command("EPSV")), 0);
}

// Upload data callbacks: which one is called, with which offset.
struct OffsetLog
{
    std::mutex lock;
    std::vector<std::string> calls;  // lock

    void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> hold(lock);
        return std::exchange(calls, {});
    }
};

int OnData32(uint64_t, const char*, int length, unsigned offset, void* user)
{
    static_cast<OffsetLog*>(user)->Add("32: " + std::to_string(length) + "@" + std::to_string(offset));
    return 1;
}

int OnData64(uint64_t, const char*, int length, uint64_t offset, void* user)
{
    static_cast<OffsetLog*>(user)->Add("64: " + std::to_string(length) + "@" + std::to_string(offset));
    return 1;
}

TEST_F(TransferCommandsTest, UploadOffsetsPastFourGibibytesReachTheSixtyFourBitCallback)
{
    using Register64 = decltype(&ZENDRO_RegisterOnFileUploadData64Callback);
    auto register64 = reinterpret_cast<Register64>(library.Symbol("ZENDRO_RegisterOnFileUploadData64Callback"));
    ASSERT_NE(register64, nullptr);
    OffsetLog log;
    const uint64_t size = (uint64_t{5} << 30) + 7;  // sparse: nothing written
    auto appendAndLog = [&](const std::string& name) {
        { std::ofstream(home / name); }
        fs::resize_file(home / name, size);
        // A fresh channel copies the callbacks registered now.
        EXPECT_EQ(client->Command("ABOR"), "426 Data connection closed.");
        EXPECT_EQ(client->ReadLine(), "226 ABOR command successful.");
        EXPECT_TRUE(testsupport::WaitUntil([&] { return (dataPort = PortOf(client->Command("PASV"))) != 0; }));
        EXPECT_THAT(Store("APPE 2/{G}/" + name, "0123456789"), StartsWith("226 "));
        EXPECT_EQ(fs::file_size(home / name), size + 10);
        return log.Take();
    };
    library.RegisterOnUploadData(&log, &OnData32);
    EXPECT_EQ(appendAndLog("only32.bin"), std::vector<std::string>{"32: 10@" + std::to_string(size & 0xFFFFFFFFu)});
    register64(&log, &OnData64);
    EXPECT_EQ(appendAndLog("both.bin"), std::vector<std::string>{"64: 10@" + std::to_string(size)});
    library.RegisterOnUploadData(nullptr, nullptr);
    EXPECT_EQ(appendAndLog("only64.bin"), std::vector<std::string>{"64: 10@" + std::to_string(size)});
    register64(nullptr, nullptr);
}

}  // namespace
