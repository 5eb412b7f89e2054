#include "datachannel/DataChannelThread.h"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "datachannel/DataChannelFixture.h"
#include "foundation/DateTime.h"
#include "foundation/StrUtils.h"
#include "foundation/TempFolder.h"
#include "support/TestSupport.h"

namespace
{
using namespace dctest;
using testing::ElementsAre;
using testsupport::ReadFile;
using testsupport::WaitUntil;

const char* const kBinary150 = "150 Opening BINARY mode data connection for file transfer.";

// "226 Transfer complete <bytes> bytes transfered, speed=<d>.<dd> kbps".
bool IsDownloadReply(const std::string& reply, size_t bytes)
{
    const std::string head = "226 Transfer complete " + std::to_string(bytes) + " bytes transfered, speed=";
    const std::string tail = " kbps";
    if (reply.rfind(head, 0) != 0 || reply.size() < head.size() + tail.size() ||
        reply.compare(reply.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string figure = reply.substr(head.size(), reply.size() - head.size() - tail.size());
    const size_t dot = figure.find('.');
    return dot != std::string::npos && dot > 0 && figure.size() - dot == 3 &&
           figure.find_first_not_of("0123456789.") == std::string::npos;
}

void SetModificationTime(const std::string& path, int year, int month, int day, int hour, int minute)
{
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_isdst = -1;
    testsupport::SetLastWriteTime(path, std::mktime(&local));
}

TEST_F(PassiveChannelTest, ListsAFolderInTheLongFormat)
{
    home.WriteFile("photo.jpg", std::string(12345, 'p'));
    home.WriteFile("photos/inner.txt");
    home.WriteFile("Снимок.jpg", "");
    SetModificationTime(home.Path("photo.jpg"), 2019, 6, 7, 8, 5);
    SetModificationTime(home.Path("photos"), 2019, 9, 30, 23, 59);
    xDateTime now;
    const std::string today = xDateTime(now.year, now.month, now.day, now.hour, now.minute).ToListingDate();

    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    channel->QueueListJob(home.WPath());
    const std::string listing = client.ReceiveAll();

    EXPECT_THAT(session.WaitForReplies(2),
                ElementsAre("150 Opening ASCII mode data connection for directory list.", "226 Transfer complete"));
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = listing.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(listing.substr(start, end - start));
    }
    EXPECT_THAT(lines, testing::UnorderedElementsAre(
                           "-rwx------ 1 user group          12345 June 7 2019 photo.jpg",
                           "drwx------ 1 user group              0 Sept 30 2019 photos",
                           "-rwx------ 1 user group              0 " + today + " Снимок.jpg"));
}

TEST_F(PassiveChannelTest, ListingOfAFolderThatIsGoneAnswers426)
{
    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    channel->QueueListJob(home.WPath("missing"));
    EXPECT_EQ(client.ReceiveAll(), "");
    EXPECT_THAT(session.WaitForReplies(2),
                ElementsAre("150 Opening ASCII mode data connection for directory list.",
                            "426 Connection closed; transfer aborted."));
}

TEST_F(PassiveChannelTest, UploadsInEachStorageModeWithTheCallbacksInOrder)
{
    const std::string data = Pattern(3 * 65536 + 17);
    const std::string homeDir = home.Path() + "/";
    struct tagCase
    {
        int32_t mode;
        std::string localDir;
        std::string virtualPath;
        std::string storedName;
        std::string expectedGuid;
        std::string expectedFile;  // empty: nothing on disk
    };
    const tagCase cases[] = {
        {0, homeDir, "0/{G0}/sub/a.jpg", "sub/a.jpg", "{G0}", ""},
        {1, homeDir + "1/{G1}/", "1/{G1}/a.jpg", "a.jpg", "", "1/{G1}/a.jpg"},
        {2, homeDir + "2/{G2}/", "2/{G2}/sub/a.jpg", "cam1/2024/a.jpg", "{G2}", "cam1/2024/a.jpg"},
        {2, homeDir, "/2/{G3}/a.jpg", "a.jpg", "{G3}", "a.jpg"},
        {1, homeDir, "sub/../../x.bin", "x.bin", "", "x.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.virtualPath);
        const auto replies = Upload(c.mode, c.localDir, c.virtualPath, c.storedName, data);
        EXPECT_THAT(replies, ElementsAre(kBinary150, "226 Transfer complete 196625 bytes recived."));

        const auto events = recorder.Events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().kind, "start");
        EXPECT_EQ(events.front().guid, c.expectedGuid);
        EXPECT_EQ(events.front().port, port);
        EXPECT_EQ(events.back().kind, "finished");
        EXPECT_EQ(events.back().result, 1);
        int64_t expectedOffset = 0;
        for (size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, "data");
            EXPECT_EQ(events[i].handle, events.front().handle);
            EXPECT_EQ(events[i].offset, expectedOffset);
            expectedOffset += events[i].length;
        }
        EXPECT_EQ(events.back().handle, events.front().handle);
        EXPECT_EQ(expectedOffset, c.mode == 1 ? 0 : static_cast<int64_t>(data.size()));
        if (!c.expectedFile.empty()) {
            EXPECT_EQ(ReadFile(home.Path(c.expectedFile)), data);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home.Path("sub/a.jpg")));
}

TEST_F(PassiveChannelTest, AppendAndRestartPlaceTheBytesAndReportTheOffsets)
{
    const std::string dir = home.Path() + "/";
    home.WriteFile("a.bin", std::string(100, 'o'));
    Upload(2, dir, "2/{G}/a.bin", "a.bin", std::string(10, 'n'), 0, 1);
    EXPECT_EQ(ReadFile(home.Path("a.bin")), std::string(100, 'o') + std::string(10, 'n'));
    EXPECT_EQ(recorder.Events().at(1).offset, 100u);

    home.WriteFile("b.bin", std::string(300, 'o'));
    Upload(2, dir, "2/{G}/b.bin", "b.bin", std::string(50, 'n'), 100);
    EXPECT_EQ(ReadFile(home.Path("b.bin")), std::string(100, 'o') + std::string(50, 'n') + std::string(150, 'o'));
    EXPECT_EQ(recorder.Events().at(1).offset, 100u);

    // STOR without APPE or REST replaces the content.
    Upload(1, dir, "b.bin", "b.bin", "new");
    EXPECT_EQ(ReadFile(home.Path("b.bin")), "new");

    // Mode 0 ignores both: offsets count from 0.
    Upload(0, dir, "0/{G}/c.bin", "c.bin", "xyz", 100, 1);
    EXPECT_EQ(recorder.Events().at(1).offset, 0u);
}

TEST_F(PassiveChannelTest, RefusedUploadsAnswerWithTheirOwnReplies)
{
    const std::string dir = home.Path() + "/";
    // Mode 3: start and finished with 0, nothing received.
    EXPECT_THAT(Upload(3, dir, "/3/{G}/a.jpg", "a.jpg", "data"),
                ElementsAre(kBinary150, "450 Failed to file name format 1, transfer aborted."));
    auto events = recorder.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "start");
    EXPECT_EQ(events[0].guid, "");
    EXPECT_EQ(events[1].result, 0);

