#include "datachannel/UploadTransfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "datachannel/DataChannelFixture.h"
#include "datachannel/TransferBlockPool.h"

// Uploads bigger than one receive: whatever a receive call gets, the host
// sees blocks of at most 64 KiB, in order, with their offsets, and a stop or
// a refusing callback takes effect at the block where it happens. A stream
// written to the file only (mode 1) may move on through a kernel pipe once
// it is fast: it lands whole, and a stop still ends it with a reply that
// counts what is on disk.
namespace
{
using namespace dctest;
using testing::ElementsAre;
using testsupport::ReadFile;

const char* const kBinary150 = "150 Opening BINARY mode data connection for file transfer.";
const char* const kWriteReply =
    "450 Failed to wirte received data, disk is full or permission denied,transfer aborted.";

// Enough for the receive buffer to grow to its largest size and then fill
// it several times.
constexpr size_t kBigUpload = 12u << 20;

class BigUploadTest : public PassiveChannelTest
{
protected:
    void SetUp() override
    {
        PassiveChannelTest::SetUp();
        // A host a little slower than loopback: the data waits in the
        // socket, so every receive finds its buffer's worth.
        recorder.duringDataCall = [](int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    }

    // Queues the upload and sends `data` from another thread, which ends
    // when all is sent or the server closes the connection; returns once the
    // finished callback came.
    std::vector<std::string> UploadUntilFinished(int32_t mode, const std::string& data, int32_t append = 0)
    {
        session.ClearReplies();
        recorder.Clear();
        DataClient client;
        EXPECT_TRUE(client.Connect(port));
        channel->QueueUploadJob(mode, home.WPath() + L"/", L"2/{G}/big.bin", L"big.bin", 0, append);
        auto sender = std::async(std::launch::async, [&] {
            client.SendAll(data);
            client.FinishSending();
        });
        EXPECT_TRUE(testsupport::WaitUntil([&] { return recorder.HasFinished(); }, std::chrono::seconds(60)));
        auto replies = session.WaitForReplies(2);
        // The server has closed or shut the connection: the sender ends.
        if (sender.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the client was still sending";
            client.FinishSending();
        }
        sender.wait();
        return replies;
    }

    // The data events between start and finished, checked to be blocks of
    // 1 to 65,536 bytes at offsets that follow on from 0; their bytes.
    static std::string BlocksInOrder(const std::vector<tagCallbackEvent>& events)
    {
        std::string bytes;
        for (size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, "data");
            EXPECT_GT(events[i].length, 0);
            EXPECT_LE(events[i].length, 65536);
            EXPECT_EQ(events[i].offset, bytes.size());
            bytes += events[i].bytes;
        }
        return bytes;
    }
};

TEST_F(BigUploadTest, TheHostSeesBlocksOfAtMost64KiBInOrderWhateverAReceiveGot)
{
    recorder.keepBytes = true;
    const std::string data = Pattern(kBigUpload + 123);
    for (const int32_t mode : {0, 2}) {
        SCOPED_TRACE(mode);
        EXPECT_THAT(UploadUntilFinished(mode, data),
                    ElementsAre(kBinary150, "226 Transfer complete " + std::to_string(data.size()) +
                                                " bytes recived."));
        const auto events = recorder.Events();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.back().result, 1);
        EXPECT_TRUE(BlocksInOrder(events) == data);
        if (mode == 2) {
            EXPECT_TRUE(ReadFile(home.Path("big.bin")) == data);
        }
    }
}

TEST_F(BigUploadTest, ACallbackAnswering0EndsTheUploadAtThatBlockOfABigReceive)
{
    recorder.keepBytes = true;
    recorder.failDataCall = 100;
    const std::string data = Pattern(kBigUpload);
    for (const int32_t mode : {0, 2}) {
        SCOPED_TRACE(mode);
        EXPECT_THAT(UploadUntilFinished(mode, data), ElementsAre(kBinary150, kWriteReply));
        const auto events = recorder.Events();
        // start, 100 data calls, finished: none after the refused block.
        ASSERT_EQ(events.size(), 102u);
        EXPECT_EQ(events.back().result, 0);
        const std::string seen = BlocksInOrder(events);
        EXPECT_TRUE(seen == data.substr(0, seen.size()));
        if (mode == 2) {
            // Every block before the refused one is written, that one not.
            EXPECT_TRUE(ReadFile(home.Path("big.bin")) == seen.substr(0, seen.size() - events[100].bytes.size()));
        }
    }
}

