#pragma once

// The command line of zendro-host: the settings it starts the server with,
// the parser that fills them in and the --help text. Used by the main thread
// only, before the library is loaded.
#include <cstdint>
#include <string>
#include <vector>

namespace zendrohost
{

struct Account
{
    std::string name;
    std::string password;
    std::string home;
};

struct HostOptions
{
    uint16_t port = 2121;
    std::string bindAddress;  // announced in passive replies; empty: the host's own
    std::vector<Account> accounts;
    std::string anonymousHome;  // empty: no anonymous account
    uint16_t firstPassivePort = 50000;
    uint16_t lastPassivePort = 50099;
    uint16_t maxSessions = 50;
    std::string spoolDir = "ftp-spool";
    std::string storageNameTemplate;  // empty: stored names as the device sends them
    std::string libraryPath;          // empty: the library the program was built with
    bool quiet = false;
};

// What the command line asked for. On a usage error `error` holds one line
// (without the program name) and nothing else is meaningful.
struct ParsedCommandLine
{
    HostOptions options;
    bool showHelp = false;
    bool showVersion = false;
    std::string error;
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

std::string UsageText();

// The account made when no --user and no --anonymous is given.
inline constexpr const char* kDefaultAccountName = "device";
inline constexpr const char* kDefaultHome = "ftp-root";

}  // namespace zendrohost
