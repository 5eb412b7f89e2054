#pragma once

// The running service of the test program (the in-process core) with one
// account, a small passive port pool and counting upload callbacks, plus the
// counts a fault must not leak: descriptors and threads of the process,
// sessions in use, passive ports. Every wait is bounded.
#if defined(_WIN32)
#include "support/Sockets.h"  // windows.h, in the order it needs
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "datachannel/DataChannelFixture.h"
#include "ftp/FTPSessionManager.h"
#include "service/FTPServiceThread.h"
#include "service/FTPUserList.h"
#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"

namespace faults
{
using namespace std::chrono_literals;
using testsupport::ControlClient;
using testsupport::FreePortBelowEphemeral;
using testsupport::PortOf;
using testsupport::TempDir;
using testsupport::WaitUntil;

// Descriptors (handles on Windows), port leases left out.
inline size_t OpenDescriptors()
{
    return testsupport::OpenDescriptorCount();
}

#if defined(_WIN32)
inline size_t Threads()
{
    size_t count = 0;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == ::GetCurrentProcessId() ? 1 : 0;
    }
    ::CloseHandle(snapshot);
    return count;
}

inline std::string DescribeDescriptors()
{
    return {};
}
#else
inline size_t CountEntries(const char* folder)
{
    size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(dir);
    }
    return count;  // includes the descriptor of the open folder itself
}
inline size_t Threads() { return CountEntries("/proc/self/task"); }

// What the open descriptors are, for failure messages.
inline std::string DescribeDescriptors()
{
    std::string text;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (entry->d_name[0] != '.' && ::readlink(link.c_str(), target, sizeof(target) - 1) > 0) {
                text += std::string(entry->d_name) + "->" + target + " ";
            }
        }
        ::closedir(dir);
    }
    return text;
}
#endif

