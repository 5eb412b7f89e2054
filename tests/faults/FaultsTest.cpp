// Faults from clients and the network against the running service: clients
// that vanish, never read, trickle, or come by the thousand; the disk full
// under uploads; the service restarted under load. After each the service
// still serves, every started upload got its finished callback, and no
// session, passive port, descriptor or thread is left behind.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "faults/FaultFixture.h"

namespace faults
{
namespace
{
using dctest::DataClient;
using dctest::Pattern;

// Each fragment is sent once with an orderly close and once with a reset, so 12 connections end
// here. ResetClose only sets a socket option; the reset itself happens when the client goes out of
// scope and its socket closes.
TEST_F(FaultTest, ClientsVanishingMidCommandLeaveNothing)
{
    // The cuts fall at different stages: nothing sent, half a verb, a full line without its end, a
    // finished USER with a partial PASS, a logged-in STOR that never ends, and a CWD cut between
    // CR and LF.
    const std::vector<std::string> halfSent = {"", "US", "USER fault", "USER fault\r\nPASS p",
                                               "USER fault\r\nPASS pw\r\nSTOR 1/{G}/x.bin", "CWD /2/{G}\r"};
    for (const std::string& bytes : halfSent) {
        for (bool reset : {false, true}) {
            ControlClient client(port);
            ASSERT_EQ(client.ReadLine(), "220 Welcome!");
            client.SendRaw(bytes);
            if (reset) {
                ResetClose(client.Fd());
            }
        }
    }
    ExpectServing("after_commands.bin");
    ExpectQuietService();
    // Comes last because it stops the service, while the two checks before it need the service
    // running.
    ExpectNothingLeft();
}

TEST_F(FaultTest, ClientsVanishingMidUploadGetFinishedCallbacks)
{
    // Control and data connection gone together, data gone first, control
    // gone first (with the data connection still open and then gone).
    for (int way = 0; way < 3; ++way) {
        auto client = Login();
        DataClient data;
        ASSERT_TRUE(OpenPassive(*client, data));
        client->SendLine("STOR vanish_" + std::to_string(way) + ".bin");
        ASSERT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        ASSERT_TRUE(data.SendAll(Pattern(300000)));
        // Way 0 resets both connections, way 1 only the data connection, and way 2 only the
        // control connection, leaving the data socket open until the Close below.
        if (way == 0 || way == 1) {
            data.Reset();
        }
        if (way != 1) {
            ResetClose(client->Fd());
            client->Close();
        }
        data.Close();
    }
    ExpectServing("after_uploads.bin");
    ExpectQuietService();
    // Three vanished uploads plus the one made by ExpectServing give 4; the download there starts
    // no upload.
    EXPECT_EQ(ledger.Started(), 4);
    ExpectNothingLeft();
}

TEST_F(FaultTest, ClientsVanishingMidDownloadEndTheirChannels)
{
    const std::string big = Pattern(8 * 1024 * 1024);
    testsupport::WriteFile(home / "big.bin", big);
    for (int way = 0; way < 2; ++way) {
        auto client = Login();
        DataClient data;
        ASSERT_TRUE(OpenPassive(*client, data));
        client->SendLine("RETR big.bin");
        ASSERT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        char some[4096];
        // Receiving at least one byte proves the download has begun, and reading at most 4096 of
        // its 8 MiB leaves nearly all of it unread when the reset comes.
        ASSERT_GT(::recv(data.fd, some, sizeof(some), 0), 0);
        data.Reset();
        if (way == 1) {
            ResetClose(client->Fd());
            client->Close();
        }
    }
    ExpectServing("after_downloads.bin");
    ExpectQuietService();
    ExpectNothingLeft();
}

TEST_F(FaultTest, ClientsThatNeverReadDoNotStallOthers)
{
    // Replies pile up on a control connection nobody reads, and a download
    // fills a data connection nobody reads.
    testsupport::WriteFile(home / "big.bin", Pattern(8 * 1024 * 1024));
    auto deaf = Login();
    auto stalled = Login();
    DataClient data;
    ASSERT_TRUE(OpenPassive(*stalled, data));
    stalled->SendLine("RETR big.bin");
    std::string burst;
    for (int i = 0; i < 20000; ++i) {
        // Six bytes each, so the burst is 120000 bytes. The socket is made non-blocking before the
        // send, so that a full buffer cannot hang the test itself.
        burst += "NOOP\r\n";
    }
    ::fcntl(deaf->Fd(), F_SETFL, O_NONBLOCK);
    ::send(deaf->Fd(), burst.data(), burst.size(), MSG_NOSIGNAL);

    ExpectServing("beside_deaf_clients.bin");
    // Both clients stay connected while the other one is served, and must go before the quiet
    // check, which waits for zero sessions in use.
    deaf->Close();
    stalled->Close();
    data.Close();
    ExpectQuietService();
    ExpectNothingLeft();
}

TEST_F(FaultTest, SlowClientTricklingBytesIsServed)
{
    ControlClient slow(port);
    ASSERT_EQ(slow.ReadLine(), "220 Welcome!");
    const std::string session = "USER fault\r\nPASS pw\r\nCWD /2/{G-slow}\r\nPWD\r\n";
    std::thread other([&] { ExpectServing("beside_slow_client.bin"); });
    // The session is 43 bytes, so it goes out in 15 pieces, the last a single byte, over about 750
    // ms. Pieces ignore line ends: the one at offset 36 holds the CR LF of CWD and the P of PWD,
    // so the service has to keep the start of the next command.
    for (size_t at = 0; at < session.size(); at += 3) {
        ASSERT_TRUE(slow.SendRaw(session.substr(at, 3)));
        std::this_thread::sleep_for(50ms);
    }
    other.join();
    // Nothing was read while trickling, so the four replies are waiting here in command order.
    EXPECT_EQ(slow.ReadLine(), "331 User name ok,need password.");
    EXPECT_EQ(slow.ReadLine(), "230 User sucessfully logged in.");
    EXPECT_EQ(slow.ReadLine(), "250 CWD command successful.\"/2/{G-slow}\" is current directory.");
    EXPECT_EQ(slow.ReadLine(), "257 \"/2/{G-slow}\" is current directory.");
    slow.Close();
    ExpectQuietService();
    ExpectNothingLeft();
}

TEST_F(FaultTest, TwoThousandConnectionsOpenedAndDroppedAtOnce)
{
    // Stays below the session maximum of 3000 that the fixture sets, so that limit is not what
    // turns connections away.
    constexpr int kConnections = 2000;
    std::vector<int> sockets;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kConnections; ++i) {
        // Non-blocking, so connect returns without waiting for the handshake and some connections
        // may be closed before they are established. All 2000 descriptors are held at once in this
        // process, which also runs the service.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
        sockets.push_back(fd);
    }
    // Half of them go with a reset, half with an orderly close.
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (i % 2 == 0) {
            ResetClose(sockets[i]);
        }
        ::close(sockets[i]);
    }
    ExpectServing("after_crowd.bin");
    ExpectQuietService(20s);
    ExpectNothingLeft();
}

