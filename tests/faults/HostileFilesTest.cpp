// Clients that attack the file tree or pile up work in one session: links
// that lead out of the home folder, accounts that may only upload, job and
// listing floods, folder trees a command deep, uploads that go silent. Each
// attack gets nowhere, and afterwards an honest upload and download still
// work and no session, port, descriptor or thread is left behind.
#include <gmock/gmock.h>

#include <filesystem>
#include <set>

#include "datachannel/DirectoryListing.h"
#include "faults/FaultFixture.h"
#include "foundation/StrUtils.h"
#include "service/ServiceOptions.h"

namespace faults
{
namespace
{
namespace fs = std::filesystem;
using dctest::DataClient;
using dctest::Pattern;
using testing::StartsWith;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kOpeningBinary = "150 Opening BINARY mode data connection for file transfer.";

class HostileFilesTest : public FaultTest
{
protected:
    void TearDown() override
    {
        FaultTest::TearDown();
        CServiceOptions::Instance().ResetToDefaults();
    }

    // Gives a setting and starts the service again so that it is in force.
    void Restart(const char* name, const char* value)
    {
        ASSERT_EQ(CServiceOptions::Instance().SetOption(name, value), CServiceOptions::kTaken) << name;
        StopService();
        StartService();
    }

    // A logged-in client with a passive channel; `dataPort` is its port.
    std::unique_ptr<ControlClient> LoginPassive(uint16_t& dataPort)
    {
        auto client = Login();
        dataPort = PortOf(client->Command("PASV"));
        EXPECT_NE(dataPort, 0);
        return client;
    }

    // Sends a transfer command with a data connection open and returns the
    // replies up to the final one (one, when it is refused at once).
    std::vector<std::string> Transfer(ControlClient& client, uint16_t dataPort, const std::string& command,
                                      const std::string& upload = {}, std::string* received = nullptr)
    {
        DataClient data;
        EXPECT_TRUE(data.Connect(dataPort));
        std::vector<std::string> replies{client.Command(command)};
        if (replies.back().rfind("150 ", 0) != 0) {
            return replies;
        }
        if (received != nullptr) {
            *received = data.ReceiveAll();
        } else {
            data.SendAll(upload);
            data.Close();
        }
        replies.push_back(client.ReadLine());
        return replies;
    }

    // Every entry below `root`, relative to it.
    static std::set<std::string> EntriesBelow(const std::string& root)
    {
        std::set<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            entries.insert(fs::relative(entry.path(), root).generic_string());
        }
        return entries;
    }

