// zendro-host: an FTP drop box for devices on libzendro. Loads the library
// at run time as any host application does, adds the accounts, registers the
// upload callbacks, starts the service and stops it cleanly on SIGINT or
// SIGTERM (Ctrl+C, Ctrl+Break or the console's close on Windows). Around it:
// a Prometheus endpoint (--metrics), a command run after every upload
// (--on-upload) and a configuration file (--config).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "HostConsole.h"
#include "HostOptions.h"
#include "HostSystem.h"
#include "Metrics.h"
#include "MetricsServer.h"
#include "Password.h"
#include "StorageNameTemplate.h"
#include "UploadHook.h"
#include "UploadSpool.h"
#include "ZendroLibrary.h"
#include "platform/PasswordHash.h"
#include "platform/SelfSignedCertificate.h"

namespace
{
using namespace zendrohost;

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;
constexpr int kListenWaitMs = 5000;
const std::string kClassicReplies = "classic";
const std::string kStandardReplies = "standard";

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

// How the default account's password came about, for the settings block.
enum class PasswordSource
{
    None,       // accounts were given
    Generated,  // generated now and shown once
    FileRead,   // read from --password-file
    FileMade,   // generated and written to --password-file
};

// Fills in the default account and makes every folder; false with a reason.
bool PrepareAccountsAndFolders(HostOptions& options, PasswordSource& source, std::string& error)
{
    source = PasswordSource::None;
    if (options.accounts.empty() && options.anonymousHome.empty()) {
        std::string password;
        if (!options.passwordFile.empty()) {
            bool created = false;
            if (!ReadOrCreatePasswordFile(options.passwordFile, password, created, error)) {
                return false;
            }
            source = created ? PasswordSource::FileMade : PasswordSource::FileRead;
        } else {
            password = GeneratePassword();
            if (password.empty()) {
                error = "cannot read the system's random source for the account password";
                return false;
            }
            source = PasswordSource::Generated;
        }
        options.accounts.push_back({kDefaultAccountName, password, kDefaultHome, {}, {}});
    }
    for (Account& account : options.accounts) {
        if (!PrepareFolder(account.home, "home folder", error)) {
            return false;
        }
    }
    return (options.anonymousHome.empty() || PrepareFolder(options.anonymousHome, "home folder", error)) &&
           PrepareFolder(options.spoolDir, "spool folder", error) && PrepareFolder(options.logDir, "log folder", error);
}

bool UsesHashes(const HostOptions& options)
{
    return std::any_of(options.accounts.begin(), options.accounts.end(),
                       [](const Account& account) { return !account.hash.empty(); });
}

// Once one account comes with a hash, the library holds hashes only: the
// other accounts' passwords (--user, the generated one) are hashed here.
bool HashPlainPasswords(HostOptions& options, std::string& error)
{
    if (!UsesHashes(options)) {
        return true;
    }
    if (!PasswordHashSupported()) {
        error = "--users: password hashes are not supported in this build";
        return false;
    }
    for (Account& account : options.accounts) {
        if (account.hash.empty()) {
            account.hash = HashPassword(account.password);
            if (account.hash.empty()) {
                error = "cannot hash the password of account " + account.name;
                return false;
            }
        }
    }
    return true;
}

// `zendro-host hash-password`: the first line of standard input, hashed.
int PrintPasswordHash(HostConsole& console)
{
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        console.Error("hash-password: give the password on standard input");
        return kExitUsage;
    }
    const std::string hash = HashPassword(password);
    if (hash.empty()) {
        console.Error("hash-password: password hashes are not supported in this build");
        return kExitCannotStart;
    }
    console.Line(hash);
    return 0;
}

// The address passive replies announce: --bind, else the listen address,
// else the host name's first address, as the library chooses it.
std::string AnnouncedAddress(const HostOptions& options)
{
    if (!options.bindAddress.empty()) {
        return options.bindAddress;
    }
    if (!options.listenAddress.empty()) {
        return options.listenAddress;
    }
    const std::string address = hostsystem::HostNameAddress();
    return address.empty() ? "0.0.0.0" : address;
}

bool IsLoopbackAddress(const std::string& address)
{
    return address.rfind("127.", 0) == 0;
}