    // A target folder that cannot be made: a file stands in its way.
    home.WriteFile("blocker", "x");
    EXPECT_THAT(Upload(1, dir, "blocker/a.jpg", "blocker/a.jpg", "data"),
                ElementsAre(kBinary150, "450 Failed to create target directory, transfer aborted."));
    EXPECT_EQ(recorder.Events().back().result, 0);

    // The stored name is a folder: the file cannot be opened.
    std::filesystem::create_directories(home.Path("taken"));
    EXPECT_THAT(Upload(1, dir, "taken", "taken", "data"),
                ElementsAre(kBinary150, "450 Failed to create file, transfer aborted."));
}

TEST_F(PassiveChannelTest, AnUploadPathWithoutThreePiecesCallsNoCallback)
{
    session.ClearReplies();
    recorder.Clear();
    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    channel->QueueUploadJob(0, home.WPath() + L"/", L"0/{G}", L"x", 0, 0);
    EXPECT_THAT(session.WaitForReplies(2),
                ElementsAre(kBinary150, "450 Failed to file name format, transfer aborted."));
    EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(PassiveChannelTest, ADataCallbackAnswering0AbortsTheUpload)
{
    recorder.failDataCall = 3;
    const std::string data = Pattern(10 * 65536);
    const auto replies = Upload(2, home.Path() + "/", "2/{G}/a.bin", "a.bin", data);
    EXPECT_THAT(replies, ElementsAre(kBinary150, "450 Failed to wirte received data, disk is full or permission "
                                                 "denied,transfer aborted."));
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[4].result, 0);
    // Two blocks written, the third seen by the host only.
    EXPECT_EQ(ReadFile(home.Path("a.bin")), data.substr(0, events[1].length + events[2].length));
}

