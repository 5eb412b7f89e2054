// zendro-host: an FTP drop box for devices on libzendro. Loads the library
// at run time as any host application does, adds the accounts, registers the
// upload callbacks, starts the service and stops it cleanly on SIGINT or
// SIGTERM (Ctrl+C, Ctrl+Break or the console's close on Windows).
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "HostConsole.h"
#include "HostOptions.h"
#include "HostSystem.h"
#include "Password.h"
#include "StorageNameTemplate.h"
#include "UploadSpool.h"
#include "ZendroLibrary.h"

namespace
{
using namespace zendrohost;

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;
constexpr int kListenWaitMs = 5000;

// Makes `folder` absolute and creates it; false with the reason otherwise.
bool PrepareFolder(std::string& folder, const char* what, std::string& error)
{
    std::error_code failure;
    const std::filesystem::path path =
        std::filesystem::absolute(hostsystem::PathFromUtf8(folder), failure).lexically_normal();
    if (!failure) {
        std::filesystem::create_directories(path, failure);
    }
    if (!failure && !std::filesystem::is_directory(path, failure)) {
        failure = std::make_error_code(std::errc::not_a_directory);
    }
    if (failure) {
        error = std::string("cannot create ") + what + " '" + folder + "': " + failure.message();
        return false;
    }
    folder = hostsystem::PathToUtf8(path);
    if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\') && path.relative_path() != "") {
        folder.pop_back();
    }
    return true;
}

// Fills in the default account and makes every folder; false with a reason.
bool PrepareAccountsAndFolders(HostOptions& options, bool& generatedPassword, std::string& error)
{
    generatedPassword = false;
    if (options.accounts.empty() && options.anonymousHome.empty()) {
        const std::string password = GeneratePassword();
        if (password.empty()) {
            error = "cannot read the system's random source for the account password";
            return false;
        }
        options.accounts.push_back({kDefaultAccountName, password, kDefaultHome});
        generatedPassword = true;
    }
    for (Account& account : options.accounts) {
        if (!PrepareFolder(account.home, "home folder", error)) {
            return false;
        }
    }
    return (options.anonymousHome.empty() || PrepareFolder(options.anonymousHome, "home folder", error)) &&
           PrepareFolder(options.spoolDir, "spool folder", error);
}

void PrintSettings(HostConsole& console, const HostOptions& options, const std::string& libraryPath,
                   bool generatedPassword)
{
    console.Line("zendro-host " ZENDRO_HOST_VERSION);
    console.Line("  library       " + libraryPath);
    console.Line("  control port  " + std::to_string(options.port) + " on every local address");
    console.Line("  passive ports " + std::to_string(options.firstPassivePort) + "-" +
                 std::to_string(options.lastPassivePort) + ", announced address " +
                 (options.bindAddress.empty() ? "the host's first address (--bind sets it)" : options.bindAddress));
    for (const Account& account : options.accounts) {
        std::string line = "  account       " + account.name;
        if (generatedPassword) {
            line += "  password: " + account.password + "  (generated, shown once)";
        }
        console.Line(line + "  home: " + account.home);
    }
    if (!options.anonymousHome.empty()) {
        console.Line("  account       anonymous  home: " + options.anonymousHome);
    }
    console.Line("  spool         " + options.spoolDir);
    console.Line("  max sessions  " + std::to_string(options.maxSessions));
    console.Line("  stored names  " + (options.storageNameTemplate.empty() ? std::string("as the device sends them")
                                                                           : options.storageNameTemplate));
    console.Line(std::string("  log echo      ") + (options.quiet ? "hidden (--quiet)" : "shown"));
}

