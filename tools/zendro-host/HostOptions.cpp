#include "HostOptions.h"

#include <cerrno>
#include <cstdlib>

#include "HostSystem.h"
#include "StorageNameTemplate.h"

namespace zendrohost
{
namespace
{
// A whole decimal number in [low, high], or false.
bool ParseNumber(const std::string& text, unsigned long low, unsigned long high, unsigned long& value)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::strtoul(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

bool ParsePort(const std::string& text, uint16_t& port)
{
    unsigned long value = 0;
    if (!ParseNumber(text, 1, 65535, value)) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

bool ParseDottedIPv4(const std::string& text)
{
    int parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string piece = dot == std::string::npos ? text.substr(start) : text.substr(start, dot - start);
        unsigned long value = 0;
        if (piece.size() > 3 || !ParseNumber(piece, 0, 255, value)) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) {
            return parts == 4;
        }
        start = dot + 1;
    }
}

// NAME:PASSWORD:HOME. The name ends at the first ':' and the home starts
// after the last, so a password may itself contain ':'.
bool ParseAccount(const std::string& text, Account& account)
{
    const size_t first = text.find(':');
    size_t last = text.rfind(':');
    if (first == std::string::npos || first == last) {
        return false;
    }
    // On Windows a home folder may start with a drive ("C:\ftp"): the ':'
    // before the drive letter ends the password.
    const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (hostsystem::PathsHaveDriveLetters() && last >= first + 3 && text[last - 2] == ':' &&
        isLetter(text[last - 1]) && last + 1 < text.size() && (text[last + 1] == '\\' || text[last + 1] == '/')) {
        last -= 2;
    }
    account.name = text.substr(0, first);
    account.password = text.substr(first + 1, last - first - 1);
    account.home = text.substr(last + 1);
    return !account.name.empty() && !account.password.empty() && !account.home.empty();
}

bool TakesValue(const std::string& option)
{
    static const char* const kWithValue[] = {"--port",    "--bind",  "--user",         "--anonymous", "--passive",
                                             "--max-sessions", "--spool", "--storage-name", "--library"};
    for (const char* name : kWithValue) {
        if (option == name) {
            return true;
        }
    }
    return false;
}

// Applies one option with its value; returns the error text, empty if fine.
std::string Apply(const std::string& option, const std::string& value, ParsedCommandLine& parsed)
{
    HostOptions& options = parsed.options;
    const std::string shown = option + " '" + value + "'";
    if (option == "--port") {
        return ParsePort(value, options.port) ? "" : shown + ": not a port number (1-65535)";
    }
    if (option == "--bind") {
        if (!ParseDottedIPv4(value)) {
            return shown + ": not a dotted IPv4 address";
        }
        options.bindAddress = value;
        return {};
    }
    if (option == "--user") {
        Account account;
        if (!ParseAccount(value, account)) {
            return "--user '" + value.substr(0, value.find(':')) + ":...': expected NAME:PASSWORD:HOME, none empty";
        }
        options.accounts.push_back(account);
        return {};
    }
    if (option == "--anonymous") {
        if (value.empty()) {
            return "--anonymous: the home folder is empty";
        }
        options.anonymousHome = value;
        return {};
    }
    if (option == "--passive") {
        const size_t dash = value.find('-');
        if (dash == std::string::npos || !ParsePort(value.substr(0, dash), options.firstPassivePort) ||
            !ParsePort(value.substr(dash + 1), options.lastPassivePort) ||
            options.firstPassivePort > options.lastPassivePort) {
            return shown + ": expected FIRST-LAST, two ports (1-65535) with FIRST <= LAST";
        }
        return {};
    }
    if (option == "--max-sessions") {
        unsigned long count = 0;
        if (!ParseNumber(value, 1, 65535, count)) {
            return shown + ": not a number from 1 to 65535";
        }
        options.maxSessions = static_cast<uint16_t>(count);
        return {};
    }
    if (option == "--spool") {
        if (value.empty()) {
            return "--spool: the folder is empty";
        }
        options.spoolDir = value;
        return {};
    }
    if (option == "--storage-name") {
        const std::string problem = StorageNameTemplate::Check(value);
        if (!problem.empty()) {
            return shown + ": " + problem;
        }
        options.storageNameTemplate = value;
        return {};
    }
    if (option == "--library") {
        if (value.empty()) {
            return "--library: the path is empty";
        }
        options.libraryPath = value;
        return {};
    }
    return "unknown option '" + option + "'";
}
}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    ParsedCommandLine parsed;
    for (size_t i = 0; i < arguments.size() && parsed.error.empty(); ++i) {
        std::string option = arguments[i];
        if (option == "--help" || option == "-h") {
            parsed.showHelp = true;
            continue;
        }
        if (option == "--version") {
            parsed.showVersion = true;
            continue;
        }
        if (option == "--quiet" || option == "-q") {
            parsed.options.quiet = true;
            continue;
        }
        std::string value;
        const size_t equals = option.find('=');
        const bool inlineValue = option.rfind("--", 0) == 0 && equals != std::string::npos;
        if (inlineValue) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        if (!TakesValue(option)) {
            parsed.error = option.rfind("-", 0) == 0 ? "unknown option '" + option + "'"
                                                     : "unexpected argument '" + option + "'";
            break;
        }
        if (!inlineValue) {
            if (i + 1 == arguments.size()) {
                parsed.error = option + ": missing value";
                break;
            }
            value = arguments[++i];
        }
        parsed.error = Apply(option, value, parsed);
    }
    return parsed;
}

std::string UsageText()
{
    return R"(Usage: zendro-host [OPTION]...
Run an FTP drop box for devices on libzendro.

  --port PORT             control port (default 2121)
  --bind ADDRESS          IPv4 address announced in passive replies; the server
                          listens on every local address (default: the host's
                          first address)
  --user NAME:PASSWORD:HOME
                          add an account (repeatable); the password may contain
                          ':', the home folder may not (but for a drive, as in
                          C:\ftp, on Windows); the folder is created
  --anonymous HOME        add the account "anonymous" (any non-empty password)
  --passive FIRST-LAST    passive data ports (default 50000-50099)
  --max-sessions N        most control connections at once (default 50)
  --spool DIR             where uploads handed to the host are written
                          (default ./ftp-spool)
  --storage-name TEMPLATE name under which GUID-tagged uploads are stored,
                          relative to the account's home; fields: {guid} (the
                          device GUID, braces dropped, unsafe bytes as '_'),
                          {date} (yyyymmdd), {time} (hhmmss), {seq} (a running
                          number); e.g. "{guid}/{date}/{time}-{seq}.bin".
                          Default: the name the device sends.
  --library PATH          libzendro.so (zendro.dll on Windows) to load (default:
                          the installed one beside this program, else the one
                          it was built with)
  --quiet                 hide the library's log echo (its log file still gets
                          every line); this program's own lines still print
  --help, --version

Without --user or --anonymous, one account "device" is made with a password
generated at start and printed once, home ./ftp-root.

Uploads: storage mode 1 and plain names are written below the account's home
by the server; modes 0 and 2 hand every block to this program, which writes it
to the spool folder as <guid>_<yyyymmdd-hhmmss>_<n>.bin (mode 2 is also
written below the home by the server). One line is printed per upload start
and end.

Exit status: 0 stopped by SIGINT or SIGTERM (on Windows Ctrl+C, Ctrl+Break or
closing the console), 1 could not start (library, folders, port in use), 2 bad
command line.
)";
}

}  // namespace zendrohost
