// What the library counts and reports, read the way a host reads it: the
// real library loaded with dlopen, curl as the client, ZENDRO_GetStatistics
// and the upload report callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "support/Library.h"
#include "support/TestSupport.h"
#include "zendro.h"

namespace
{
using testing::HasSubstr;
using testsupport::Library;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// A report with its texts copied out of the call.
struct SeenReport
{
    ZENDRO_UploadReport report{};
    std::string storedPath, clientPath, userName, clientAddress, guidText;
};

struct ReportLog
{
    std::mutex lock;
    std::vector<SeenReport> reports;  // lock

    std::vector<SeenReport> Reports()
    {
        std::lock_guard<std::mutex> hold(lock);
        return reports;
    }
};

void ZENDRO_CALL OnReport(const ZENDRO_UploadReport* report, void* user)
{
    auto* log = static_cast<ReportLog*>(user);
    std::lock_guard<std::mutex> hold(log->lock);
    log->reports.push_back({*report, report->storedPath, report->clientPath, report->userName,
                            report->clientAddress, report->guidText});
}

int ZENDRO_CALL OnStart(uint64_t* handle, const char*, unsigned, void*)
{
    *handle = 4242;
    return 0;
}

class ServiceStatisticsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        getStatistics = reinterpret_cast<decltype(&ZENDRO_GetStatistics)>(library.Symbol("ZENDRO_GetStatistics"));
        getState = reinterpret_cast<decltype(&ZENDRO_GetServiceState)>(library.Symbol("ZENDRO_GetServiceState"));
        registerReport = reinterpret_cast<decltype(&ZENDRO_RegisterOnUploadReportCallback)>(
            library.Symbol("ZENDRO_RegisterOnUploadReportCallback"));
        ASSERT_TRUE(getStatistics != nullptr && getState != nullptr && registerReport != nullptr);
    }

    ZENDRO_Statistics Statistics()
    {
        ZENDRO_Statistics stats{};
        stats.structSize = sizeof(stats);
        EXPECT_EQ(getStatistics(&stats), 0);
        return stats;
    }

    testsupport::ProcessResult Curl(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"/usr/bin/curl", "-sS", "--max-time", "30"});
        return RunProcess(arguments);
    }

    std::string Url(const std::string& credentials, const std::string& path = "")
    {
        return "ftp://" + credentials + "@127.0.0.1:" + std::to_string(port) + "/" + path;
    }

    Library library;
    decltype(&ZENDRO_GetStatistics) getStatistics = nullptr;
    decltype(&ZENDRO_GetServiceState) getState = nullptr;
    decltype(&ZENDRO_RegisterOnUploadReportCallback) registerReport = nullptr;
    TempDir home;
    TempDir local;
    uint16_t port = testsupport::FreeLoopbackPort();
};
}  // namespace

