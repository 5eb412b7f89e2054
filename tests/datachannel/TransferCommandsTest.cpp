// The transfer commands over real sockets on 127.0.0.1 with the library
// loaded as a host loads it: what the LIST family lists (and that it never
// moves the session or creates anything), and how a restart offset is used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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
        entries.push_back(fs::relative(entry.path(), root).string());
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

class TransferCommandsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const uint16_t passive = FreeLoopbackPort();
        library.AddUsr(const_cast<char*>("dev"), "pw", home.Path().c_str(), 0);
        library.SetPassivePorts(passive, passive);
        port = FreeLoopbackPort();
        library.StartService("127.0.0.1", port);
        ASSERT_TRUE(testsupport::WaitForListening(port));
        client = std::make_unique<ControlClient>(port);
        EXPECT_EQ(client->ReadLine(), "220 Welcome!");
        client->Command("USER dev");
        ASSERT_EQ(client->Command("PASS pw"), "230 User sucessfully logged in.");
        dataPort = PortOf(client->Command("PASV"));
        ASSERT_NE(dataPort, 0);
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

}  // namespace