void PrintSettings(HostConsole& console, const HostOptions& options, const std::string& libraryPath,
                   PasswordSource source)
{
    const std::string announced = AnnouncedAddress(options);
    const std::string listening =
        options.listenAddress.empty() ? std::string("every local address") : options.listenAddress;
    console.Line("zendro-host " ZENDRO_HOST_VERSION);
    console.Line("  library       " + libraryPath);
    console.Line("  control port  " + std::to_string(options.port) + " on " + listening);
    const char* addressSource = !options.bindAddress.empty()     ? ""
                                    : options.listenAddress.empty() ? " (the host name's first address; --bind sets it)"
                                                                    : " (the listen address; --bind sets it)";
    console.Line("  passive ports " + std::to_string(options.firstPassivePort) + "-" +
                 std::to_string(options.lastPassivePort) + ", announced address " + announced + addressSource);
    for (const Account& account : options.accounts) {
        std::string line = "  account       " + account.name;
        if (account.name == kDefaultAccountName && source == PasswordSource::Generated) {
            line += "  password: " + account.password + "  (generated, shown once)";
        } else if (account.name == kDefaultAccountName && source != PasswordSource::None) {
            line += "  password in " + options.passwordFile +
                    (source == PasswordSource::FileMade ? " (generated now)" : "");
        }
        console.Line(line + "  home: " + account.home + "  rights: " +
                     (account.rights.empty() ? std::string("all") : account.rights));
    }
    if (!options.anonymousHome.empty()) {
        console.Line("  account       anonymous  home: " + options.anonymousHome + "  rights: " +
                     options.anonymousRights);
    }
    console.Line("  spool         " + options.spoolDir);
    console.Line("  log folder    " + options.logDir);
    console.Line("  max sessions  " + std::to_string(options.maxSessions));
    console.Line("  stored names  " + (options.storageNameTemplate.empty() ? std::string("as the device sends them")
                                                                           : options.storageNameTemplate));
    if (!options.onUpload.empty()) {
        console.Line("  on upload     " + options.onUpload[0] + " (" + std::to_string(options.onUploadJobs) +
                     " at once, " + std::to_string(options.onUploadTimeoutSeconds) + " s limit)");
    }
    if (!options.metricsAddress.empty()) {
        console.Line("  metrics       http://" + options.metricsAddress + ":" + std::to_string(options.metricsPort) +
                     "/metrics");
    }
    for (const auto& [name, value] : options.settings) {
        console.Line("  setting       " + name + "=" + value);
    }
    console.Line(std::string("  log echo      ") + (options.quiet ? "hidden (--quiet)" : "shown"));
    console.Line("  tls           " + options.tlsMode +
                 (options.tlsMode == "off" ? std::string() : " (" + options.tlsCertificate + ")"));
    console.Line(std::string("  replies       ") +
                 (options.classicReplies ? "classic (--classic-replies)" : "standard"));
    if (IsLoopbackAddress(announced) && !IsLoopbackAddress(options.listenAddress)) {
        console.Error("warning: passive replies announce " + announced +
                      ", a loopback address, while the server listens on " + listening +
                      ": clients on other machines cannot open data connections; --bind sets the address they "
                      "reach");
    }
    console.Line(std::string("  IPv6          ") + (options.ipv6 ? "on (--ipv6)" : "off"));
}

// --tls-self-signed: a fresh certificate in the log folder, its fingerprint
// printed so that clients can check what they are shown.
bool PrepareTls(HostOptions& options, HostConsole& console, std::string& error)
{
    if (options.tlsSelfSigned) {
        if (!options.tlsCertificate.empty() || !options.tlsKey.empty()) {
            error = "--tls-self-signed and --tls-cert/--tls-key exclude each other";
            return false;
        }
        options.tlsCertificate = options.logDir + "/zendro-host-cert.pem";
        options.tlsKey = options.logDir + "/zendro-host-key.pem";
        std::string fingerprint;
        if (!MakeSelfSignedCertificate(options.tlsCertificate, options.tlsKey, "zendro-host", fingerprint, error)) {
            error = "--tls-self-signed: " + error;
            return false;
        }
        console.Line("tls certificate: self-signed, SHA-256 " + fingerprint);
    }
    if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (options.tlsMode.empty()) {
        options.tlsMode = options.tlsCertificate.empty() ? "off" : "allowed";
    }
    if (options.tlsMode != "off" && options.tlsCertificate.empty()) {
        error = "--tls " + options.tlsMode + " needs --tls-cert and --tls-key (or --tls-self-signed)";
        return false;
    }
    return true;
}

