/*
 * Turns the command line, and an INI file named by --config, into one ParsedCommandLine that holds
 * the options or the first error text. ParseCommandLine looks for --config first and feeds the
 * file's keys through ApplyConfigFile, then walks the arguments. Options with a value end in Apply
 * on both routes, so they are checked by the same code wherever they come from. Because the file
 * goes first, a single value on the command line replaces the file's, while accounts and --set
 * pairs add up. The Parse helpers answer with a bool, and Apply words the errors.
 */
#include "HostOptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "HostSystem.h"
#include "ConfigFile.h"
#include "StorageNameTemplate.h"

namespace zendrohost
{
namespace
{
// A whole decimal number in [low, high], or false.
bool ParseNumber(const std::string& text, unsigned long low, unsigned long high, unsigned long& value)
{
    // The digit test keeps out signs, leading spaces and trailing text, which strtoul would let
    // through. Ten digits can still exceed a 32-bit unsigned long; strtoul then returns its
    // maximum, which the callers' limits (86400 at most) refuse. Leading zeros pass: "0080" is 80.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::strtoul(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

bool ParsePort(const std::string& text, uint16_t& port)
{
    unsigned long value = 0;
    // Port 0 is refused, and the upper limit makes the cast below lossless. On failure port keeps
    // its old value.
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
            // The piece after the last dot is already counted, so "10.0.1" arrives here with 3 and
            // "1.2.3.4.5" with 5, and both are refused.
            return parts == 4;
        }
        start = dot + 1;
    }
}

// Splits ":RIGHTS" off the end of `text` when what follows the last ':' is
// a permission list and something is left before it.
std::string TakeRights(std::string& text)
{
    const size_t colon = text.rfind(':');
    // "/srv/in:upload" returns "upload" and shortens text to "/srv/in". In "/srv/in:2024" the tail
    // is no permission list, so text stays whole and the result is empty. A ':' at position 0 is
    // not split off, since nothing would be left before it.
    if (colon == std::string::npos || colon == 0 || !LooksLikeRights(text.substr(colon + 1))) {
        return {};
    }
    const std::string rights = text.substr(colon + 1);
    text.resize(colon);
    return rights;
}

// NAME:PASSWORD:HOME[:RIGHTS]. The name ends at the first ':' and the home
// starts after the last (once a trailing permission list is taken off), so a
// password may itself contain ':'.
bool ParseAccount(const std::string& whole, Account& account)
{
    std::string text = whole;
    std::string rights;
    // A trailing list is looked for only when there is a third ':', so in "dev:pw:upload" the last
    // part stays the home folder, while "dev:pw:/srv:upload" has the rights "upload". A ':' inside
    // the password counts too: "dev:a:b:list" is read as password "a", home "b" and rights "list".
    if (std::count(text.begin(), text.end(), ':') >= 3) {
        rights = TakeRights(text);
    }
    const size_t first = text.find(':');
    size_t last = text.rfind(':');
    // With no ':' or a single one there cannot be three fields.
    if (first == std::string::npos || first == last) {
        return false;
    }
    // On Windows a home folder may start with a drive ("C:\ftp"): the ':'
    // before the drive letter ends the password.
    const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // In "dev:pw:C:\ftp" first is 3 and last is 8, the drive's ':'. The ':' at 6 stands before the
    // letter, so last moves to 6 and the home becomes "C:\ftp". Requiring last >= first + 3 keeps
    // last beyond first after that step back; otherwise the password length computed below could
    // wrap around.
    if (hostsystem::PathsHaveDriveLetters() && last >= first + 3 && text[last - 2] == ':' &&
        isLetter(text[last - 1]) && last + 1 < text.size() && (text[last + 1] == '\\' || text[last + 1] == '/')) {
        last -= 2;
    }
    account.name = text.substr(0, first);
    account.password = text.substr(first + 1, last - first - 1);
    account.home = text.substr(last + 1);
    account.rights = rights;
    // The fields are already written when this is false, so the callers pass a fresh Account and
    // drop it on failure.
    return !account.name.empty() && !account.password.empty() && !account.home.empty();
}

// ADDRESS:PORT with a dotted IPv4 address.
bool ParseEndpoint(const std::string& text, std::string& address, uint16_t& port)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || !ParseDottedIPv4(text.substr(0, colon)) ||
        !ParsePort(text.substr(colon + 1), port)) {
        return false;
    }
    address = text.substr(0, colon);
    return true;
}