TEST_F(FaultTest, RestartUnderLoadFinishesEveryUpload)
{
    testsupport::WriteFile(home / "big.bin", Pattern(8 * 1024 * 1024));
    std::vector<std::unique_ptr<ControlClient>> clients;
    std::vector<std::unique_ptr<DataClient>> channels;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(Login());
        channels.push_back(std::make_unique<DataClient>());
        ASSERT_TRUE(OpenPassive(*clients.back(), *channels.back()));
        // Clients 0 and 2 upload, clients 1 and 3 download.
        clients.back()->SendLine(i % 2 == 0 ? "STOR busy_" + std::to_string(i) + ".bin" : "RETR big.bin");
        ASSERT_EQ(clients.back()->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        if (i % 2 == 0) {
            // The data connection is left open after these bytes, so the upload has no end yet
            // when the service stops.
            ASSERT_TRUE(channels.back()->SendAll(Pattern(200000)));
        }
    }
    clients.push_back(Login());  // idle
    StopService();
    // Checked without waiting: the finished callbacks must have run by the time CloseService
    // returns.
    EXPECT_EQ(ledger.Finished(), ledger.Started());
    for (auto& client : clients) {
        EXPECT_TRUE(client->WaitForClose());
    }
    // These sockets belong to the same process as the service, so they would count as leftover
    // descriptors in ExpectNothingLeft.
    channels.clear();
    clients.clear();
    // Takes a new control port, which later logins use through the port member.
    StartService();
    ExpectServing("after_restart.bin");
    ExpectQuietService();
    ExpectNothingLeft();
}