// Settings that need the library's ZENDRO_SetOption; false with a reason.
bool GiveSettings(ZendroLibrary& library, const HostOptions& options, HostConsole& console, std::string& error)
{
    if (library.SetOption == nullptr) {
        if (!options.listenAddress.empty() || options.ipv6) {
            error = std::string(options.ipv6 ? "--ipv6" : "--listen") +
                    " needs a library with ZENDRO_SetOption (1.1 or later)";
            return false;
        }
        console.Error("warning: this library cannot move its log; it goes below the program's folder");
        return true;
    }
    const struct
    {
        const char* name;
        const std::string& value;
    } settings[] = {{"log.folder", options.logDir},
                    {"listen.address", options.listenAddress},
                    {"replies", options.classicReplies ? kClassicReplies : kStandardReplies}};
    if (UsesHashes(options) && library.SetOption("accounts.hashed", "yes") != 0) {
        error = "the library takes no password hashes (accounts.hashed refused; its log says why)";
        return false;
    }
    for (const auto& setting : settings) {
        if (library.SetOption(setting.name, setting.value.c_str()) != 0) {
            error = std::string("the library refused ") + setting.name + " '" + setting.value + "'";
            return false;
        }
    }
    // Given only when asked for, so a library without IPv6 still serves.
    if (options.ipv6 && library.SetOption("listen.ipv6", "on") != 0) {
        error = "--ipv6: the library refuses listen.ipv6 (it predates IPv6 or cannot serve it here)";
        return false;
    }
    if (options.tlsMode == "off") {
        return true;
    }
    const struct
    {
        const char* name;
        const std::string& value;
    } tls[] = {{"tls.certificate", options.tlsCertificate},
               {"tls.key", options.tlsKey},
               {"tls.mode", options.tlsMode}};
    for (const auto& setting : tls) {
        if (library.SetOption(setting.name, setting.value.c_str()) != 0) {
            error = std::string("the library refused ") + setting.name + " '" + setting.value +
                    "' (its log says why)";
            return false;
        }
    }
    return true;
}

// The --set settings; false with the reason when the library refuses one.
bool ApplySettings(ZendroLibrary& library, const HostOptions& options, std::string& error)
{
    for (const auto& [name, value] : options.settings) {
        if (library.SetOption == nullptr) {
            error = "--set " + name + ": this library takes no settings (it predates version 1.1)";
            return false;
        }
        const int result = library.SetOption(name.c_str(), value.c_str());
        if (result != 0) {
            error = "--set " + name + "=" + value + ": " +
                    (result == -1 ? "the library knows no such setting" : "the library refuses this value");
            return false;
        }
    }
    return true;
}

// The accounts' rights as settings of the library; false with the reason
// when the library takes no settings or refuses one.
bool ApplyAccountRights(ZendroLibrary& library, const HostOptions& options, std::string& error)
{
    std::vector<std::pair<std::string, std::string>> rights;
    for (const Account& account : options.accounts) {
        if (!account.rights.empty()) {
            rights.emplace_back(account.name, account.rights);
        }
    }
    if (!options.anonymousHome.empty()) {
        rights.emplace_back("anonymous", options.anonymousRights);
    }
    for (const auto& [name, list] : rights) {
        if (library.SetOption == nullptr) {
            error = "account rights need a library of version 1.1 or later (" + name + ")";
            return false;
        }
        if (library.SetOption("account.permissions", (name + ":" + list).c_str()) != 0) {
            error = "the library refuses the rights '" + list + "' of account " + name;
            return false;
        }
    }
    return true;
}

void ConfigureLibrary(ZendroLibrary& library, HostOptions& options, UploadSpool& spool,
                      StorageNameTemplate* storageNames)
{
    library.Initialize();
    library.SetMaxSession(options.maxSessions);
    for (Account& account : options.accounts) {
        const std::string& secret = account.hash.empty() ? account.password : account.hash;
        library.AddUsr(account.name.data(), secret.c_str(), account.home.c_str(), 0);
    }
    if (!options.anonymousHome.empty()) {
        std::string anonymous = "anonymous";
        library.AddUsr(anonymous.data(), "", options.anonymousHome.c_str(), 0);
    }
    library.SetPassivePorts(options.firstPassivePort, options.lastPassivePort);
    library.RegisterOnFileUploadStart(&spool, &UploadSpool::OnStart);
    library.RegisterOnFileUploadData(&spool, &UploadSpool::OnData);
    library.RegisterOnFileUploadFinished(&spool, &UploadSpool::OnFinished);
    if (library.RegisterOnUploadReport != nullptr) {
        library.RegisterOnUploadReport(&spool, &UploadSpool::OnReport);
    }
    if (storageNames != nullptr) {
        library.RegisterOnGetFtpStoragedFileName(storageNames, &StorageNameTemplate::OnGetFtpStoragedFileName);
    }
}