TEST_F(PassiveChannelTest, AResetDataConnectionFailsTheUpload)
{
    if (testsupport::RunningUnderWine()) {
        GTEST_SKIP() << "under Wine recv reads a reset as an orderly end (0 bytes), unlike Windows";
    }
    session.ClearReplies();
    recorder.Clear();
    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    channel->QueueUploadJob(1, home.WPath() + L"/", L"a.bin", L"a.bin", 0, 0);
    ASSERT_EQ(session.WaitForReplies(1).at(0), kBinary150);
    ASSERT_TRUE(client.SendAll("partial"));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(home.Path("a.bin")) == "partial"; }));
    client.Reset();
    EXPECT_THAT(session.WaitForReplies(2), ElementsAre(kBinary150, "426 Connection closed; transfer aborted."));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Events().size() == 2; }));
    EXPECT_EQ(recorder.Events()[1].result, 0);
    EXPECT_EQ(ReadFile(home.Path("a.bin")), "partial");
}

TEST_F(PassiveChannelTest, FilesOfEverySizeRoundTripByteForByte)
{
    const std::string dir = home.Path() + "/";
    for (const size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{5u << 20}}) {
        SCOPED_TRACE(size);
        const std::string data = Pattern(size);
        const auto stored = Upload(1, dir, "f.bin", "f.bin", data);
        EXPECT_EQ(stored.at(1), "226 Transfer complete " + std::to_string(size) + " bytes recived.");
        std::vector<std::string> replies;
        EXPECT_TRUE(Download(home.Path("f.bin"), 0, replies) == data);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0], kBinary150);
        EXPECT_TRUE(IsDownloadReply(replies[1], size)) << replies[1];
    }
}

TEST_F(PassiveChannelTest, DownloadsHonourTheRestartOffsetAndReportMissingFiles)
{
    const std::string data = Pattern(3000);
    home.WriteFile("a.bin", data);
    std::vector<std::string> replies;
    EXPECT_EQ(Download(home.Path("a.bin"), 1000, replies), data.substr(1000));
    EXPECT_THAT(replies.at(1), testing::StartsWith("226 Transfer complete 2000 bytes transfered, speed="));

    EXPECT_EQ(Download(home.Path("a.bin"), 5000, replies), "");
    EXPECT_THAT(replies.at(1), testing::StartsWith("226 Transfer complete 0 bytes transfered, speed="));

    for (const char* missing : {"nothing.bin", ""}) {
        EXPECT_EQ(Download(home.Path(missing), 0, replies), "");
        EXPECT_THAT(replies,
                    ElementsAre(kBinary150, "450 Failed to open file or file dose not exists, transfer aborted."));
    }
}

