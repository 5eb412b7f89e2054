// Many sessions at once through passive channels of the in-process service:
// every byte arrives, every callback sequence is complete, and once the
// service has stopped the pool holds all its ports again.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "datachannel/DataChannelFixture.h"
#include "ftp/FTPSessionManager.h"
#include "service/FTPServiceThread.h"
#include "service/FTPUserList.h"
#include "support/ControlClient.h"
#include "support/TestSupport.h"

namespace
{
using dctest::CallbackRecorder;
using dctest::DataClient;
using dctest::Pattern;
using testsupport::ControlClient;
using testsupport::FreeLoopbackPort;
using testsupport::FreePortBelowEphemeral;
using testsupport::PortOf;
using testsupport::ReadFile;
using testsupport::TempDir;

constexpr int kSessions = 100;
constexpr size_t kFileBytes = 150000;


// One client: log in, PASV, upload mode 2 and download it back. Returns
// an empty text on success, else what went wrong.
std::string RunClient(uint16_t port, int index, const std::string& home)
{
    ControlClient control(port);
    if (control.ReadLine(20000) != "220 Welcome!") {
        return "no greeting";
    }
    control.Command("USER dev", 20000);
    if (control.Command("PASS pw", 20000) != "230 User sucessfully logged in.") {
        return "no login";
    }
    const std::string announced = control.Command("PASV", 20000);
    const uint16_t dataPort = PortOf(announced);
    if (dataPort == 0) {
        return "PASV answered: " + announced;
    }
    const std::string name = "f" + std::to_string(index) + ".bin";
    const std::string payload = Pattern(kFileBytes + static_cast<size_t>(index));
    {
        DataClient data;
        if (!data.Connect(dataPort)) {
            return "no data connection";
        }
        control.SendLine("STOR 2/{D" + std::to_string(index) + "}/" + name);
        if (control.ReadLine(20000).rfind("150 ", 0) != 0 || !data.SendAll(payload)) {
            return "upload did not start";
        }
        data.Close();
        if (control.ReadLine(20000) !=
            "226 Transfer complete " + std::to_string(payload.size()) + " bytes recived.") {
            return "upload did not complete";
        }
    }
    if (ReadFile(home + "/" + name) != payload) {
        return "stored bytes differ";
    }
    DataClient data;
    if (!data.Connect(dataPort)) {
        return "no second data connection";
    }
    control.SendLine("RETR " + name);
    if (control.ReadLine(20000).rfind("150 ", 0) != 0 || data.ReceiveAll() != payload) {
        return "downloaded bytes differ";
    }
    return control.ReadLine(20000).rfind("226 ", 0) == 0 ? "" : "download did not complete";
}

TEST(DataChannelStressTest, HundredSessionsUploadAndDownloadAtOnce)
{
    TempDir home;
    CallbackRecorder recorder;
    CFTPServiceThread& service = CFTPServiceThread::Instance();
    // The pool holds only this test's ports.
    while (service.TakePassivePort() != 0) {
    }
    static const uint16_t block = testsupport::ReservePortBlock();
    uint16_t next = block;
    for (int i = 0; i < kSessions; ++i) {
        const uint16_t passive = FreePortBelowEphemeral(next);
        ASSERT_NE(passive, 0);
        service.SetPassivePorts(passive, passive);
    }
    CFTPUserList::Instance().AddAccount("dev", "pw", home.Path().c_str(), 0);
    CFTPSessionManager::Instance().SetMaxSession(2 * kSessions);
    const uint16_t port = FreeLoopbackPort();
    service.StartService("127.0.0.1", port);
    ASSERT_TRUE(testsupport::WaitForListening(port));

    std::vector<std::string> failures(kSessions);
    std::vector<std::thread> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.emplace_back([&, i] { failures[i] = RunClient(port, i, home.Path()); });
    }
    for (auto& client : clients) {
        client.join();
    }
    service.CloseService();
    CFTPUserList::Instance().ClearAccounts();
    CFTPSessionManager::Instance().SetMaxSession(CFTPSessionManager::kDefaultMaxSession);

    for (int i = 0; i < kSessions; ++i) {
        EXPECT_EQ(failures[i], "") << "client " << i;
    }
    // Per upload handle: start, data with consecutive offsets, finished 1.
    std::map<uint64_t, std::vector<dctest::tagCallbackEvent>> uploads;
    for (const auto& event : recorder.Events()) {
        uploads[event.handle].push_back(event);
    }
    EXPECT_EQ(uploads.size(), static_cast<size_t>(kSessions));
    for (const auto& [handle, events] : uploads) {
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().kind, "start");
        EXPECT_EQ(events.back().kind, "finished");
        EXPECT_EQ(events.back().result, 1);
        uint64_t offset = 0;
        for (size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].offset, offset);
            offset += static_cast<uint64_t>(events[i].length);
        }
        EXPECT_GE(offset, kFileBytes);
    }
    EXPECT_EQ(service.PassivePortCount(), static_cast<size_t>(kSessions));
}
}  // namespace