bool ParseFlag(const std::string& text, bool& flag)
{
    // The words are matched exactly and in lower case; other text, "Yes" included, returns false
    // and leaves flag unchanged.
    if (text == "yes" || text == "true" || text == "on" || text == "1") {
        flag = true;
        return true;
    }
    if (text == "no" || text == "false" || text == "off" || text == "0") {
        flag = false;
        return true;
    }
    return false;
}

bool IsFlag(const std::string& option)
{
    // These need a value in the configuration file ("quiet = yes") but stand bare on the command
    // line. They are kept apart from TakesValue, whose names consume the next argument there.
    return option == "--quiet" || option == "--tls-self-signed";
}

bool TakesValue(const std::string& option)
{
    // The command line and the configuration file both test a name before calling Apply. A new
    // option with a value needs an entry here and a branch in Apply: without the entry it is
    // refused as unknown before Apply runs, and without the branch the last line of Apply refuses
    // it.
    static const char* const kWithValue[] = {
        "--port",      "--bind",          "--user",           "--anonymous",         "--passive",
        "--max-sessions", "--spool",      "--storage-name",   "--library",           "--listen",
        "--log-dir",   "--password-file", "--on-upload",      "--on-upload-jobs",    "--on-upload-timeout",
        "--metrics",   "--config",        "--set",            "--tls-cert",          "--tls-key",
        "--tls",       "--users"};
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
    if (option == "--listen") {
        if (!ParseDottedIPv4(value)) {
            return shown + ": not a dotted IPv4 address";
        }
        options.listenAddress = value == "0.0.0.0" ? std::string() : value;
        return {};
    }
    if (option == "--log-dir" || option == "--password-file") {
        if (value.empty()) {
            return option + ": the path is empty";
        }
        (option == "--log-dir" ? options.logDir : options.passwordFile) = value;
        return {};
    }
    if (option == "--on-upload") {
        std::string problem;
        // SplitCommand clears onUpload before filling it, so a later --on-upload replaces the
        // earlier command instead of adding words to it. Splitting at this point makes an unclosed
        // quote an option error, found before any upload runs.
        if (!SplitCommand(value, options.onUpload, problem)) {
            return shown + ": " + problem;
        }
        return {};
    }
    if (option == "--on-upload-jobs" || option == "--on-upload-timeout") {
        unsigned long number = 0;
        // The lower limit of 1 keeps out zero jobs and a zero timeout, and both upper limits fit
        // an unsigned, so the cast below loses nothing.
        if (!ParseNumber(value, 1, option == "--on-upload-jobs" ? 64 : 86400, number)) {
            return shown + (option == "--on-upload-jobs" ? ": not a number from 1 to 64"
                                                         : ": not a number of seconds from 1 to 86400");
        }
        (option == "--on-upload-jobs" ? options.onUploadJobs : options.onUploadTimeoutSeconds) =
            static_cast<unsigned>(number);
        return {};
    }
    if (option == "--metrics") {
        if (!ParseEndpoint(value, options.metricsAddress, options.metricsPort)) {
            return shown + ": expected ADDRESS:PORT, a dotted IPv4 address and a port (1-65535)";
        }
        return {};
    }
    if (option == "--quiet") {
        return ParseFlag(value, options.quiet) ? "" : shown + ": expected yes or no";
    }
    if (option == "--users") {
        std::string error;
        // The accounts go into the same list that --user fills, behind those already there. The
        // error text already names the path, and the line if one is bad, so only the option name
        // is put before it.
        if (!ReadUsersFile(value, options.accounts, error)) {
            return "--users " + error;
        }
        options.usersFile = value;
        return {};
    }
    if (option == "--tls-self-signed") {
        return ParseFlag(value, options.tlsSelfSigned) ? "" : shown + ": expected yes or no";
    }
    if (option == "--tls-cert" || option == "--tls-key") {
        if (value.empty()) {
            return option + ": the path is empty";
        }
        (option == "--tls-cert" ? options.tlsCertificate : options.tlsKey) = value;
        return {};
    }
    if (option == "--tls") {
        if (value != "off" && value != "allowed" && value != "required") {
            return shown + ": expected off, allowed or required";
        }
        options.tlsMode = value;
        return {};
    }
    if (option == "--user") {
        Account account;
        if (!ParseAccount(value, account)) {
            // Only the part before the first ':' is quoted, so the password does not reach the
            // message: "dev:pw" is shown as 'dev:...'.
            return "--user '" + value.substr(0, value.find(':')) +
                   ":...': expected NAME:PASSWORD:HOME[:RIGHTS], none empty";
        }
        options.accounts.push_back(account);
        return {};
    }
    if (option == "--anonymous") {
        std::string home = value;
        const std::string rights = TakeRights(home);
        if (home.empty()) {
            return "--anonymous: the home folder is empty";
        }
        options.anonymousHome = home;
        // Without a list anonymousRights keeps the value it had, instead of being emptied.
        if (!rights.empty()) {
            options.anonymousRights = rights;
        }
        return {};
    }
    if (option == "--passive") {
        const size_t dash = value.find('-');
        // "21100-21199" splits at the first '-' into 21100 and 21199; a second '-' would fail the
        // digit test in ParsePort. Equal ports are accepted and give a range of one. The first
        // port may already be stored when the second is refused, but the error returned then ends
        // the parsing.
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
        // Check answers with an error text, empty when it accepts the template. A refused template
        // is not stored.
        const std::string problem = StorageNameTemplate::Check(value);
        if (!problem.empty()) {
            return shown + ": " + problem;
        }
        options.storageNameTemplate = value;
        return {};
    }
    if (option == "--set") {
        const size_t equals = value.find('=');
        // Splitting at the first '=' lets the value hold more of them: "x=a=b" gives the name "x"
        // and the value "a=b". An empty value passes, an empty name does not. The name is not
        // compared with the known settings here, and pairs keep their order, repeats included.
        if (equals == 0 || equals == std::string::npos) {
            return shown + ": expected NAME=VALUE";
        }
        options.settings.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        return {};
    }
    if (option == "--library") {
        if (value.empty()) {
            return "--library: the path is empty";
        }
        options.libraryPath = value;
        return {};
    }
    // The callers test the name with TakesValue or IsFlag first, so this is reached when a listed
    // name has no branch above.
    return "unknown option '" + option + "'";
}
}  // namespace