TEST_F(BigUploadTest, AStopBetweenTwoBlocksOfABigReceiveEndsTheUploadThere)
{
    const int stopAtCall = 100;
    recorder.duringDataCall = [&](int call) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (call == stopAtCall) {
            channel->RequestStop();  // what ABOR does meanwhile
        }
    };
    const auto replies = UploadUntilFinished(0, Pattern(kBigUpload));
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), static_cast<size_t>(stopAtCall + 2));
    EXPECT_EQ(events.back().result, 1);
    const size_t handed = events[stopAtCall].offset + static_cast<size_t>(events[stopAtCall].length);
    // The reply counts what the host got, not what the last receive held.
    EXPECT_THAT(replies, ElementsAre(kBinary150, "226 Transfer complete " + std::to_string(handed) + " bytes recived."));
}
TEST_F(BigUploadTest, AFileOnlyUploadLandsWholeWhetherStoredOrAppended)
{
    recorder.duringDataCall = nullptr;
    const std::string data = Pattern(kBigUpload + 123);
    EXPECT_THAT(UploadUntilFinished(1, data),
                ElementsAre(kBinary150, "226 Transfer complete " + std::to_string(data.size()) + " bytes recived."));
    EXPECT_TRUE(ReadFile(home.Path("big.bin")) == data);
    // Appending takes the plain receive and write path.
    const std::string more = Pattern(kBigUpload / 2);
    EXPECT_THAT(UploadUntilFinished(1, more, 1),
                ElementsAre(kBinary150, "226 Transfer complete " + std::to_string(more.size()) + " bytes recived."));
    EXPECT_TRUE(ReadFile(home.Path("big.bin")) == data + more);
}

TEST_F(BigUploadTest, AStopDuringAFastFileOnlyUploadRepliesWithWhatIsOnDisk)
{
    recorder.duringDataCall = nullptr;
    const std::string target = home.Path("big.bin");
    auto stopper = std::async(std::launch::async, [&] {
        testsupport::WaitUntil(
            [&] {
                std::error_code error;
                return std::filesystem::file_size(testsupport::PathOf(target), error) >= (4u << 20) && !error;
            },
            std::chrono::seconds(30));
        channel->RequestStop();  // what ABOR does meanwhile
    });
    const std::string data = Pattern(kBigUpload * 4);
    const auto replies = UploadUntilFinished(1, data);
    stopper.wait();
    const std::string stored = ReadFile(target);
    EXPECT_GE(stored.size(), 4u << 20);
    EXPECT_LT(stored.size(), data.size());
    EXPECT_TRUE(stored == data.substr(0, stored.size()));
    EXPECT_THAT(replies,
                ElementsAre(kBinary150, "226 Transfer complete " + std::to_string(stored.size()) + " bytes recived."));
}

// Uploads whose clients pause hold no receive block while they wait, so
// many slow devices share a few blocks; what they send still lands whole.
TEST(SlowUploadTest, UploadsWaitingForTheirClientsHoldNoBlock)
{
    struct tagSlowUpload
    {
        RecordingSession session;
        uint16_t port = FreePort();
        std::unique_ptr<CDataChannelThread> channel;
        DataClient client;
    };
    constexpr size_t kUploads = 6;
    const std::string data = Pattern(3 * 65536 + 777);
    const size_t pieces[] = {1000, 65536 + 5000, data.size()};  // where each pause starts
    TempFolder home;
    std::vector<std::unique_ptr<tagSlowUpload>> uploads;
    for (size_t i = 0; i < kUploads; ++i) {
        auto upload = std::make_unique<tagSlowUpload>();
        upload->channel = StartChannel(upload->session, true, upload->port);
        ASSERT_THAT(upload->session.WaitForReplies(1), ElementsAre(Announcement(upload->port)));
        upload->session.ClearReplies();
        ASSERT_TRUE(upload->client.Connect(upload->port));
        const std::wstring name = L"slow" + std::to_wstring(i) + L".bin";
        upload->channel->QueueUploadJob(1, home.WPath() + L"/", L"/" + name, name, 0, 0);
        uploads.push_back(std::move(upload));
    }
    size_t sent = 0;
    for (const size_t end : pieces) {
        for (auto& upload : uploads) {
            ASSERT_TRUE(upload->client.SendAll(data.substr(sent, end - sent)));
        }
        sent = end;
        if (sent == data.size()) {
            break;
        }
        // Every upload has written what it got and waits for more.
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            for (size_t i = 0; i < kUploads; ++i) {
                std::error_code error;
                const auto size =
                    std::filesystem::file_size(testsupport::PathOf(home.Path("slow" + std::to_string(i) + ".bin")), error);
                if (error || size != sent) {
                    return false;
                }
            }
            return true;
        }));
        EXPECT_TRUE(testsupport::WaitUntil([] { return CTransferBlockPool::Instance().InUseCount() == 0; }))
            << CTransferBlockPool::Instance().InUseCount() << " blocks held by " << kUploads
            << " uploads that wait, after " << sent << " bytes";
    }
    for (size_t i = 0; i < kUploads; ++i) {
        uploads[i]->client.Close();
        EXPECT_THAT(uploads[i]->session.WaitForReplies(2),
                    ElementsAre(kBinary150, "226 Transfer complete " + std::to_string(data.size()) + " bytes recived."));
        EXPECT_TRUE(ReadFile(home.Path("slow" + std::to_string(i) + ".bin")) == data);
        StopChannel(*uploads[i]->channel);
    }
    EXPECT_EQ(CTransferBlockPool::Instance().InUseCount(), 0u);
}
}  // namespace