TEST_F(PassiveChannelTest, AClientDroppingADownloadGetsTheSendFailure)
{
    home.WriteFile("big.bin", Pattern(32u << 20));
    session.ClearReplies();
    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    channel->QueueDownloadJob(home.WPath("big.bin"), 0);
    char first[1024];
    ASSERT_GT(testsupport::ReceiveSome(client.fd, first, sizeof(first)), 0);
    client.Reset();
    EXPECT_THAT(session.WaitForReplies(2), ElementsAre(kBinary150, "450 Failed to wirte send data, transfer aborted."));
}

TEST_F(PassiveChannelTest, TwoTransfersInARowUseOneChannel)
{
    const std::string dir = home.Path() + "/";
    Upload(1, dir, "one.bin", "one.bin", "first");
    const auto replies = Upload(1, dir, "two.bin", "two.bin", "second");
    EXPECT_THAT(replies, ElementsAre(kBinary150, "226 Transfer complete 6 bytes recived."));
    EXPECT_EQ(ReadFile(home.Path("one.bin")), "first");
    EXPECT_EQ(ReadFile(home.Path("two.bin")), "second");
}

// A client that dropped a data connection after each of several refused
// commands (rclone's MLSD of missing folders, each after an EPSV) and then
// connected again: the job takes the connection still open, never one of
// the dropped ones waiting behind the first.
TEST_F(PassiveChannelTest, AJobSkipsEveryDroppedConnectionForTheLiveOne)
{
    home.WriteFile("a.bin", "for the live one");
    for (int dropped = 0; dropped < 3; ++dropped) {
        DataClient gone;
        ASSERT_TRUE(gone.Connect(port));
    }
    DataClient live;
    ASSERT_TRUE(live.Connect(port));
    channel->QueueDownloadJob(home.WPath("a.bin"), 0);
    EXPECT_EQ(live.ReceiveAll(), "for the live one");
    EXPECT_THAT(session.WaitForReplies(2), ElementsAre(kBinary150, testing::StartsWith("226 Transfer complete 16 bytes")));
}

TEST_F(PassiveChannelTest, AConnectionFromAnotherAddressIsRefusedAndTheClientStillServed)
{
    DataClient stranger;
    ASSERT_TRUE(stranger.Connect(port, "127.0.0.2"));
    channel->QueueDownloadJob(home.WPath("a.bin"), 0);
    home.WriteFile("a.bin", "secret");
    // The stranger is closed without a byte and without a reply.
    EXPECT_EQ(stranger.ReceiveAll(), "");
    EXPECT_TRUE(session.Replies().empty());

    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.ReceiveAll(), "secret");
    EXPECT_EQ(session.WaitForReplies(2).at(0), kBinary150);
}

TEST_F(PassiveChannelTest, StoppingEndsAnUploadBlockedOnASilentClient)
{
    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    channel->QueueUploadJob(1, home.WPath() + L"/", L"a.bin", L"a.bin", 0, 0);
    ASSERT_TRUE(client.SendAll("12345"));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(home.Path("a.bin")) == "12345"; }));

    StopChannel(*channel);  // returns only once the thread has ended
    EXPECT_FALSE(channel->IsRunning());
    EXPECT_THAT(session.Replies(), ElementsAre(kBinary150, "226 Transfer complete 5 bytes recived."));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Events().size() == 2; }));
    EXPECT_EQ(recorder.Events()[1].result, 1);
    EXPECT_EQ(session.pDataChannel.load(), nullptr);
}

TEST_F(PassiveChannelTest, StoppingEndsADownloadToAClientThatDoesNotRead)
{
    home.WriteFile("big.bin", Pattern(32u << 20));
    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    channel->QueueDownloadJob(home.WPath("big.bin"), 0);
    ASSERT_EQ(session.WaitForReplies(1).at(0), kBinary150);
    StopChannel(*channel);
    const auto replies = session.Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_THAT(replies[1], testing::StartsWith("226 Transfer complete "));
}