namespace
{
// The value of --config (the last one given), or empty.
std::string ConfigPath(const std::vector<std::string>& arguments, std::string& error)
{
    std::string path;
    // This separate pass exists because the file has to be applied before the other arguments,
    // wherever --config stands among them. Both "--config FILE" and "--config=FILE" are
    // understood, and a later one overwrites path.
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--config") {
            if (i + 1 == arguments.size()) {
                error = "--config: missing value";
                return {};
            }
            path = arguments[++i];
        } else if (arguments[i].rfind("--config=", 0) == 0) {
            // 9 is the length of "--config=".
            path = arguments[i].substr(9);
        }
    }
    return path;
}

// Each "key = value" of the file is the option --key with that value.
std::string ApplyConfigFile(const std::string& path, ParsedCommandLine& parsed)
{
    if (path.empty()) {
        return "--config: the path is empty";
    }
    // ReadConfigFile puts the path and line number before a text returned from this callback, so
    // the messages here leave them out. The callback runs only during this call, which is why
    // capturing parsed by reference works.
    return ReadConfigFile(path, [&](const std::string& key, const std::string& value) -> std::string {
        const std::string option = "--" + key;
        // --config is refused inside a file, so one file cannot pull in another. Testing the names
        // here also words the error in the file's own terms: the key "prot" gives "unknown setting
        // 'prot'", without the dashes that Apply would show.
        if (option == "--config" || (!TakesValue(option) && !IsFlag(option))) {
            return "unknown setting '" + key + "'";
        }
        return Apply(option, value, parsed);
    });
}
}  // namespace

