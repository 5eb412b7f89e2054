// The library as a host sees it: the exported symbols, the log a host process
// gets, and what bad input from the host does.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"
#include "zendro.h"

using testsupport::CopyProgram;
using testsupport::FilesBelow;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace
{
const char* const kExports[] = {
    "ZENDRO_Initialize",
    "ZENDRO_SetMaxSession",
    "ZENDRO_StartService",
    "ZENDRO_CloseService",
    "ZENDRO_AddUsr",
    "ZENDRO_SetPassivePorts",
    "ZENDRO_RegisterOnMsgCallback",
    "ZENDRO_RegisterOnFileUploadStartCallback",
    "ZENDRO_RegisterOnGetFtpStoragedFileNameCallback",
    "ZENDRO_RegisterOnFileUploadDataCallback",
    "ZENDRO_RegisterOnFileUploadFinishedCallback",
    "ZENDRO_Free",
    // Additions since the classic interface.
    "ZENDRO_SetOption",
    "ZENDRO_GetServiceState",
    "ZENDRO_GetStatistics",
    "ZENDRO_RegisterOnUploadReportCallback",
    "ZENDRO_RegisterOnFileUploadData64Callback",
};

std::vector<std::string> LogLines(const std::string& path)
{
    const std::string content = ReadFile(path);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(content.substr(start, end - start));
    }
    return lines;
}

// The message part of a log line, after the time and thread prefix.
std::string Message(const std::string& line)
{
    static const std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \d{3}\]\[\d{5,}\] )");
    std::smatch match;
    if (!std::regex_search(line, match, prefix)) {
        return "<bad prefix>" + line;
    }
    return match.suffix();
}

std::vector<std::string> Messages(const std::string& path)
{
    std::vector<std::string> messages;
    for (const auto& line : LogLines(path)) {
        messages.push_back(Message(line));
    }
    return messages;
}

class HostProcessTest : public ::testing::Test
{
protected:
    testsupport::ProcessResult RunHost(std::vector<std::string> steps)
    {
        steps.insert(steps.begin(), {host, ZENDRO_LIBRARY_PATH});
        // A retried run starts without the log files of the failed one (a
        // file named Log, put there by a test, stays).
        return RunProcess(steps, [this] {
            if (std::filesystem::is_directory(folder / "Log")) {
                std::filesystem::remove_all(folder / "Log");
            }
        });
    }

    TempDir folder;
    std::string host = CopyProgram(ZENDRO_TEST_HOST_PATH, folder.Path(), "devicehost");
};
}  // namespace

TEST(ExportsTest, TheLibraryExportsTheTwelveFunctionsAndTheAdditionsOnly)
{
    std::set<std::string> defined;
#if defined(_WIN32)
    // The export directory of the loaded DLL: every name, undecorated, and no
    // function exported by ordinal alone.
    void* library = testsupport::OpenLibraryFile(ZENDRO_LIBRARY_PATH);
    ASSERT_NE(library, nullptr);
    const auto* base = static_cast<const unsigned char*>(library);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(entry.VirtualAddress, 0u);
    const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    EXPECT_EQ(directory->NumberOfFunctions, directory->NumberOfNames);
    const auto* names = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
        defined.insert(reinterpret_cast<const char*>(base + names[i]));
    }
    testsupport::CloseLibraryFile(library);
#else
    const auto result = RunProcess({"/usr/bin/nm", "-D", "--defined-only", ZENDRO_LIBRARY_PATH});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    for (std::string address, kind, name; lines >> address >> kind >> name;) {
        defined.insert(name);
    }
#endif
    EXPECT_EQ(defined, std::set<std::string>(std::begin(kExports), std::end(kExports)));
}