// True once the control port listens. A library that reports its state says
// so itself (and says when it failed); an older one is probed.
bool WaitForListener(ZendroLibrary& library, const HostOptions& options)
{
    for (int waited = 0; waited < kListenWaitMs; waited += 20) {
        if (library.GetServiceState != nullptr) {
            const int state = library.GetServiceState();
            if (state == ZENDRO_SERVICE_RUNNING || state == ZENDRO_SERVICE_FAILED) {
                return state == ZENDRO_SERVICE_RUNNING;
            }
        } else if (hostsystem::IsAddressInUse(hostsystem::PortBindError(options.listenAddress, options.port))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string RenderMetrics(ZendroLibrary& library, const HostMetrics& metrics)
{
    const int state = library.GetServiceState != nullptr ? library.GetServiceState() : ZENDRO_SERVICE_RUNNING;
    if (library.GetStatistics == nullptr) {
        return metrics.Render(nullptr, state);
    }
    ZENDRO_Statistics stats{};
    stats.structSize = sizeof(stats);
    return metrics.Render(library.GetStatistics(&stats) == 0 ? &stats : nullptr, state);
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

    const std::vector<std::string> arguments = hostsystem::ProgramArguments(argc, argv);
    HostConsole console;
    if (arguments.size() == 1 && arguments[0] == "hash-password") {
        return PrintPasswordHash(console);
    }
    ParsedCommandLine parsed = ParseCommandLine(arguments);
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
    PasswordSource passwordSource = PasswordSource::None;
    if (!PrepareAccountsAndFolders(options, passwordSource, error) || !HashPlainPasswords(options, error) ||
        !PrepareTls(options, console, error)) {
        console.Error(error);
        return kExitCannotStart;
    }
    if (const int bindError = hostsystem::PortBindError(options.listenAddress, options.port); bindError != 0) {
        console.Error("cannot listen on port " + std::to_string(options.port) +
                      (options.listenAddress.empty() ? "" : " of " + options.listenAddress) + ": " +
                      hostsystem::ErrorText(bindError));
        return kExitCannotStart;
    }
    const std::string libraryPath = options.libraryPath.empty() ? ZendroLibrary::DefaultPath() : options.libraryPath;
    // Declared before the library: the callbacks' state outlives the service.
    HostMetrics metrics;
    UploadSpool spool(options.spoolDir, console);
    std::unique_ptr<UploadHook> hook;
    if (!options.onUpload.empty()) {
        hook = std::make_unique<UploadHook>(options.onUpload, options.onUploadJobs, options.onUploadTimeoutSeconds,
                                            console, metrics);
    }
    spool.SetReportSink([&metrics, &hook](const FinishedUpload& upload) {
        metrics.RecordUpload(upload.seconds);
        if (hook) {
            hook->Enqueue(upload);
        }
    });
    std::unique_ptr<StorageNameTemplate> storageNames;
    if (!options.storageNameTemplate.empty()) {
        storageNames = std::make_unique<StorageNameTemplate>(options.storageNameTemplate);
    }
    ZendroLibrary library;
    if (!library.Load(libraryPath, error)) {
        console.Error(error);
        return kExitCannotStart;
    }
    if (hook && library.RegisterOnUploadReport == nullptr) {
        console.Error("--on-upload needs a library with upload reports (1.2 or later)");
        return kExitCannotStart;
    }
    MetricsServer metricsServer([&library, &metrics] { return RenderMetrics(library, metrics); });
    if (!options.metricsAddress.empty() &&
        !metricsServer.Start(options.metricsAddress, options.metricsPort, error)) {
        console.Error(error);
        return kExitCannotStart;
    }

    // Settings first: one the library refuses ends the run with one line,
    // before the settings block. A --set comes after the options it overrides.
    if (!GiveSettings(library, options, console, error)) {
        console.Error(error);
        return kExitCannotStart;
    }
    if (!ApplySettings(library, options, error)) {
        console.Error(error);
        return kExitUsage;
    }
    if (!ApplyAccountRights(library, options, error)) {
        console.Error(error);
        return kExitUsage;
    }
    PrintSettings(console, options, libraryPath, passwordSource);
    if (options.quiet) {
        console.SilenceLibraryEcho();
    }
    ConfigureLibrary(library, options, spool, storageNames.get());
    if (hook) {
        hook->Start();
    }
    library.StartService(options.bindAddress.c_str(), options.port);
    if (!WaitForListener(library, options)) {
        console.Error("the server did not start listening on port " + std::to_string(options.port) +
                      " (its log in " + options.logDir + " says why)");
        library.CloseService();
        library.Free();
        return kExitCannotStart;
    }
    const std::string user = options.accounts.empty() ? std::string("anonymous") : options.accounts[0].name;
    console.Line("ready: ftp://" + user + "@" +
                 (options.listenAddress.empty() ? std::string("127.0.0.1") : options.listenAddress) + ":" +
                 std::to_string(options.port) + "/  (Ctrl+C stops)");

    const int exitCode = StopService(library, console, hostsystem::WaitForStopRequest());
    // Every upload has ended and reported: the hooks still queued run now.
    if (hook) {
        hook->Stop();
    }
    metricsServer.Stop();
    library.Free();
    spool.FinishLeftovers();
    console.Line("stopped");
    hostsystem::StopFinished();
    return exitCode;
}