// Accounts are appended while the lines are read, so when a bad line makes this return false,
// those from the lines before it are already in the list.
bool ReadUsersFile(const std::string& path, std::vector<Account>& accounts, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "'" + path + "': cannot be read";
        return false;
    }
    std::string line;
    // The count includes blank and comment lines, because continue still runs ++number; the number
    // in the error is therefore the real line of the file.
    for (int number = 1; std::getline(in, line); ++number) {
        // getline removes just the '\n'. The '\r' of a CRLF file would otherwise stay at the end
        // of the home folder or the rights.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A '#' starts a comment in the first column only; further along it belongs to the
        // account.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        Account account;
        // ParseAccount succeeds only with a non-empty password, so reading its first character is
        // valid. A field without a leading '$' is refused, so a plain password such as "secret" is
        // not taken for a hash. The message gives the line number but not the line's content.
        if (!ParseAccount(line, account) || account.password[0] != '$') {
            error = "'" + path + "' line " + std::to_string(number) +
                    ": expected NAME:HASH:HOME[:RIGHTS] with a hash from zendro-host hash-password";
            return false;
        }
        // ParseAccount puts the second field into password. Moving it to hash and clearing
        // password means an account from a file carries a hash, while one from --user carries a
        // password.
        account.hash = account.password;
        account.password.clear();
        accounts.push_back(account);
    }
    return true;
}

// TakeRights uses this to tell a permission list from the end of a path, so every item must match
// for the text to count. "all,-delete" passes as "all" and "delete"; "all,backup" fails at its
// second item. A new permission word has to be added to kWords, or an account ending in it would
// have that word read as its home folder.
bool LooksLikeRights(const std::string& text)
{
    static const char* const kWords[] = {"all",    "none",   "download", "upload", "overwrite",
                                         "delete", "rename", "mkdir",    "list"};
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // For an item of blanks find_first_not_of returns npos and the erase empties it; the next
        // line then works with npos + 1, which is 0. An empty item is not in kWords, so an empty
        // text and "upload," are both refused.
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        // One '-' is taken off, so "-delete" matches "delete" while "--delete" does not.
        if (!item.empty() && item.front() == '-') {
            item.erase(0, 1);
        }
        if (std::find(std::begin(kWords), std::end(kWords), item) == std::end(kWords)) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    ParsedCommandLine parsed;
    const std::string configPath = ConfigPath(arguments, parsed.error);
    if (parsed.error.empty() && !configPath.empty()) {
        parsed.error = ApplyConfigFile(configPath, parsed);
    }
    // Testing the error in the condition covers a failure from --config as well as one from Apply:
    // once it is set, no further argument is looked at and the first message is kept.
    for (size_t i = 0; i < arguments.size() && parsed.error.empty(); ++i) {
        std::string option = arguments[i];
        if (option == "--help" || option == "-h") {
            // Parsing goes on after --help and --version, so a later bad argument can leave an
            // error set beside these marks.
            parsed.showHelp = true;
            continue;
        }
        if (option == "--version") {
            parsed.showVersion = true;
            continue;
        }
        // The bare flags are handled before the split at '=' and do not touch the argument after
        // them.
        if (option == "--quiet" || option == "-q") {
            parsed.options.quiet = true;
            continue;
        }
        if (option == "--ipv6") {
            parsed.options.ipv6 = true;
            continue;
        }
        if (option == "--classic-replies") {
            parsed.options.classicReplies = true;
            continue;
        }
        if (option == "--tls-self-signed") {
            parsed.options.tlsSelfSigned = true;
            continue;
        }
        std::string value;
        const size_t equals = option.find('=');
        // The first '=' splits, so "--set=a=b" becomes the option "--set" with the value "a=b".
        // Text without leading dashes is not split, and "x=1" is reported whole as an unexpected
        // argument.
        const bool inlineValue = option.rfind("--", 0) == 0 && equals != std::string::npos;
        if (inlineValue) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        // Tested before a value is fetched, so a mistyped option at the end is called unknown
        // rather than said to lack a value.
        if (!TakesValue(option)) {
            parsed.error = option.rfind("-", 0) == 0 ? "unknown option '" + option + "'"
                                                     : "unexpected argument '" + option + "'";
            break;
        }
        if (!inlineValue) {
            // The next argument is taken as it stands, even when it begins with '-': "--port
            // --quiet" fails in Apply because "--quiet" is no port number. The ++i below keeps the
            // loop from reading the value again as an option.
            if (i + 1 == arguments.size()) {
                parsed.error = option + ": missing value";
                break;
            }
            value = arguments[++i];
        }
        // The file was applied before this loop. Its path still had to be consumed above, or it
        // would be reported as an unexpected argument.
        if (option != "--config") {
            parsed.error = Apply(option, value, parsed);
        }
    }
    return parsed;
}