void ConfigureLibrary(ZendroLibrary& library, HostOptions& options, UploadSpool& spool,
                      StorageNameTemplate* storageNames)
{
    library.Initialize();
    library.SetMaxSession(options.maxSessions);
    for (Account& account : options.accounts) {
        library.AddUsr(account.name.data(), account.password.c_str(), account.home.c_str(), 0);
    }
    if (!options.anonymousHome.empty()) {
        std::string anonymous = "anonymous";
        library.AddUsr(anonymous.data(), "", options.anonymousHome.c_str(), 0);
    }
    library.SetPassivePorts(options.firstPassivePort, options.lastPassivePort);
    library.RegisterOnFileUploadStart(&spool, &UploadSpool::OnStart);
    library.RegisterOnFileUploadData(&spool, &UploadSpool::OnData);
    library.RegisterOnFileUploadFinished(&spool, &UploadSpool::OnFinished);
    if (storageNames != nullptr) {
        library.RegisterOnGetFtpStoragedFileName(storageNames, &StorageNameTemplate::OnGetFtpStoragedFileName);
    }
}

bool WaitForListener(uint16_t port)
{
    for (int waited = 0; waited < kListenWaitMs; waited += 20) {
        if (hostsystem::IsAddressInUse(hostsystem::PortBindError(port))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Stops the service on a thread of its own, so that a second signal can
// still end the process if a stop hangs (a data connection that never ends).
// Whatever the uploads wrote is already in the files: they are written with
// plain write calls, without buffering in this process.
int StopService(ZendroLibrary& library, HostConsole& console, const std::string& request)
{
    console.Line("stopping (" + request + ")");
    std::atomic<bool> stopped{false};
    std::thread closer([&] {
        library.CloseService();
        stopped = true;
    });
    while (!stopped) {
        if (hostsystem::StopRequestedAgain(50)) {
            console.Error("second signal while stopping: leaving at once");
            hostsystem::ExitNow(kExitCannotStart);
        }
    }
    closer.join();
    return kExitStopped;
}
}  // namespace

int main(int argc, char** argv)
{
    // Before any thread exists: the library's threads never see them.
    hostsystem::CatchStopRequests();

    ParsedCommandLine parsed = ParseCommandLine(hostsystem::ProgramArguments(argc, argv));
    HostConsole console;
    if (!parsed.error.empty()) {
        console.Error(parsed.error + " (see --help)");
        return kExitUsage;
    }
    if (parsed.showHelp) {
        console.Line(UsageText());
        return kExitStopped;
    }
    if (parsed.showVersion) {
        console.Line("zendro-host " ZENDRO_HOST_VERSION);
        return kExitStopped;
    }
    HostOptions& options = parsed.options;

    std::string error;
    bool generatedPassword = false;
    if (!PrepareAccountsAndFolders(options, generatedPassword, error)) {
        console.Error(error);
        return kExitCannotStart;
    }
    if (const int bindError = hostsystem::PortBindError(options.port); bindError != 0) {
        console.Error("cannot listen on port " + std::to_string(options.port) + ": " +
                      hostsystem::ErrorText(bindError));
        return kExitCannotStart;
    }
    const std::string libraryPath = options.libraryPath.empty() ? ZendroLibrary::DefaultPath() : options.libraryPath;
    // Declared before the library: the callbacks' state outlives the service.
    UploadSpool spool(options.spoolDir, console);
    std::unique_ptr<StorageNameTemplate> storageNames;
    if (!options.storageNameTemplate.empty()) {
        storageNames = std::make_unique<StorageNameTemplate>(options.storageNameTemplate);
    }
    ZendroLibrary library;
    if (!library.Load(libraryPath, error)) {
        console.Error(error);
        return kExitCannotStart;
    }

    PrintSettings(console, options, libraryPath, generatedPassword);
    if (options.quiet) {
        console.SilenceLibraryEcho();
    }
    ConfigureLibrary(library, options, spool, storageNames.get());
    library.StartService(options.bindAddress.c_str(), options.port);
    if (!WaitForListener(options.port)) {
        console.Error("the server did not start listening on port " + std::to_string(options.port) +
                      " (see the log)");
        library.CloseService();
        library.Free();
        return kExitCannotStart;
    }
    console.Line("ready: ftp://" + (options.accounts.empty() ? std::string("anonymous") : options.accounts[0].name) +
                 "@127.0.0.1:" + std::to_string(options.port) + "/  (Ctrl+C stops)");

    const int exitCode = StopService(library, console, hostsystem::WaitForStopRequest());
    library.Free();
    spool.FinishLeftovers();
    console.Line("stopped");
    hostsystem::StopFinished();
    return exitCode;
}