// A small file system of its own, so uploads meet a full disk.
class DiskFullTest : public FaultTest
{
protected:
    // The mount comes before the base SetUp, which registers HomePath() as the account's home and
    // starts the service on it. On a skip the base SetUp never runs, but TearDown still does.
    void SetUp() override
    {
        std::filesystem::create_directory(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
        }
        mounted = true;
        FaultTest::SetUp();
    }
    void TearDown() override
    {
        // The service stops before its home is unmounted; the detaching unmount also works while
        // something there is still in use.
        FaultTest::TearDown();
        if (mounted) {
            ::umount2(disk.c_str(), MNT_DETACH);
        }
    }
    std::string HomePath() override { return disk; }

    // Fills the disk up to `leftBytes` free bytes (as the file system counts).
    void FillLeaving(size_t leftBytes)
    {
        FILE* filler = std::fopen((disk + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string block(4096, 'f');
        // Flushing after each block makes a full disk show at that block instead of staying hidden
        // in the stdio buffer. The loop ends at the first short write or failed flush.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
        // Space is freed by cutting the filler's end: 1048576 bytes with 4096 to leave becomes
        // 1044480. The subtraction is unsigned, so leftBytes must not exceed the filler's size.
        if (leftBytes > 0) {
            std::filesystem::resize_file(disk + "/filler",
                                         std::filesystem::file_size(disk + "/filler") - leftBytes);
        }
    }

    // The base class member home is constructed first, so its path can be used here.
    std::string disk = home / "disk";
    bool mounted = false;
};

TEST_F(DiskFullTest, UploadsMeetingAFullDiskAreRefusedNotAcknowledged)
{
    // Larger than the disk; then small ones that fit only in the write
    // buffer of the file.
    std::vector<size_t> sizes = {3 * 1024 * 1024};
    for (size_t bytes : sizes) {
        auto client = Login();
        DataClient data;
        ASSERT_TRUE(OpenPassive(*client, data));
        client->SendLine("STOR full.bin");
        ASSERT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        // The result is not checked, because the service may abort the transfer while 3 MiB are
        // still being sent to a 2 MiB disk.
        data.SendAll(Pattern(bytes));
        data.Close();
        EXPECT_EQ(client->ReadLine(),
                  "450 Failed to wirte received data, disk is full or permission denied,transfer aborted.");
    }
    // Whatever part of the upload was kept goes first, so the filler takes that space and removing
    // the filler later gives it back.
    std::filesystem::remove(disk + "/full.bin");
    FillLeaving(0);
    for (int i = 0; i < 3; ++i) {
        const std::string name = "tail_" + std::to_string(i) + ".bin";
        const std::string payload = Pattern(3000);
        auto client = Login();
        DataClient data;
        ASSERT_TRUE(OpenPassive(*client, data));
        client->SendLine("STOR " + name);
        ASSERT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        ASSERT_TRUE(data.SendAll(payload));
        data.Close();
        const std::string reply = client->ReadLine();
        // Whatever was acknowledged is on disk whole.
        if (reply.rfind("226 ", 0) == 0) {
            EXPECT_EQ(testsupport::ReadFile(disk + "/" + name), payload) << name;
        } else {
            EXPECT_EQ(reply,
                      "450 Failed to wirte received data, disk is full or permission denied,transfer aborted.");
        }
    }
    ExpectQuietService();
    // Results are stored by handle and each started upload has its own, so the sum matches only if
    // each one ended with 0 or 1.
    EXPECT_EQ(ledger.FinishedWith(1) + ledger.FinishedWith(0), ledger.Started());
    // ExpectServing writes 100000 bytes to this disk and needs the space back.
    std::filesystem::remove(disk + "/filler");
    ExpectServing("after_full_disk.bin");
    ExpectNothingLeft();
}

}  // namespace
}  // namespace faults