bool SplitCommand(const std::string& text, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    std::string word;
    // Kept apart from word being non-empty, so that '' or "" yields an empty argument instead of
    // vanishing.
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) {
                // A closing quote does not end the word: a"b c"d becomes the single word ab cd.
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < text.size()) {
                // Inside double quotes a backslash keeps whatever character follows; inside single
                // quotes it is an ordinary character.
                word += text[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            inWord = true;
            if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '\\' && i + 1 < text.size()) {
                // Outside quotes the backslash itself is dropped, so C:\ftp turns into C:ftp; such
                // a path needs single quotes or doubled backslashes. A backslash that ends the
                // text has nothing to keep and stays as it is.
                word += text[++i];
            } else {
                word += c;
            }
        }
    }
    // A quote still open here means its partner never came. words may already hold the words
    // before it, so the callers must go by the return value.
    if (quote != 0) {
        error = std::string("unclosed ") + (quote == '"' ? "double" : "single") + " quote";
        return false;
    }
    // The last word has no blank after it to push it, so that happens here.
    if (inWord) {
        words.push_back(word);
    }
    if (words.empty()) {
        error = "the command is empty";
        return false;
    }
    return true;
}

std::string UsageText()
{
    // A raw string literal, so quotes and backslashes such as those in C:\ftp print as written; a
    // closing parenthesis directly followed by a double quote would end it early. The defaults and
    // option names are repeated here by hand and have to be kept in step with Apply and the option
    // defaults.
    return R"(Usage: zendro-host [OPTION]...
Run an FTP drop box for devices on libzendro.

  --config FILE           read options from FILE first (see below); options on
                          the command line are applied after it
  --port PORT             control port (default 2121)
  --listen ADDRESS        listen on this local IPv4 address only, for the
                          control port and the passive ports (default: every
                          local address)
  --bind ADDRESS          IPv4 address announced in passive replies: the one
                          clients reach (a load balancer's or NAT's address
                          when there is one). Default: the --listen address,
                          else the host name's first address
  --user NAME:PASSWORD:HOME[:RIGHTS]
                          add an account (repeatable); the password may contain
                          ':', the home folder may not (but for a drive, as in
                          C:\ftp, on Windows); the folder is created. RIGHTS
                          (default all) is a comma list of all, none, download,
                          upload, overwrite, delete, rename, mkdir, list, each
                          may be taken away with '-': "upload" makes a drop
                          box, "all,-delete" keeps files from being deleted
  --anonymous HOME[:RIGHTS]
                          add the account "anonymous" (any non-empty
                          password); it may only upload new files unless
                          RIGHTS grants more
  --password-file FILE    without --user or --anonymous: the password of the
                          account "device" is FILE's first line, or is
                          generated and written to FILE (mode 0600) when FILE
                          does not exist; it is then never printed
  --passive FIRST-LAST    passive data ports (default 21100-21199, outside the
                          ports the system gives to outgoing connections)
  --max-sessions N        most logged-in sessions at once (default 50)
  --set NAME=VALUE        a library setting (repeatable), as ZENDRO_SetOption
                          takes it: login.fail-delay-ms, login.attempts,
                          login.timeout-s, login.max-pending,
                          connections.per-address, lockout.failures,
                          lockout.window-s, lockout.duration-s,
                          log.max-total-mb, links.outside-home,
                          upload.idle-timeout-s, replies (README lists them)
  --spool DIR             where uploads handed to the host are written
                          (default ./ftp-spool)
  --log-dir DIR           the library's log files, below DIR/<program name>/
                          (default ./zendro-logs)
  --storage-name TEMPLATE name under which GUID-tagged uploads are stored,
                          relative to the account's home; fields: {guid} (the
                          device GUID, braces dropped, unsafe bytes as '_'),
                          {date} (yyyymmdd), {time} (hhmmss), {seq} (a running
                          number); e.g. "{guid}/{date}/{time}-{seq}.bin".
                          Default: the name the device sends.
  --on-upload COMMAND     run COMMAND after every finished upload (see below)
  --on-upload-jobs N      at most N runs at once (default 4)
  --on-upload-timeout S   a run still going after S seconds is killed with its
                          process group (default 60)
  --metrics ADDRESS:PORT  serve Prometheus metrics at
                          http://ADDRESS:PORT/metrics
  --library PATH          libzendro.so (zendro.dll on Windows) to load (default:
                          the installed one beside this program, else the one
                          it was built with)
  --quiet                 hide the library's log echo (its log file still gets
                          every line); this program's own lines still print
  --classic-replies       answer MKD, QUIT, NOOP, SYST and FEAT as the classic
                          server did (default: the replies standard FTP
                          clients expect)
  --ipv6                  also take connections over IPv6 on the same port
                          (clients use EPSV or EPRT there)
  --users FILE            accounts with password hashes, one a line:
                          NAME:HASH:HOME[:RIGHTS]; HASH comes from
                          "zendro-host hash-password", which reads the
                          password from standard input (no password on the
                          command line, where other local users can read it)
  --tls-cert FILE         FTPS (AUTH TLS): the PEM certificate chain ...
  --tls-key FILE          ... and its PEM private key
  --tls-self-signed       make a throw-away certificate at start (its SHA-256
                          fingerprint is printed); for trials
  --tls MODE              off, allowed (the default with a certificate) or
                          required: USER before AUTH TLS and transfers without
                          PROT P are refused
  --help, --version

