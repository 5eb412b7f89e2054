#pragma once

// The command line of zendro-host: the settings it starts the server with,
// the parser that fills them in and the --help text. Used by the main thread
// only, before the library is loaded.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zendrohost
{

struct Account
{
    std::string name;
    std::string password;
    std::string home;
    std::string rights;  // a permission list for the library; empty: every right
    // A crypt(3) hash of the password (--users); the library gets hashes
    // only once any account has one.
    std::string hash;
};

// What the anonymous account may do unless --anonymous names more: upload
// new files, nothing else (a drop box).
inline constexpr const char* kAnonymousRights = "upload";

struct HostOptions
{
    uint16_t port = 2121;
    std::string bindAddress;  // announced in passive replies; empty: the host's own
    std::string listenAddress;  // the one local address to listen on; empty: every one
    std::vector<Account> accounts;
    std::string usersFile;  // --users: the file the hashed accounts came from
    std::string anonymousHome;  // empty: no anonymous account
    std::string anonymousRights = kAnonymousRights;
    // Below the ephemeral ports of Linux (32768-60999) and Windows (49152-65535),
    // which the machine hands to its own outgoing connections.
    uint16_t firstPassivePort = 21100;
    uint16_t lastPassivePort = 21199;
    uint16_t maxSessions = 50;
    std::vector<std::pair<std::string, std::string>> settings;  // --set NAME=VALUE, in order
    std::string spoolDir = "ftp-spool";
    std::string storageNameTemplate;  // empty: stored names as the device sends them
    std::string libraryPath;          // empty: the library the program was built with
    std::string logDir = "zendro-logs";
    // The default account's password: read from this file, or generated and
    // written there when it is missing. Empty: generated and printed once.
    std::string passwordFile;
    std::vector<std::string> onUpload;  // the upload hook's program and arguments; empty: none
    unsigned onUploadJobs = 4;          // hooks running at once
    unsigned onUploadTimeoutSeconds = 60;
    std::string metricsAddress;  // empty: no metrics endpoint
    uint16_t metricsPort = 0;
    bool quiet = false;
    bool classicReplies = false;  // the replies devices of the classic server expect
    bool ipv6 = false;            // also take control connections over IPv6
    // FTPS: the certificate and key files, or a throw-away pair made at start.
    std::string tlsCertificate;
    std::string tlsKey;
    bool tlsSelfSigned = false;
    std::string tlsMode;  // off | allowed | required; empty: allowed with a certificate, else off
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

// The options of a --config file come first, those of the command line
// after them: a setting given in both is the command line's; accounts add up.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// Splits an --on-upload command into program and arguments: at spaces and
// tabs; single or double quotes keep a part together (the quotes are
// dropped); a backslash keeps the next character as it is. No shell: no
// variables, globs or redirections. False with a reason for an unclosed quote
// or an empty command.
bool SplitCommand(const std::string& text, std::vector<std::string>& words, std::string& error);

// True when `text` reads as a permission list: comma-separated words of
// all, none, download, upload, overwrite, delete, rename, mkdir and list,
// each possibly with a leading "-". The library checks it again.
bool LooksLikeRights(const std::string& text);

// Reads a --users file: one account a line, NAME:HASH:HOME[:RIGHTS], where
// HASH is a crypt(3) hash ("$y$..." from `zendro-host hash-password`);
// empty lines and lines starting with '#' are skipped. False with a reason
// naming the line.
bool ReadUsersFile(const std::string& path, std::vector<Account>& accounts, std::string& error);

std::string UsageText();

// The account made when no --user and no --anonymous is given.
inline constexpr const char* kDefaultAccountName = "device";
inline constexpr const char* kDefaultHome = "ftp-root";

}  // namespace zendrohost