    TempDir outside;
};

TEST_F(HostileFilesTest, LinksThatLeadOutOfTheHomeAreRefusedByEveryCommand)
{
    if (!testsupport::CanMakeSymlinks()) {
        GTEST_SKIP() << testsupport::kNoSymlinks;
    }
    fs::create_directories(home / "sub");
    fs::create_directories(outside / "dir");
    WriteFile(outside / "secret.txt", "secret");
    const std::string up = "../" + fs::path(outside.Path()).filename().string();
    fs::create_symlink(outside.Path(), home / "outsideDir");       // absolute
    fs::create_symlink(up + "/secret.txt", home / "secret");        // relative, climbing out
    fs::create_symlink(up + "/planted.txt", home / "planted");      // dangling
    fs::create_symlink("sub", home / "toSub");                      // stays inside
    const std::set<std::string> outsideBefore = EntriesBelow(outside.Path());

    uint16_t dataPort = 0;
    auto client = LoginPassive(dataPort);
    const std::vector<std::string> refused = {
        "CWD outsideDir",        "CWD outsideDir/new",  "CWD /secret",        "MKD outsideDir/made",
        "MKD /outsideDir/dir/x", "SIZE secret",         "SIZE outsideDir/dir", "DELE secret",
        "DELE outsideDir/secret.txt", "LIST outsideDir", "LIST secret",      "NLST outsideDir/*",
        "RETR secret",           "RETR outsideDir/secret.txt", "STOR planted", "STOR outsideDir/x.bin",
        "APPE secret",           "STOR /outsideDir/dir/y.bin",
        "RNFR outsideDir/secret.txt", "RNFR outsideDir/dir", "RMD outsideDir/dir", "RMD outsideDir",
        "MDTM secret",           "MDTM outsideDir/secret.txt", "MFMT 20000101000000 secret",
        "MFMT 20000101000000 outsideDir/dir", "MLST secret", "MLST outsideDir/dir",
        "MLSD outsideDir",       "MLSD outsideDir/dir",
    };
    const auto secretTime = fs::last_write_time(outside / "secret.txt");
    for (const std::string& command : refused) {
        EXPECT_THAT(client->Command(command), StartsWith("550 ")) << command;
    }
    // Nothing is renamed out of the home folder either; a link is renamed as
    // itself and still leads nowhere.
    EXPECT_EQ(client->Command("RNFR toSub"), "350 Ready for RNTO.");
    EXPECT_EQ(client->Command("RNTO outsideDir/moved"), "550 Rename failed.");
    EXPECT_EQ(client->Command("RNFR secret"), "350 Ready for RNTO.");
    EXPECT_EQ(client->Command("RNTO secret2"), "250 Rename successful.");
    EXPECT_THAT(client->Command("MDTM secret2"), StartsWith("550 "));
    EXPECT_EQ(client->Command("RNFR secret2"), "350 Ready for RNTO.");
    EXPECT_EQ(client->Command("RNTO secret"), "250 Rename successful.");
    EXPECT_EQ(fs::last_write_time(outside / "secret.txt"), secretTime);
    EXPECT_EQ(client->Command("PWD"), "257 \"/\" is current directory.");
    EXPECT_EQ(EntriesBelow(outside.Path()), outsideBefore);
    EXPECT_EQ(ReadFile(outside / "secret.txt"), "secret");

    // A link that stays inside works for every command.
    EXPECT_EQ(Transfer(*client, dataPort, "STOR toSub/in.bin", "inside").back(),
              "226 Transfer complete 6 bytes recived.");
    EXPECT_EQ(ReadFile(home / "sub/in.bin"), "inside");
    std::string listing;
    EXPECT_EQ(Transfer(*client, dataPort, "NLST toSub", {}, &listing).back(), "226 Transfer complete");
    EXPECT_EQ(listing, "in.bin\r\n");
    EXPECT_THAT(client->Command("CWD toSub"), StartsWith("250 "));
    EXPECT_THAT(client->Command("SIZE in.bin"), "213 6");
    client.reset();

    // The setting lets links lead anywhere.
    Restart("links.outside-home", "follow");
    client = LoginPassive(dataPort);
    std::string secret;
    EXPECT_THAT(Transfer(*client, dataPort, "RETR secret", {}, &secret).back(), StartsWith("226 "));
    EXPECT_EQ(secret, "secret");
    client.reset();

    ExpectServing("after_links.bin");
    ExpectQuietService();
    ExpectNothingLeft();
}

TEST_F(HostileFilesTest, AnUploadOnlyAccountTakesNewFilesAndNothingElse)
{
    fs::create_directories(home / "sub");
    WriteFile(home / "kept.txt", "kept");
    Restart("account.permissions", "fault:upload");
    uint16_t dataPort = 0;
    auto client = LoginPassive(dataPort);
    EXPECT_EQ(Transfer(*client, dataPort, "STOR new.bin", "fresh").back(), "226 Transfer complete 5 bytes recived.");
    EXPECT_EQ(ReadFile(home / "new.bin"), "fresh");

    const std::vector<std::string> refused = {
        "STOR new.bin", "STOR kept.txt", "APPE kept.txt", "RETR kept.txt", "LIST",
        "NLST",         "SIZE kept.txt", "DELE kept.txt", "MKD made",      "XMKD sub/y",
        "MLSD",         "MLST kept.txt", "MDTM kept.txt", "RNFR kept.txt", "RMD sub",
        "XRMD sub",     "MFMT 20000101000000 kept.txt",
    };
    for (const std::string& command : refused) {
        EXPECT_EQ(client->Command(command), "550 Permission denied.") << command;
    }
    for (const char* command : {"CWD missing", "CWD sub/x"}) {
        EXPECT_EQ(client->Command(command), "550 CWD command failed. Permission denied.") << command;
    }
    EXPECT_EQ(client->Command("REST 2"), "350 Restarting at 2.");
    EXPECT_EQ(client->Command("STOR kept.txt"), "550 Permission denied.");
    // Moving into folders that exist is no change to the tree.
    EXPECT_THAT(client->Command("CWD sub"), StartsWith("250 "));
    EXPECT_EQ(Transfer(*client, dataPort, "STOR in-sub.bin", "s").back(), "226 Transfer complete 1 bytes recived.");
    // An upload whose name needs a new folder makes none.
    EXPECT_EQ(Transfer(*client, dataPort, "STOR deeper/a.bin", "a").back(),
              "450 Failed to create target directory, transfer aborted.");
    client.reset();

    EXPECT_EQ(ReadFile(home / "kept.txt"), "kept");
    EXPECT_EQ(ReadFile(home / "new.bin"), "fresh");
    EXPECT_EQ(EntriesBelow(home.Path()),
              (std::set<std::string>{"kept.txt", "new.bin", "sub", "sub/in-sub.bin"}));

    Restart("account.permissions", "fault:all");
    ExpectServing("after_dropbox.bin");
    ExpectQuietService();
    ExpectNothingLeft();
}

TEST_F(HostileFilesTest, TransfersQueuedWithoutAConnectionAreBounded)
{
    constexpr int kFlood = 200;
    uint16_t dataPort = 0;
    auto client = LoginPassive(dataPort);
    std::string flood;
    for (int i = 0; i < kFlood; ++i) {
        flood += i % 2 == 0 ? "LIST\r\n" : "RETR nothing.bin\r\n";
    }
    ASSERT_TRUE(client->SendRaw(flood));
    const int refusedCount = kFlood - static_cast<int>(CDataChannelThread::kMaxQueuedJobs);
    for (int i = 0; i < refusedCount; ++i) {
        ASSERT_EQ(client->ReadLine(), "425 Too many transfers waiting for the data connection.") << i;
    }
    // The queued ones are served in order once the client connects.
    {
        DataClient data;
        ASSERT_TRUE(data.Connect(dataPort));
        EXPECT_EQ(client->ReadLine(), "150 Opening ASCII mode data connection for directory list.");
        EXPECT_EQ(data.ReceiveAll(), "");
        EXPECT_EQ(client->ReadLine(), "226 Transfer complete");
    }
    client.reset();  // the other queued jobs go with the channel

    ExpectServing("after_flood.bin");
    ExpectQuietService();
    ExpectNothingLeft();
}

TEST_F(HostileFilesTest, OneCommandMakesAtMostSixteenFolders)
{
    auto levels = [](int count) {
        std::string path;
        for (int i = 0; i < count; ++i) {
            path += "d" + std::to_string(i) + "/";
        }
        return path;
    };
    uint16_t dataPort = 0;
    auto client = LoginPassive(dataPort);
    EXPECT_EQ(client->Command("CWD " + levels(17)), "550 CWD command failed. Permission denied.");
    EXPECT_EQ(client->Command("MKD " + levels(17)), "550 MKD Failed. Permission denied or Invalid path name");
    EXPECT_EQ(Transfer(*client, dataPort, "STOR " + levels(17) + "x.bin", "x").back(),
              "450 Failed to create target directory, transfer aborted.");
    EXPECT_TRUE(fs::is_empty(home.Path())) << "a refused command makes no folder at all";

    EXPECT_THAT(client->Command("CWD " + levels(16)), StartsWith("250 "));
    EXPECT_TRUE(fs::is_directory(home / levels(16)));
    // Sixteen more from there: the bound is per command, not per tree.
    EXPECT_EQ(client->Command("MKD " + levels(16)), "200 MKD OK");
    EXPECT_EQ(Transfer(*client, dataPort, "STOR e/x.bin", "x").back(), "226 Transfer complete 1 bytes recived.");
    EXPECT_EQ(ReadFile(home / (levels(16) + "e/x.bin")), "x");
    client.reset();

    ExpectServing("after_deep.bin");
    ExpectQuietService();
    ExpectNothingLeft();
}

TEST_F(HostileFilesTest, AHugeFolderIsListedWholeInPieces)
{
    constexpr int kFiles = 3000;
    const std::string padding(90, 'n');
    std::set<std::string> expected;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = padding + std::to_string(i);
        WriteFile(home / name, "");
        expected.insert(name);
    }
    uint16_t dataPort = 0;
    auto client = LoginPassive(dataPort);
    std::string names;
    EXPECT_EQ(Transfer(*client, dataPort, "NLST", {}, &names).back(), "226 Transfer complete");
    ASSERT_GT(names.size(), 4 * kListingPieceBytes);
    std::vector<std::string> lines = StrSplit(names, "\r\n");
    lines.pop_back();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
    EXPECT_EQ(lines.size(), expected.size()) << "no entry twice";