Without --user or --anonymous, one account "device" is made with a password
generated at start and printed once (or kept in --password-file), home
./ftp-root.

Uploads: storage mode 1 and plain names are written below the account's home
by the server; modes 0 and 2 hand every block to this program, which writes it
to the spool folder as <guid>_<yyyymmdd-hhmmss>_<n>.bin (mode 2 is also
written below the home by the server). One line is printed per upload start
and end.

--on-upload: COMMAND is split at spaces into a program (looked up in PATH)
and its arguments; quotes ('...' or "...") keep spaces, a backslash keeps the
next character; no shell runs it. The upload never waits for it: runs queue
(at most 10000) for --on-upload-jobs threads. Its environment holds
  ZENDRO_UPLOAD_RESULT    ok, or failed (the client did not get 226)
  ZENDRO_UPLOAD_PATH      the file holding the upload: the server's file, or
                          the spool file in storage mode 0; empty if none
  ZENDRO_UPLOAD_SIZE      that file's size; ZENDRO_UPLOAD_BYTES the bytes
                          received in this upload
  ZENDRO_UPLOAD_ACCOUNT, ZENDRO_UPLOAD_CLIENT (the client's IPv4 address),
  ZENDRO_UPLOAD_GUID, ZENDRO_UPLOAD_FTP_PATH (as the client named it),
  ZENDRO_UPLOAD_MODE (storage mode), ZENDRO_UPLOAD_ID (as printed)
Its exit status is printed. Example: --on-upload '/usr/bin/sh -c "rclone copyto
\"$ZENDRO_UPLOAD_PATH\" store:drop/$ZENDRO_UPLOAD_ACCOUNT/$ZENDRO_UPLOAD_ID"'

--config FILE: one "key = value" per line, the keys being the long options
without their dashes ("port = 2121", "user = dev:secret:/srv/ftp/dev", user
repeatable, "quiet = yes"), before any section or in [zendro-host]; lines
starting with # or ; are comments; a value is taken whole.

Exit status: 0 stopped by SIGINT or SIGTERM (on Windows Ctrl+C, Ctrl+Break or
closing the console), 1 could not start (library, folders, port in use), 2 bad
command line or configuration file.
)";
}

}  // namespace zendrohost