TEST_F(PassiveChannelTest, AChannelStoppedBeforeAnyConnectionSaysNothingMoreAndGivesItsPortBack)
{
    const size_t poolBefore = CFTPServiceThread::Instance().PassivePortCount();
    StopChannel(*channel);
    EXPECT_TRUE(session.Replies().empty());
    EXPECT_EQ(session.pDataChannel.load(), nullptr);
    EXPECT_EQ(CFTPServiceThread::Instance().PassivePortCount(), poolBefore + 1);
    EXPECT_EQ(CFTPServiceThread::Instance().TakePassivePort() != 0, true);
}

TEST(DataChannelThreadTest, APortInUseAnswers425AndReturnsThePort)
{
    RecordingSession session;
    DataClient holder;  // a listener on the port without SO_REUSEADDR
    uint16_t port = FreePort();
    holder.fd = testsupport::ListenOn(port, "0.0.0.0", 1);
    ASSERT_GE(holder.fd, 0);

    const size_t poolBefore = CFTPServiceThread::Instance().PassivePortCount();
    auto channel = StartChannel(session, true, port);
    EXPECT_THAT(session.WaitForReplies(1), ElementsAre("425 Can't open data connection."));
    ASSERT_TRUE(WaitUntil([&] { return !channel->IsRunning(); }));
    EXPECT_EQ(session.pDataChannel.load(), nullptr);
    EXPECT_EQ(CFTPServiceThread::Instance().PassivePortCount(), poolBefore + 1);
    StopChannel(*channel);
}

// A listening socket standing in for a client after PORT.
class ActiveClient
{
public:
    ActiveClient() { fd = testsupport::ListenOn(port, "127.0.0.1", 2); }
    ~ActiveClient() { testsupport::CloseSocket(fd); }
    uint16_t port = 0;
    testsupport::Socket fd = testsupport::kNoSocket;
};

TEST(DataChannelThreadTest, AnActiveChannelServesOneJobAndEnds)
{
    CallbackRecorder recorder;
    RecordingSession session;
    TempFolder home;
    ActiveClient client;
    auto channel = StartChannel(session, false, client.port);
    channel->QueueUploadJob(1, home.WPath() + L"/", L"a.bin", L"a.bin", 0, 0);
    channel->QueueListJob(home.WPath());  // never served: one job per PORT
    DataClient data;
    data.fd = testsupport::AcceptConnection(client.fd);
    ASSERT_GE(data.fd, 0);
    ASSERT_TRUE(data.SendAll("active"));
    data.Close();
    ASSERT_TRUE(WaitUntil([&] { return !channel->IsRunning(); }));
    EXPECT_THAT(session.Replies(), ElementsAre(kBinary150, "226 Transfer complete 6 bytes recived."));
    EXPECT_EQ(ReadFile(home.Path("a.bin")), "active");
    EXPECT_EQ(session.pDataChannel.load(), nullptr);
}