    std::string longListing;
    EXPECT_EQ(Transfer(*client, dataPort, "LIST", {}, &longListing).back(), "226 Transfer complete");
    EXPECT_EQ(StrSplit(longListing, "\r\n").size(), static_cast<size_t>(kFiles + 1));
    client.reset();

    ExpectServing("after_listing.bin");
    ExpectQuietService();
    ExpectNothingLeft();
}

TEST_F(HostileFilesTest, AnUploadThatGoesSilentEndsWith426)
{
    Restart("upload.idle-timeout-s", "1");
    // A trickle, and a fast stream that has moved on to the kernel pipe
    // before it stops.
    const size_t sizes[] = {1000, 24u << 20};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        uint16_t dataPort = 0;
        auto client = LoginPassive(dataPort);
        DataClient data;
        ASSERT_TRUE(data.Connect(dataPort));
        const std::string name = "silent" + std::to_string(i) + ".bin";
        EXPECT_EQ(client->Command("STOR " + name), kOpeningBinary);
        const std::string sent = Pattern(sizes[i]);
        ASSERT_TRUE(data.SendAll(sent));
        // The connection stays open and nothing more comes.
        EXPECT_EQ(client->ReadLine(10000), "426 Receive data timeout,transfer aborted.");
        EXPECT_TRUE(WaitUntil([&] { return ledger.FinishedWith(0) == static_cast<int>(i + 1); }));
        EXPECT_TRUE(ReadFile(home / name) == sent);
        data.Close();
    }

    ExpectServing("after_silence.bin");
    ExpectQuietService();
    ExpectNothingLeft();
}

}  // namespace
}  // namespace faults