// On Windows the same counters are checked through zendro-host.exe's metrics
// endpoint (tests/tools/windows_host_test.sh).
TEST_F(ServiceStatisticsTest, CountsWhatClientsDidAndReportsEveryUpload)
{
    SKIP_WITHOUT_LINUX_CLIENTS();
    ReportLog reports;
    const uint16_t firstPassive = testsupport::ReservePortBlock();
    ASSERT_NE(firstPassive, 0);
    library.AddUsr(const_cast<char*>("dev"), "pw", home.Path().c_str(), 0);
    library.SetPassivePorts(firstPassive, static_cast<uint16_t>(firstPassive + 9));
    library.RegisterOnUploadStart(nullptr, &OnStart);
    registerReport(&reports, &OnReport);
    const ZENDRO_Statistics before = Statistics();
    EXPECT_EQ(before.serviceState, ZENDRO_SERVICE_STOPPED);
    library.StartService("127.0.0.1", port);
    ASSERT_TRUE(WaitUntil([&] { return getState() == ZENDRO_SERVICE_RUNNING; }));

    const std::string payload(100000, 'p');
    WriteFile(local / "a.bin", payload);
    WriteFile(local / "snap.jpg", "snap!");
    EXPECT_THAT(Curl({Url("dev:wrong")}).output, HasSubstr("530"));
    EXPECT_EQ(Curl({"-T", local / "a.bin", Url("dev:pw", "a.bin")}).exitCode, 0);
    EXPECT_EQ(Curl({"-T", local / "snap.jpg", Url("dev:pw", "0/%7BCAM-7%7D/snap.jpg")}).exitCode, 0);
    const auto download = Curl({Url("dev:pw", "a.bin")});
    ASSERT_TRUE(download.output == payload);
    const auto listing = Curl({Url("dev:pw")});
    EXPECT_THAT(listing.output, HasSubstr("a.bin"));
    ASSERT_TRUE(WaitUntil([&] { return reports.Reports().size() == 2 && Statistics().sessionsActive == 0; }));

    const ZENDRO_Statistics after = Statistics();
    EXPECT_EQ(after.structSize, sizeof(ZENDRO_Statistics));
    EXPECT_EQ(after.version, static_cast<uint32_t>(ZENDRO_STATISTICS_VERSION));
    EXPECT_EQ(after.serviceState, ZENDRO_SERVICE_RUNNING);
    EXPECT_EQ(after.sessionsAccepted - before.sessionsAccepted, 5u);
    EXPECT_EQ(after.sessionsRefused - before.sessionsRefused, 0u);
    EXPECT_EQ(after.loginsSucceeded - before.loginsSucceeded, 4u);
    EXPECT_EQ(after.loginsFailed - before.loginsFailed, 1u);
    EXPECT_EQ(after.uploadsSucceeded - before.uploadsSucceeded, 2u);
    EXPECT_EQ(after.uploadsFailed - before.uploadsFailed, 0u);
    EXPECT_EQ(after.downloadsSucceeded - before.downloadsSucceeded, 1u);
    EXPECT_EQ(after.bytesReceived - before.bytesReceived, payload.size() + 5);
    // The listing is sent with CR LF line ends; curl hands it on with LF.
    const auto lineEnds = static_cast<size_t>(std::count(listing.output.begin(), listing.output.end(), '\n'));
    EXPECT_EQ(after.bytesSent - before.bytesSent, payload.size() + listing.output.size() + lineEnds);

    const auto seen = reports.Reports();
    const SeenReport& plain = seen[0].report.storageMode == 1 ? seen[0] : seen[1];
    const SeenReport& tagged = seen[0].report.storageMode == 1 ? seen[1] : seen[0];
    EXPECT_EQ(plain.clientPath, "a.bin");
    EXPECT_EQ(plain.report.structSize, sizeof(ZENDRO_UploadReport));
    EXPECT_EQ(plain.report.version, static_cast<uint32_t>(ZENDRO_UPLOAD_REPORT_VERSION));
    EXPECT_EQ(plain.report.result, 1);
    EXPECT_EQ(plain.report.uploadHandle, 4242u);
    EXPECT_EQ(plain.report.bytesReceived, payload.size());
    EXPECT_EQ(plain.storedPath, home / "a.bin");
    EXPECT_EQ(plain.userName, "dev");
    EXPECT_EQ(plain.clientAddress, "127.0.0.1");
    EXPECT_EQ(plain.guidText, "");
    EXPECT_GE(plain.report.dataPort, firstPassive);
    EXPECT_EQ(tagged.report.storageMode, 0);
    EXPECT_EQ(tagged.clientPath, "0/{CAM-7}/snap.jpg");
    EXPECT_EQ(tagged.storedPath, "");  // mode 0 goes to the host only
    EXPECT_EQ(tagged.guidText, "{CAM-7}");
    EXPECT_EQ(tagged.report.bytesReceived, 5u);

    library.CloseService();
    EXPECT_EQ(getState(), ZENDRO_SERVICE_STOPPED);
}

// A host built against an older, smaller struct gets only what it has room
// for; the bytes after it stay untouched.
TEST_F(ServiceStatisticsTest, FillsNoMoreThanTheStructTheHostKnows)
{
    unsigned char buffer[sizeof(ZENDRO_Statistics) + 16];
    std::memset(buffer, 0xAB, sizeof(buffer));
    auto* stats = reinterpret_cast<ZENDRO_Statistics*>(buffer);
    stats->structSize = 24;
    ASSERT_EQ(getStatistics(stats), 0);
    EXPECT_EQ(stats->structSize, 24u);
    EXPECT_EQ(stats->version, static_cast<uint32_t>(ZENDRO_STATISTICS_VERSION));
    for (size_t i = 24; i < sizeof(buffer); ++i) {
        ASSERT_EQ(buffer[i], 0xAB) << i;
    }
    // A newer host's larger struct: this library's fields, and it says so.
    std::memset(buffer, 0xAB, sizeof(buffer));
    stats->structSize = sizeof(buffer);
    ASSERT_EQ(getStatistics(stats), 0);
    EXPECT_EQ(stats->structSize, sizeof(ZENDRO_Statistics));
    EXPECT_EQ(buffer[sizeof(ZENDRO_Statistics)], 0xAB);

    stats->structSize = 8;
    EXPECT_EQ(getStatistics(stats), -2);
    EXPECT_EQ(getStatistics(nullptr), -2);
}