// Makes the next close of a client socket a reset, as a vanishing device
// leaves it.
inline void ResetClose(testsupport::Socket fd)
{
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ::setsockopt(testsupport::detail::Native(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                 sizeof(hard));
}


// Upload callbacks by handle: started, finished and the result.
class UploadLedger
{
public:
    void Register()
    {
        auto& service = CFTPServiceThread::Instance();
        service.SetUploadStartCallback(this, &OnStart);
        service.SetUploadFinishedCallback(this, &OnFinished);
    }
    static void Unregister()
    {
        auto& service = CFTPServiceThread::Instance();
        service.SetUploadStartCallback(nullptr, nullptr);
        service.SetUploadFinishedCallback(nullptr, nullptr);
    }
    int Started() const { return started.load(); }
    int Finished() const { return finished.load(); }
    int FinishedWith(int result)
    {
        std::lock_guard<std::mutex> hold(lock);
        int count = 0;
        for (const auto& [handle, value] : results) {
            count += value == result ? 1 : 0;
        }
        return count;
    }

private:
    static int OnStart(uint64_t* handle, const char*, unsigned, void* user)
    {
        auto* self = static_cast<UploadLedger*>(user);
        *handle = static_cast<uint64_t>(++self->started);
        return 0;
    }
    static int OnFinished(uint64_t handle, int result, void* user)
    {
        auto* self = static_cast<UploadLedger*>(user);
        {
            std::lock_guard<std::mutex> hold(self->lock);
            self->results[handle] = result;
        }
        ++self->finished;
        return 0;
    }

    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::mutex lock;
    std::map<uint64_t, int> results;  // lock
};

class FaultTest : public ::testing::Test
{
protected:
    static constexpr size_t kPassivePorts = 12;
    static constexpr const char* kUser = "fault";
    static constexpr const char* kPassword = "pw";

    void SetUp() override
    {
        // The first run of the service opens the log file, which stays open
        // for later runs: one warm-up run before anything is counted.
        static const bool warmedUp = [] {
            const uint16_t warmPort = testsupport::FreeLoopbackPort();
            CFTPServiceThread::Instance().StartService("127.0.0.1", warmPort);
            testsupport::WaitForListening(warmPort);
            CFTPServiceThread::Instance().CloseService();
            return true;
        }();
        (void)warmedUp;
        static const uint16_t block = testsupport::ReservePortBlock();  // its lease is a descriptor
        baseDescriptors = OpenDescriptors();
        baseThreads = Threads();
        CFTPServiceThread& service = CFTPServiceThread::Instance();
        while (service.TakePassivePort() != 0) {
        }
        uint16_t next = block;
        for (size_t i = 0; i < kPassivePorts; ++i) {
            const uint16_t passive = FreePortBelowEphemeral(next);
            ASSERT_NE(passive, 0);
            service.SetPassivePorts(passive, passive);
        }
        ledger.Register();
        CFTPUserList::Instance().AddAccount(kUser, kPassword, HomePath().c_str(), 0);
        CFTPSessionManager::Instance().SetMaxSession(3000);
        StartService();
    }

    void TearDown() override
    {
        StopService();
        UploadLedger::Unregister();
        CFTPUserList::Instance().ClearAccounts();
        CFTPSessionManager::Instance().SetMaxSession(CFTPSessionManager::kDefaultMaxSession);
    }

    virtual std::string HomePath() { return home.Path(); }

    void StartService()
    {
        port = testsupport::FreeLoopbackPort();
        CFTPServiceThread::Instance().StartService("127.0.0.1", port);
        ASSERT_TRUE(testsupport::WaitForListening(port));
    }

    void StopService() { CFTPServiceThread::Instance().CloseService(); }

    std::unique_ptr<ControlClient> Login()
    {
        auto client = std::make_unique<ControlClient>(port);
        EXPECT_EQ(client->ReadLine(), "220 Welcome!");
        client->Command(std::string("USER ") + kUser);
        EXPECT_EQ(client->Command(std::string("PASS ") + kPassword), "230 User sucessfully logged in.");
        return client;
    }

    // PASV and a connected data client; false when either failed.
    bool OpenPassive(ControlClient& client, dctest::DataClient& data)
    {
        const uint16_t dataPort = PortOf(client.Command("PASV"));
        return dataPort != 0 && data.Connect(dataPort);
    }

    // A complete upload by a new client, checked on disk, and the same file
    // downloaded again over the same passive port: the service is still
    // serving.
    void ExpectServing(const std::string& name, size_t bytes = 100000)
    {
        auto client = Login();
        const uint16_t dataPort = PortOf(client->Command("PASV"));
        ASSERT_NE(dataPort, 0);
        dctest::DataClient data;
        ASSERT_TRUE(data.Connect(dataPort));
        client->SendLine("STOR " + name);
        EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        const std::string payload = dctest::Pattern(bytes);
        ASSERT_TRUE(data.SendAll(payload));
        data.Close();
        EXPECT_EQ(client->ReadLine(), "226 Transfer complete " + std::to_string(bytes) + " bytes recived.");
        EXPECT_EQ(testsupport::ReadFile(HomePath() + "/" + name), payload);
        dctest::DataClient back;
        ASSERT_TRUE(back.Connect(dataPort));
        client->SendLine("RETR " + name);
        EXPECT_EQ(client->ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
        EXPECT_TRUE(back.ReceiveAll() == payload) << "the download differs from the upload";
        EXPECT_EQ(client->ReadLine().rfind("226 Transfer complete " + std::to_string(bytes) + " bytes", 0), 0u);
        client->SendLine("QUIT");
        EXPECT_TRUE(client->WaitForClose());
        EXPECT_NE(client->Pending().find("220 GoodBye!\r\n"), std::string::npos) << client->Pending();
    }

    size_t SessionsInUse()
    {
        size_t inUse = 0;
        size_t pending = 0;
        size_t free = 0;
        CFTPServiceThread::Instance().GetSessionPoolCounts(inUse, pending, free);
        return inUse;
    }

    // While the service runs: every session back in the pool, every passive
    // port back, every started upload finished.
    void ExpectQuietService(std::chrono::milliseconds limit = 10s)
    {
        EXPECT_TRUE(WaitUntil([&] { return SessionsInUse() == 0; }, limit)) << SessionsInUse() << " in use";
        EXPECT_TRUE(WaitUntil([&] { return CFTPServiceThread::Instance().PassivePortCount() == kPassivePorts; },
                              limit))
            << CFTPServiceThread::Instance().PassivePortCount() << " ports in the pool";
        EXPECT_TRUE(WaitUntil([&] { return ledger.Finished() == ledger.Started(); }, limit))
            << ledger.Started() << " started, " << ledger.Finished() << " finished";
    }

    // After the service stopped: descriptors and threads as before it ran.
    void ExpectNothingLeft(std::chrono::milliseconds limit = 15s)
    {
        StopService();
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= baseDescriptors + testsupport::kSystemHandleSlack; },
                              limit))
            << OpenDescriptors() << " descriptors, " << baseDescriptors << " before: " << DescribeDescriptors();
        EXPECT_TRUE(WaitUntil([&] { return Threads() <= baseThreads; }, limit))
            << Threads() << " threads, " << baseThreads << " before";
        EXPECT_EQ(CFTPServiceThread::Instance().PassivePortCount(), kPassivePorts);
        EXPECT_EQ(ledger.Finished(), ledger.Started());
    }

    TempDir home;
    UploadLedger ledger;
    uint16_t port = 0;
    size_t baseDescriptors = 0;
    size_t baseThreads = 0;
};

}  // namespace faults