// A session whose client is on IPv6: its passive channel listens on IPv6
// and takes only that client's address; its active channel connects over
// IPv6.
TEST(DataChannelThreadTest, ChannelsOfAnIPv6ClientUseIPv6AndTakeOnlyThatClient)
{
    if (!testsupport::HasIPv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback address";
    }
    TempFolder home;
    home.WriteFile("a.bin", "over ipv6");
    {
        RecordingSession session(IPv6Endpoint(1, 40000));
        const uint16_t port = FreePort();
        auto channel = StartChannel(session, true, port);
        ASSERT_EQ(session.WaitForReplies(1).at(0).rfind("227 ", 0), 0u);
        DataClient overIPv4;
        EXPECT_FALSE(overIPv4.Connect(port)) << "the channel listens on IPv6 only";
        DataClient client;
        ASSERT_TRUE(client.ConnectIPv6(port));
        channel->QueueDownloadJob(home.WPath("a.bin"), 0);
        EXPECT_EQ(client.ReceiveAll(), "over ipv6");
        StopChannel(*channel);
    }
    {
        // The client is [::2]: a connection from [::1] is a stranger's.
        RecordingSession session(IPv6Endpoint(2, 40000));
        const uint16_t port = FreePort();
        auto channel = StartChannel(session, true, port);
        session.WaitForReplies(1);
        DataClient stranger;
        ASSERT_TRUE(stranger.ConnectIPv6(port));
        channel->QueueDownloadJob(home.WPath("a.bin"), 0);
        EXPECT_EQ(stranger.ReceiveAll(), "");
        EXPECT_EQ(session.Replies().size(), 1u);  // only the 227: no job ran
        StopChannel(*channel);
    }
    {
        RecordingSession session(IPv6Endpoint(1, 40000));
        LoopbackListener client(true);
        auto channel = StartChannel(session, false, client.port, "::1");
        channel->QueueDownloadJob(home.WPath("a.bin"), 0);
        DataClient data;
        client.Accept(data);
        EXPECT_EQ(data.ReceiveAll(), "over ipv6");
        ASSERT_TRUE(WaitUntil([&] { return !channel->IsRunning(); }));
        EXPECT_EQ(session.Replies().at(0), kBinary150);
    }
}

TEST(DataChannelThreadTest, AnActiveChannelStoppedWhileRetryingEndsAtOnceWithout425)
{
    RecordingSession session;
    auto channel = StartChannel(session, false, FreePort());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first attempt has failed; the 5000 ms pause is cut short.
    auto stopped = std::async(std::launch::async, [&] { StopChannel(*channel); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(4)), std::future_status::ready);
    EXPECT_TRUE(session.Replies().empty());
}

TEST(DataChannelThreadTest, AReplacedChannelLeavesItsSuccessorInPlace)
{
    RecordingSession session;
    auto first = StartChannel(session, true, FreePort());
    auto second = StartChannel(session, true, FreePort());
    session.WaitForReplies(2);
    StopChannel(*first);
    EXPECT_EQ(session.pDataChannel.load(), second.get());
    StopChannel(*second);
    EXPECT_EQ(session.pDataChannel.load(), nullptr);
}

TEST(DataChannelThreadTest, ADetachedChannelNeverReachesItsSession)
{
    RecordingSession session;
    TempFolder home;
    const uint16_t port = FreePort();
    auto channel = StartChannel(session, true, port);
    session.WaitForReplies(1);
    DataClient client;
    ASSERT_TRUE(client.Connect(port));
    channel->QueueUploadJob(1, home.WPath() + L"/", L"a.bin", L"a.bin", 0, 0);
    ASSERT_EQ(session.WaitForReplies(2).size(), 2u);

    channel->DetachSession(&session);
    session.pDataChannel = channel.get();
    client.Close();
    StopChannel(*channel);
    EXPECT_EQ(session.Replies().size(), 2u);  // no 226 after the detach
    EXPECT_EQ(session.pDataChannel.load(), channel.get());
    session.pDataChannel = nullptr;
}

TEST(UploadGuidTextTest, CutsTheBracedGuidTheWayThePathParserDoes)
{
    const std::pair<const char*, const char*> cases[] = {
        {"2/{G}/a.jpg", "{G}"},          {"/2/{G}/a.jpg", "{G}"},   {"0/{G}/sub/a.jpg", "{G}"},
        {"2/{G}/sub/a.jpg", "{G}"},      {"/{G}/a.jpg", "{G}"},     {"0/{G", "{G"},
        {"0}/x/y", "0}"},                {"", ""},
    };
    for (const auto& [path, guid] : cases) {
        EXPECT_EQ(UploadGuidText(path), guid) << path;
    }
}
}  // namespace