TEST_F(HostProcessTest, ServiceStartAndCloseAreLoggedBelowTheHostFolder)
{
    const uint16_t port = testsupport::FreeLoopbackPort();
    const auto result = RunHost({"second", "init", "start:" + std::to_string(port), "state:2:5000", "close", "free"});
    ASSERT_EQ(result.exitCode, 0) << result.output;

    const auto files = FilesBelow(folder / "Log");
    ASSERT_EQ(files.size(), 1u);  // initialize and service start share one file
    const std::regex name(folder.Path() + R"(/Log/devicehost/zendro_\d{4}-\d{2}-\d{2}_\d{2}_\d{2}_\d{2}\.txt)");
    EXPECT_TRUE(std::regex_match(files[0], name)) << files[0];

    const auto messages = Messages(files[0]);
    const std::string banner = "---------------Application [zendro.txt] Begins [Level=1][0]----------------";
    const std::vector<std::string> expected = {
        banner,
        banner,
        "Ftp Server started on port " + std::to_string(port),
        "Quiting Ftp Server ......",
        "Done.",
        "---------------Application [zendro.txt] Ends----------------",
    };
    std::vector<std::string> seen;
    for (const auto& message : messages) {
        if (std::find(expected.begin(), expected.end(), message) != expected.end()) {
            seen.push_back(message);
        } else {
            EXPECT_EQ(message.find("<bad prefix>"), std::string::npos) << message;
        }
    }
    EXPECT_EQ(seen, expected);
    // Every line is echoed to standard output too, ended once.
    EXPECT_NE(result.output.find("] Ftp Server started on port " + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_EQ(result.output.find('\r'), std::string::npos);
    EXPECT_EQ(result.output.find("\n\n"), std::string::npos);
    // The accepts the stop cancelled are not reported as connections.
    EXPECT_EQ(result.output.find("A connection is closed"), std::string::npos) << result.output;
}

// "Ftp Server started" only once the port listens; a port in use is a
// failed start the host can read, and it may start again.
TEST_F(HostProcessTest, APortInUseIsAFailedStartTheHostCanReadAndRetry)
{
    uint16_t busyNumber = 0;
    const testsupport::Socket busy = testsupport::ListenOn(busyNumber);
    ASSERT_NE(busy, testsupport::kNoSocket);
    const std::string busyPort = std::to_string(busyNumber);
    const std::string freePort = std::to_string(testsupport::FreeLoopbackPort());

    const auto result = RunHost({"init", "state:0:0", "start:" + busyPort, "state:3:5000", "start:" + freePort,
                                 "state:2:5000", "close", "state:0:0", "free"});
    testsupport::CloseSocket(busy);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Each start opens a log file; both starts may share one (same second).
    std::vector<std::string> lifecycle;
    for (const auto& file : FilesBelow(folder / "Log/devicehost")) {
        for (const auto& message : Messages(file)) {
            if (message.rfind("Ftp Server", 0) == 0 || message == "Done.") {
                lifecycle.push_back(message);
            }
        }
    }
    ASSERT_EQ(lifecycle.size(), 4u) << result.output;
    const std::string failed = "Ftp Server failed to start on port " + busyPort + ": bind 0.0.0.0:" + busyPort + ": ";
#if defined(_WIN32)
    // The system's text for WSAEADDRINUSE or WSAEACCES, in its language.
    EXPECT_TRUE(std::regex_match(lifecycle[0], std::regex(failed + "[^\n]+\\.\\(100(48|13)\\)"))) << lifecycle[0];
#else
    EXPECT_EQ(lifecycle[0], failed + "Address already in use.(98)");
#endif
    const std::vector<std::string> rest = {"Done.", "Ftp Server started on port " + freePort, "Done."};
    EXPECT_EQ(std::vector<std::string>(lifecycle.begin() + 1, lifecycle.end()), rest);
}

TEST_F(HostProcessTest, TheLogFolderSettingTakesThePlaceOfTheExecutablesLogFolder)
{
    const uint16_t port = testsupport::FreeLoopbackPort();
    const auto result = RunHost({"option:log.folder=" + (folder / "elsewhere"), "second", "init",
                                 "start:" + std::to_string(port), "state:2:5000", "close", "free"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_FALSE(std::filesystem::exists(folder / "Log"));
    const auto files = FilesBelow(folder / "elsewhere/devicehost");
    ASSERT_EQ(files.size(), 1u);  // initialize and the service start share the second
    const auto messages = Messages(files[0]);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Ftp Server started on port " + std::to_string(port)),
              messages.end());
}

TEST_F(HostProcessTest, SecondStartIsIgnoredAndRestartGetsAFreshLog)
{
    const uint16_t first = testsupport::FreeLoopbackPort();
    uint16_t second = testsupport::FreeLoopbackPort();
    while (second == first) {
        second = testsupport::FreeLoopbackPort();
    }
    const auto result = RunHost({"second", "init", "start:" + std::to_string(first), "start:" + std::to_string(second),
                                 "state:2:5000", "close", "wait:1100", "start:" + std::to_string(second),
                                 "state:2:5000", "close"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto files = FilesBelow(folder / "Log/devicehost");
    ASSERT_EQ(files.size(), 2u);
    const auto firstRun = Messages(files[0]);
    const auto secondRun = Messages(files[1]);
    auto contains = [](const std::vector<std::string>& messages, const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    };
    EXPECT_TRUE(contains(firstRun, "Ftp Server started on port " + std::to_string(first)));
    EXPECT_FALSE(contains(firstRun, "Ftp Server started on port " + std::to_string(second)));
    EXPECT_TRUE(contains(firstRun, "Done."));
    EXPECT_TRUE(contains(secondRun, "Ftp Server started on port " + std::to_string(second)));
    EXPECT_TRUE(contains(secondRun, "Done."));
}

TEST_F(HostProcessTest, LevelComesFromLogIniAndInstanceIndexFromTheCommandLine)
{
    testsupport::WriteFile(folder / "LOG.INI", "[log]\r\nlevel=2\r\n");
    const auto result = RunHost({"init", "/instanceindex=3"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto files = FilesBelow(folder / "Log");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind(folder / "Log/devicehost_3/zendro_", 0), 0u) << files[0];
    EXPECT_EQ(Messages(files[0]).front(),
              "---------------Application [zendro.txt] Begins [Level=2][3]----------------");
}

TEST_F(HostProcessTest, ALogFolderThatCannotBeMadeLeavesTheLogClosedAndTheServiceRunning)
{
    testsupport::WriteFile(folder / "Log", "a file where the log folder should be");
    const uint16_t port = testsupport::FreeLoopbackPort();
    const auto result = RunHost({"init", "start:" + std::to_string(port), "wait:50", "close", "free"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("Ftp Server started"), std::string::npos);
    // One line on standard error says where the log was to be.
    EXPECT_NE(result.output.find("zendro: cannot open the log file " + (folder / "Log/devicehost/zendro_")),
              std::string::npos)
        << result.output;
}

TEST(ExportsBadInputTest, NothingTheHostPassesCrashesTheLibrary)
{
    void* library = testsupport::OpenLibraryFile(ZENDRO_LIBRARY_PATH);
    ASSERT_NE(library, nullptr);
    auto get = [library](const char* name) {
        void* symbol = testsupport::LibrarySymbol(library, name);
        EXPECT_NE(symbol, nullptr) << name;
        return symbol;
    };
    auto addUser = reinterpret_cast<decltype(&ZENDRO_AddUsr)>(get("ZENDRO_AddUsr"));
    auto start = reinterpret_cast<decltype(&ZENDRO_StartService)>(get("ZENDRO_StartService"));
    auto close = reinterpret_cast<decltype(&ZENDRO_CloseService)>(get("ZENDRO_CloseService"));
    auto ports = reinterpret_cast<decltype(&ZENDRO_SetPassivePorts)>(get("ZENDRO_SetPassivePorts"));
    auto maxSession = reinterpret_cast<decltype(&ZENDRO_SetMaxSession)>(get("ZENDRO_SetMaxSession"));
    auto onStart = reinterpret_cast<decltype(&ZENDRO_RegisterOnFileUploadStartCallback)>(
        get("ZENDRO_RegisterOnFileUploadStartCallback"));
    auto release = reinterpret_cast<decltype(&ZENDRO_Free)>(get("ZENDRO_Free"));

    // Every call returns 0, whatever it is given.
    EXPECT_EQ(close(), 0);  // before any start: returns at once
    EXPECT_EQ(addUser(nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(addUser(const_cast<char*>(""), "", "", -1), 0);
    EXPECT_EQ(ports(65534, 65535), 0);  // a range that ends at the top ends there
    EXPECT_EQ(ports(65535, 0), 0);
    EXPECT_EQ(maxSession(0), 0);
    EXPECT_EQ(onStart(nullptr, nullptr), 0);
    EXPECT_EQ(start(nullptr, testsupport::FreeLoopbackPort()), 0);
    EXPECT_EQ(start("not an address", testsupport::FreeLoopbackPort()), 0);  // ignored: already running
    EXPECT_EQ(release(), 0);  // changes nothing: the service still runs
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(close(), 0);
    EXPECT_TRUE(testsupport::CloseLibraryFile(library));
}

#if defined(_WIN32)
// Windows cannot wait for threads while it unloads a DLL (the loader lock):
// the running service keeps the library loaded instead, and the library goes
// once the service was closed and the last reference given back.
TEST(ExportsBadInputTest, UnloadingWithTheServiceRunningKeepsTheLibraryUntilItIsClosed)
{
    void* library = testsupport::OpenLibraryFile(ZENDRO_LIBRARY_PATH);
    ASSERT_NE(library, nullptr);
    auto start = reinterpret_cast<decltype(&ZENDRO_StartService)>(
        testsupport::LibrarySymbol(library, "ZENDRO_StartService"));
    ASSERT_NE(start, nullptr);
    const uint16_t port = testsupport::FreeLoopbackPort();
    EXPECT_EQ(start("", port), 0);
    ASSERT_TRUE(testsupport::WaitForListening(port));
    EXPECT_TRUE(testsupport::CloseLibraryFile(library));
    EXPECT_NE(::GetModuleHandleW(L"zendro.dll"), nullptr);  // still loaded, still serving
    testsupport::ControlClient client(port);
    EXPECT_EQ(client.ReadLine(), "220 Welcome!");

    void* again = testsupport::OpenLibraryFile(ZENDRO_LIBRARY_PATH);
    ASSERT_EQ(again, library);
    auto close = reinterpret_cast<decltype(&ZENDRO_CloseService)>(
        testsupport::LibrarySymbol(again, "ZENDRO_CloseService"));
    EXPECT_EQ(close(), 0);
    EXPECT_TRUE(testsupport::CloseLibraryFile(again));
    EXPECT_TRUE(testsupport::WaitUntil([] { return ::GetModuleHandleW(L"zendro.dll") == nullptr; }));
}
#else
TEST(ExportsBadInputTest, UnloadingWithTheServiceRunningStopsItFirst)
{
    void* library = testsupport::OpenLibraryFile(ZENDRO_LIBRARY_PATH);
    ASSERT_NE(library, nullptr) << dlerror();
    auto start = reinterpret_cast<decltype(&ZENDRO_StartService)>(
        testsupport::LibrarySymbol(library, "ZENDRO_StartService"));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start("", testsupport::FreeLoopbackPort()), 0);
    EXPECT_TRUE(testsupport::CloseLibraryFile(library));  // must not leave a thread running in unmapped code
}
#endif

TEST(ExportsBadInputTest, SetOptionAnswersTakenUnknownOrRefused)
{
    testsupport::Library library;
    auto setOption = reinterpret_cast<decltype(&ZENDRO_SetOption)>(library.Symbol("ZENDRO_SetOption"));
    ASSERT_NE(setOption, nullptr);
    EXPECT_EQ(setOption("replies", "standard"), 0);
    EXPECT_EQ(setOption("replies", "classic"), 0);
    EXPECT_EQ(setOption("no.such.setting", "on"), -1);
    EXPECT_EQ(setOption(nullptr, "on"), -1);
    EXPECT_EQ(setOption("replies", "Standard"), -2);  // values are exact
    EXPECT_EQ(setOption("replies", ""), -2);
    EXPECT_EQ(setOption("replies", nullptr), -2);
    EXPECT_EQ(setOption("listen.ipv6", "on"), 0);
    EXPECT_EQ(setOption("listen.ipv6", "off"), 0);
    EXPECT_EQ(setOption("listen.ipv6", "ON"), -2);
    EXPECT_EQ(setOption("listen.ipv6", "yes"), -2);
}
