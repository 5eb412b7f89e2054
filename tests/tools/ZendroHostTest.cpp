// zendro-host run as a process and driven by real clients over 127.0.0.1:
// curl, Python ftplib and lftp; its command-line errors; a stop by SIGTERM
// while uploads run.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"
#include "tools/HostProcess.h"

namespace
{
using hosttest::HostProcess;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::FilesBelow;
using testsupport::FreeLoopbackPort;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// Bytes that depend on position and seed, so lost, repeated or swapped blocks show up. The i / 251
// term breaks the 256-byte cycle of i * 31: with seed 1, byte 0 is 17, byte 256 is 18 and byte
// 16384 is 17 + 65 = 82. The whole sequence repeats only after 251 * 256 = 64256 bytes.
std::string Pattern(size_t length, unsigned seed = 1)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 31 + seed * 17 + i / 251) % 256);
    }
    return bytes;
}

// Splits at newlines without adding an empty last line: "a\n" and "a" both give one line, "a\n\n"
// gives two and an empty text none. The check for one-line error messages relies on this.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Without a closing newline `end` is npos, and substr cuts the huge length down to the
        // rest of the text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// Files directly in `folder` whose names match `pattern`.
std::vector<std::string> FilesMatching(const std::string& folder, const std::string& pattern)
{
    std::vector<std::string> found;
    const std::regex expression(pattern);
    for (const std::string& path : FilesBelow(folder)) {
        const std::filesystem::path file(path);
        // FilesBelow may also give files in deeper folders, which the parent check drops; for it
        // to match, `folder` must have no trailing slash. regex_match needs the pattern to cover
        // the whole name, so a looser pattern ends in ".*".
        if (file.parent_path() == folder && std::regex_match(file.filename().string(), expression)) {
            found.push_back(path);
        }
    }
    return found;
}

class ZendroHostTest : public testing::Test
{
protected:
    // Listening on 127.0.0.1 only, unless a test is about listening on
    // every address.
    std::vector<std::string> ServerOptions(bool everyAddress = false)
    {
        const auto [first, last] = hosttest::PassiveRange();
        std::vector<std::string> options = {"--port", std::to_string(port), "--bind", "127.0.0.1", "--passive",
                                            std::to_string(first) + "-" + std::to_string(last), "--quiet"};
        if (!everyAddress) {
            options.insert(options.end(), {"--listen", "127.0.0.1"});
        }
        return options;
    }

    // Starts the host with the server options and `extra`, and waits until it
    // serves.
    void Start(const std::vector<std::string>& extra = {}, bool everyAddress = false)
    {
        std::vector<std::string> options = ServerOptions(everyAddress);
        options.insert(options.end(), extra.begin(), extra.end());
        host = std::make_unique<HostProcess>(work.Path(), options);
        ASSERT_TRUE(host->WaitForOutput("ready: ")) << host->Output();
    }

    testsupport::ProcessResult Curl(std::vector<std::string> arguments)
    {
        // -sS hides the progress meter but keeps error texts, which is where the tests find
        // replies such as 530. --max-time ends a hung transfer after 30 seconds with a non-zero
        // exit status.
        arguments.insert(arguments.begin(), {"/usr/bin/curl", "-sS", "--max-time", "30"});
        return RunProcess(arguments);
    }

    std::string Url(const std::string& user, const std::string& password, const std::string& path = "")
    {
        // Nothing is escaped here, so callers write special characters in percent form. That
        // matters for GUIDs too: curl treats bare braces in a URL as a pattern to expand, hence
        // %7BCAM-1%7D for {CAM-1}.
        return "ftp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port) + "/" + path;
    }

    TempDir work;
    TempDir local;
    uint16_t port = FreeLoopbackPort();
    // Last member, so the process object is destroyed before the folders it was given.
    std::unique_ptr<HostProcess> host;
};

TEST_F(ZendroHostTest, BadCommandLinesGiveOneLineAndExitBeforeListening)
{
    const std::string program = testsupport::CopyProgram(ZENDRO_HOST_PROGRAM, work.Path(), "zendro-host");
    WriteFile(work / "plain-file", "x");
    // Stands in for another program on the port: bound to a port the kernel picks and kept
    // listening until the table is done, so that both "cannot listen" cases really meet a taken
    // port.
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string busyPort = std::to_string(ntohs(address.sin_port));
    WriteFile(work / "unknown.conf", "# settings\n\nfrobnicate = 1\n");
    WriteFile(work / "section.conf", "port = 2121\n[other]\nport = 2122\n");
    WriteFile(work / "badport.conf", "[zendro-host]\nport = 70000\n");
    WriteFile(work / "noequals.conf", "port 2121\n");

    // In the table, exit status 2 goes with options or configuration files that cannot be
    // accepted, and 1 with valid options the host cannot carry out: a home folder below a plain
    // file, a taken port, a library that does not load. `message` is only a part of the expected
    // line.
    struct Case
    {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
        {{"--port", "70000"}, 2, "--port '70000': not a port number (1-65535)"},
        {{"--port=0"}, 2, "not a port number"},
        {{"--port"}, 2, "--port: missing value"},
        {{"--user", "nocolons"}, 2, "expected NAME:PASSWORD:HOME"},
        {{"--user", "dev::/tmp/x"}, 2, "expected NAME:PASSWORD:HOME"},
        {{"--passive", "50010-50000"}, 2, "expected FIRST-LAST"},
        {{"--bind", "127.0.0.300"}, 2, "not a dotted IPv4 address"},
        {{"--storage-name", "{guid}/{name}"}, 2, "unknown field {name}"},
        {{"stray"}, 2, "unexpected argument 'stray'"},
        {{"--set", "nonsense"}, 2, "--set 'nonsense': expected NAME=VALUE"},
        {{"--set", "login.attempts=0"}, 2, "--set login.attempts=0: the library refuses this value"},
        {{"--set", "no.such=1"}, 2, "--set no.such=1: the library knows no such setting"},
        {{"--user", "dev:pw:" + (work / "plain-file") + "/home"}, 1, "cannot create home folder"},
        {{"--port", busyPort}, 1, "cannot listen on port " + busyPort},
        {{"--library", work / "missing.so"}, 1, "cannot load the library"},
        {{"--listen", "localhost"}, 2, "--listen 'localhost': not a dotted IPv4 address"},
        {{"--metrics", "127.0.0.1"}, 2, "--metrics '127.0.0.1': expected ADDRESS:PORT"},
        {{"--on-upload", "/bin/echo 'unclosed"}, 2, "unclosed single quote"},
        {{"--on-upload-jobs", "0"}, 2, "not a number from 1 to 64"},
        {{"--config", work / "unknown.conf"}, 2, work / "unknown.conf" + ":3: unknown setting 'frobnicate'"},
        {{"--config", work / "section.conf"}, 2, ":3: section [other] is not [zendro-host]"},
        {{"--config", work / "badport.conf"}, 2, ":2: --port '70000': not a port number"},
        {{"--config", work / "noequals.conf"}, 2, ":1: expected KEY = VALUE"},
        {{"--config", work / "missing.conf"}, 2, "No such file or directory"},
        {{"--listen", "127.0.0.1", "--port", busyPort}, 1, "cannot listen on port " + busyPort + " of 127.0.0.1"},
    };
    for (const Case& c : cases) {
        // The common options come first and the case's own after them. Cases that give --port
        // again count on the later value winning: with the busy port named second, the message
        // must be about the busy one.
        std::vector<std::string> arguments{program, "--spool", work / "spool", "--port", std::to_string(port)};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = RunProcess(arguments);
        // Names the failing case in the test output; a case with a single argument has no element
        // 1 to show.
        SCOPED_TRACE(c.arguments.front() + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
        EXPECT_EQ(result.exitCode, c.exitCode);
        // Exactly one line, so neither a usage text nor a second message may follow the error.
        ASSERT_EQ(Lines(result.output).size(), 1u) << result.output;
        EXPECT_THAT(result.output, StartsWith("zendro-host: "));
        EXPECT_THAT(result.output, HasSubstr(c.message));
    }
    ::close(busy);

    const auto help = RunProcess({program, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.output, HasSubstr("--storage-name TEMPLATE"));
    EXPECT_THAT(help.output, HasSubstr("Exit status"));
    EXPECT_THAT(help.output, HasSubstr("--classic-replies"));
    const auto version = RunProcess({program, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Adjacent string literals are joined at compile time, so ZENDRO_PROJECT_VERSION has to be a
    // string literal; the whole output is compared.
    EXPECT_EQ(version.output, "zendro-host " ZENDRO_PROJECT_VERSION "\n");
}

// Defaults: ./ftp-root with the account "device" and a generated password,
// ./ftp-spool for the blocks handed to the host.
TEST_F(ZendroHostTest, CurlUploadsListsDownloadsAndUsesEveryStorageMode)
{
    // No --user, so the host makes its own account, and no --listen, so it listens on every
    // address while --bind still announces 127.0.0.1. The warning checked near the end needs that
    // combination.
    Start({}, true);
    const std::string password = host->GeneratedPassword();
    ASSERT_EQ(password.size(), 16u) << host->Output();
    const std::string root = work / "ftp-root";
    const std::string spool = work / "ftp-spool";
    ASSERT_TRUE(std::filesystem::is_directory(spool));

    const std::string payload = Pattern(300001);
    WriteFile(local / "big.bin", payload);
    WriteFile(local / "snap.jpg", "snapshot bytes");
    auto upload = Curl({"-T", local / "big.bin", Url("device", password, "big.bin")});
    EXPECT_TRUE(ReadFile(root + "/big.bin") == payload) << upload.output;
    // The spaces in front belong to the check: the listing aligns the size to the right in its
    // column.
    EXPECT_THAT(Curl({Url("device", password)}).output, HasSubstr("         300001 "));
    Curl({"-o", local / "back.bin", Url("device", password, "big.bin")});
    EXPECT_TRUE(ReadFile(local / "back.bin") == payload);
    EXPECT_THAT(Curl({Url("device", "wrong", "")}).output, HasSubstr("530"));

    // Mode 0 goes to the host only; the GUID is client text, so its file
    // name keeps only safe characters.
    Curl({"-T", local / "snap.jpg", Url("device", password, "0/%7BCAM%200%2A%7D/snap.jpg")});
    // Decoded, the GUID is {CAM 0*}. In the file name the braces are gone and the space and the
    // star have become underscores, which gives CAM_0_; then come an underscore, date and time,
    // and the number of the upload.
    const auto spooled = FilesMatching(spool, R"(CAM_0__\d{8}-\d{6}_\d+\.bin)");
    ASSERT_EQ(spooled.size(), 1u) << host->Output();
    EXPECT_EQ(ReadFile(spooled[0]), "snapshot bytes");
    EXPECT_TRUE(FilesBelow(root + "/0").empty());
    // Mode 1 is written to disk by the server only.
    Curl({"-T", local / "snap.jpg", Url("device", password, "1/%7BCAM-1%7D/snap.jpg")});
    // Here the GUID folder keeps its braces on disk, unlike the spool file names.
    EXPECT_EQ(ReadFile(root + "/1/{CAM-1}/snap.jpg"), "snapshot bytes");
    EXPECT_TRUE(FilesMatching(spool, "CAM-1.*").empty());
    // Mode 2: the device layout on disk, and the blocks to the host too.
    Curl({"-T", local / "snap.jpg", Url("device", password, "2/%7BCAM-2%7D/snap.jpg")});
    // The mode and GUID folders of the request are not part of the path on disk: the file lands
    // directly in the account's home.
    EXPECT_EQ(ReadFile(root + "/snap.jpg"), "snapshot bytes");
    EXPECT_EQ(FilesMatching(spool, R"(CAM-2_.*\.bin)").size(), 1u);

    // The finished line may come after curl has ended, so wait for the last upload's line before
    // taking the output that the checks below share. "snapshot bytes" is 14 bytes long.
    ASSERT_TRUE(host->WaitForOutput("guid={CAM-2} result=ok bytes=14"));
    const std::string output = host->Output();
    // Listening everywhere while announcing a loopback address is worth a
    // warning; the log is in ./zendro-logs, not beside the program.
    EXPECT_THAT(output, HasSubstr("zendro-host: warning: passive replies announce 127.0.0.1, a loopback address"));
    EXPECT_FALSE(std::filesystem::exists(work / "Log"));
    EXPECT_EQ(FilesMatching(work / "zendro-logs/zendro-host", R"(zendro_[\d_-]+\.txt)").size(), 1u);
    EXPECT_THAT(output, HasSubstr("guid={CAM 0*} result=ok bytes=14 duration="));
    // Uploads are numbered in the order they ran: big.bin was 1, and the three modes were 2, 3 and
    // 4.
    EXPECT_THAT(output, HasSubstr("upload 3 started: guid=- port="));  // mode 1 has no GUID text
    EXPECT_EQ(host->Stop(), 0);
    EXPECT_THAT(host->Output(), HasSubstr("\nstopped\n"));
}

TEST_F(ZendroHostTest, SettingsGivenWithSetReachTheLibrary)
{
    Start({"--user", "dev:pw:" + (work / "home"), "--set", "connections.per-address=1", "--set",
           "login.fail-delay-ms=0"});
    EXPECT_THAT(host->Output(), HasSubstr("  setting       connections.per-address=1\n"));
    // Must stay connected while the second client tries: with a limit of one connection per
    // address, this one takes the only place.
    testsupport::ControlClient first(port);
    EXPECT_EQ(first.ReadLine(), "220 Welcome!");
    testsupport::ControlClient second(port);
    EXPECT_EQ(second.ReadLine(), "421 Too many connections from your address, please try again later.");
    EXPECT_TRUE(second.WaitForClose());
    // The first client is still connected, so this also checks that an open session does not keep
    // the host from stopping with status 0.
    EXPECT_EQ(host->Stop(), 0);
}

TEST_F(ZendroHostTest, PythonFtplibWithAccountsAndAStorageNameTemplate)
{
    const std::string home = work / "dev-home";
    // The password is se:cret, with a colon of its own, so the option cannot simply be cut at
    // every colon. --anonymous takes just a home folder.
    Start({"--user", "dev:se:cret:" + home, "--anonymous", work / "anon-home", "--storage-name",
           "cam-{guid}/{date}-{seq}.bin"});
    const auto run = RunProcess({"/usr/bin/env", "python3", ZENDRO_TOOLS_TEST_DIR "/ftplib_client.py",
                                 std::to_string(port), local.Path()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("WELCOME 220 Welcome!"));
    // "sucessfully" here and "recived" below are the spellings the server sends. The checks match
    // its replies letter by letter, so correcting the words here would make them fail.
    EXPECT_THAT(run.output, HasSubstr("LOGIN 230 User sucessfully logged in."));
    EXPECT_THAT(run.output, HasSubstr("STOR 226 Transfer complete 150000 bytes recived."));
    EXPECT_THAT(run.output, HasSubstr("RETR-SAME True"));
    EXPECT_THAT(run.output, HasSubstr(" note.bin\n"));
    EXPECT_THAT(run.output, HasSubstr("LIST drwx------ 1 user group              0 "));
    EXPECT_THAT(run.output, HasSubstr("MKD 257 \"/photos\" created"));
    EXPECT_THAT(run.output, HasSubstr("QUIT 221 GoodBye!"));
    EXPECT_THAT(run.output, HasSubstr("ANON-STOR 226"));
    EXPECT_THAT(run.output, HasSubstr("BAD-LOGIN refused 530"));

    EXPECT_EQ(ReadFile(home + "/photos/inner.txt"), "inner");
    EXPECT_EQ(ReadFile(work / "anon-home/hello.txt"), "hello");
    // The template named the mode-2 upload.
    const auto named = FilesMatching(home + "/cam-PY-2", R"(\d{8}-\d{6}\.bin)");
    ASSERT_EQ(named.size(), 1u) << host->Output();
    EXPECT_EQ(ReadFile(named[0]), "picture bytes");
    EXPECT_EQ(host->Stop(), 0);
}

TEST_F(ZendroHostTest, RepliesAreStandardUnlessClassicOnesAreAsked)
{
    // Each round has its own folder, port and process. `port` is assigned before ServerOptions
    // reads it, and the process is a local variable rather than the fixture's `host`, so it is
    // gone before the next round begins.
    for (const bool classic : {false, true}) {
        SCOPED_TRACE(classic ? "classic" : "standard");
        TempDir folder;
        port = FreeLoopbackPort();
        std::vector<std::string> options = ServerOptions();
        options.insert(options.end(), {"--user", "dev:pw:" + (folder / "home")});
        if (classic) {
            options.push_back("--classic-replies");
        }
        HostProcess server(folder.Path(), options);
        ASSERT_TRUE(server.WaitForOutput("ready: ")) << server.Output();
        EXPECT_THAT(server.Output(), HasSubstr(classic ? "  replies       classic (--classic-replies)\n"
                                                       : "  replies       standard\n"));
        testsupport::ControlClient client(port);
        EXPECT_EQ(client.ReadLine(), "220 Welcome!");
        // Sent before the login on purpose: the classic replies refuse SYST at this point, the
        // standard ones answer it.
        EXPECT_EQ(client.Command("SYST"), classic ? "530 Please login with USER and PASS" : "215 UNIX Type: L8");
        client.Command("USER dev");
        client.Command("PASS pw");
        // Classic replies differ in the code and not just in the text: NOOP gives 220 instead of
        // 200, MKD 200 instead of 257 and QUIT 220 instead of 221.
        EXPECT_EQ(client.Command("NOOP"), classic ? "220 OK" : "200 OK");
        EXPECT_EQ(client.Command("MKD sub"), classic ? "200 MKD OK" : "257 \"/sub\" created");
        EXPECT_EQ(client.Command("QUIT"), classic ? "220 GoodBye!" : "221 GoodBye!");
        EXPECT_EQ(server.Stop(), 0);
    }
}

// Accounts that may only upload, through a real client: new files land
// whole, and nothing can be read, listed, replaced or deleted.
TEST_F(ZendroHostTest, DropBoxAccountsTakeUploadsAndGiveNothingBack)
{
    const std::string box = work / "box";
    const std::string anon = work / "anon";
    // Rights are an optional fourth part of --user. The anonymous account names none and is still
    // expected to show "rights: upload" below, so upload-only is its default.
    Start({"--user", "box:pw:" + box + ":upload", "--anonymous", anon});
    EXPECT_THAT(host->Output(), HasSubstr("  account       box  home: " + box + "  rights: upload"));
    EXPECT_THAT(host->Output(), HasSubstr("  account       anonymous  home: " + anon + "  rights: upload"));

    const std::string payload = Pattern(200003);
    WriteFile(local / "drop.bin", payload);
    WriteFile(local / "other.bin", "other");
    // Both accounts go through the same steps. The word "pw" is the real password of box; for
    // anonymous no password was set up.
    for (const auto& [user, folder] : {std::pair{std::string("box"), box}, std::pair{std::string("anonymous"), anon}}) {
        SCOPED_TRACE(user);
        const auto upload = Curl({"-T", local / "drop.bin", Url(user, "pw", "drop.bin")});
        EXPECT_EQ(upload.exitCode, 0) << upload.output;
        EXPECT_TRUE(ReadFile(folder + "/drop.bin") == payload);
        // Replacing, reading, listing and deleting are all refused.
        EXPECT_NE(Curl({"-T", local / "other.bin", Url(user, "pw", "drop.bin")}).exitCode, 0);
        EXPECT_NE(Curl({"-o", local / "back.bin", Url(user, "pw", "drop.bin")}).exitCode, 0);
        const auto listing = Curl({Url(user, "pw")});
        EXPECT_NE(listing.exitCode, 0);
        EXPECT_THAT(listing.output, testing::Not(HasSubstr("drop.bin")));
        // -Q sends DELE ahead of the transfer the URL asks for.
        EXPECT_NE(Curl({"-Q", "DELE drop.bin", Url(user, "pw")}).exitCode, 0);
        // Non-zero exit statuses only say that curl was turned away. The unchanged content is what
        // shows that neither the second upload nor DELE touched the file.
        EXPECT_TRUE(ReadFile(folder + "/drop.bin") == payload);
    }
    // A refused download may leave no file or an empty one; both pass, but a single byte in it
    // does not.
    EXPECT_FALSE(std::filesystem::exists(local / "back.bin") && !ReadFile(local / "back.bin").empty());
    EXPECT_EQ(host->Stop(), 0);
}

// Gives `path` the modification time `when` (local time).
void SetModificationTime(const std::string& path, int year, int month, int day)
{
    // struct tm counts years from 1900 and months from 0, so 2021 and 6 become 121 and 5. With
    // tm_isdst at -1, mktime works out itself whether summer time applied on that day.
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = 10;
    local.tm_isdst = -1;
    // utimes takes the access time first and the modification time second; both get the same
    // value.
    const timeval times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    ::utimes(path.c_str(), times);
}

TEST_F(ZendroHostTest, LftpMirrorsATreeUpAndBackByteExact)
{
    const std::string home = work / "home";
    Start({"--user", "dev:pw:" + home});
    const std::string source = local / "tree";
    std::map<std::string, std::string> files;
    for (int folder = 0; folder < 6; ++folder) {
        for (int file = 0; file < 50; ++file) {
            // Folders with an odd number get a nested "sub", so the mirror has to make more than
            // one level. Folder 1, file 2 becomes d1/sub/f2.dat.
            const std::string name = "d" + std::to_string(folder) + (folder % 2 ? "/sub" : "") + "/f" +
                                     std::to_string(file) + ".dat";
            // The length is 13 times the running number, from 0 up to 299 * 13 = 3887, so no two
            // of these files are the same size and the size in a listing tells which file it is.
            // d0/f0.dat is empty.
            files[name] = Pattern(static_cast<size_t>((folder * 50 + file) * 13 % 4000), folder * 50 + file);
        }
    }
    files["top.txt"] = "";
    for (const auto& [name, content] : files) {
        std::filesystem::create_directories(std::filesystem::path(source + "/" + name).parent_path());
        WriteFile(source + "/" + name, content);
    }
    // One string for lftp -c, run from left to right: the settings must come before open to hold
    // for the connection, and each part ends in a semicolon so that the command can follow.
    const std::string settings = "set ftp:passive-mode on; set ftp:prefer-epsv no; set ftp:ssl-allow no; "
                                 "set net:max-retries 1; set net:timeout 10; set net:reconnect-interval-base 1; "
                                 "open -u dev,pw -p " + std::to_string(port) + " 127.0.0.1; ";
    auto lftp = [&](const std::string& commands) {
        return RunProcess({"/usr/bin/timeout", "120", "/usr/bin/lftp", "-c", settings + commands});
    };
    // -R turns the mirror around, from the local folder to "up" on the server.
    const auto up = lftp("mirror -R " + source + " up");
    ASSERT_EQ(up.exitCode, 0) << up.output;

    // Listing dates with the four-letter month names, and a three-letter one.
    const std::map<std::string, int> months = {{"d0/f1.dat", 6}, {"d0/f2.dat", 7}, {"d0/f3.dat", 9}, {"d0/f4.dat", 3}};
    for (const auto& [name, month] : months) {
        // Set on the server's own disk, after the upload has written the files and before the
        // listing reads their dates. Day 5 is far enough from the ends of the month that no time
        // zone moves the date into another one.
        SetModificationTime(home + "/up/" + name, 2021, month, 5);
    }
    const auto listing = lftp("cls -l --time-style=%Y-%m up/d0");
    const auto down = lftp("mirror up " + local / "back");
    ASSERT_EQ(down.exitCode, 0) << down.output;

    size_t same = 0;
    for (const auto& [name, content] : files) {
        EXPECT_TRUE(ReadFile(local / ("back/" + name)) == content) << name;
        same += ReadFile(local / ("back/" + name)) == content ? 1 : 0;
    }
    EXPECT_EQ(same, files.size());
    // The loop proves that every expected file came back; the equal count proves that nothing else
    // did.
    EXPECT_EQ(FilesBelow(local / "back").size(), files.size());

    // lftp reads every name and size from the listing whatever the month
    // name; which month it makes of the date is recorded, not required.
    for (const auto& [name, month] : months) {
        const std::string file = std::filesystem::path(name).filename().string();
        const std::string size = std::to_string(files[name].size());
        std::smatch match;
        // For d0/f1.dat this looks for " 13 2021-06 up/d0/f1.dat" and a line end. The space in
        // front of the size keeps 13 from matching the end of a longer number such as 113.
        const std::regex line(" " + size + R"( (\d{4}-\d{2}) up/d0/)" + file + "\n");
        ASSERT_TRUE(std::regex_search(listing.output, match, line)) << listing.output;
        std::cout << "[ lftp    ] month " << month << " listed as \"" << match[1] << "\"\n";
        if (month == 3) {
            EXPECT_EQ(match[1], "2021-03");
        }
    }
    EXPECT_EQ(host->Stop(), 0);
}

// A child process with its output dropped, killed and reaped on destruction.
class Background
{
public:
    explicit Background(const std::vector<std::string>& arguments)
    {
        // Only the child enters the branch below, and it never leaves it: either execv replaces
        // the program or _exit ends it, with 127 as a shell does for a command it cannot run.
        // _exit skips exit handlers and buffered output copied from the test process.
        pid = ::fork();
        if (pid == 0) {
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            // Holds pointers into `arguments`, which outlives the call; the cast is needed because
            // execv takes char pointers without const. There is no search through PATH, so the
            // first argument has to be a full path, and the list has to end in a null pointer.
            std::vector<char*> argv;
            for (const auto& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Background()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // A copy would kill and wait for the same process a second time, so each object stays the only
    // owner of its process; the test keeps them behind unique_ptr for use in a vector.
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t pid = -1;
};

// The byte count of the finished line of upload `id`, or -1.
long long FinishedBytes(const std::string& output, const std::string& id)
{
    std::smatch match;
    // For "upload 4 finished: guid={CAM-2} result=ok bytes=14 " with id 4 this gives 14. The space
    // after the id keeps 1 from matching 11. A GUID with a space in it does not fit \S+, so such a
    // line gives -1.
    const std::regex line("upload " + id + R"( finished: guid=\S+ result=\w+ bytes=(\d+) )");
    return std::regex_search(output, match, line) ? std::stoll(match[1]) : -1;
}

TEST_F(ZendroHostTest, SigtermDuringUploadsFinishesEveryUploadAndKeepsTheBytes)
{
    const std::string home = work / "home";
    const std::string spool = work / "ftp-spool";
    Start({"--user", "dev:pw:" + home});
    // 8 MiB at curl's limit of 256k a second take 32 seconds, longer than the 20 seconds allowed
    // for the start below, so the uploads are still running when the signal comes.
    const std::string payload = Pattern(8 * 1024 * 1024);
    WriteFile(local / "long.bin", payload);
    // Two uploads kept by the host in its spool folder and two written by the server in the home,
    // so the stop meets both ways of storing at once.
    const std::vector<std::string> targets = {"0/%7BS-0%7D/a.bin", "0/%7BS-1%7D/a.bin", "1/%7BS-2%7D/a.bin",
                                              "plain.bin"};
    std::vector<std::unique_ptr<Background>> clients;
    for (const std::string& target : targets) {
        clients.push_back(std::make_unique<Background>(std::vector<std::string>{
            "/usr/bin/curl", "-sS", "--max-time", "60", "--limit-rate", "256k", "-T", local / "long.bin",
            Url("dev", "pw", target)}));
    }
    // 0 for a missing file (file_size gives all ones on an error).
    auto sizeOf = [](const std::vector<std::string>& paths) -> uintmax_t {
        std::error_code error;
        const uintmax_t size = paths.size() == 1 ? std::filesystem::file_size(paths[0], error) : 0;
        return error ? 0 : size;
    };
    // The signal must not come before every upload has bytes on disk; otherwise an upload that had
    // not begun would have no lines to check.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return sizeOf(FilesMatching(spool, "S-0_.*")) > 0 && sizeOf(FilesMatching(spool, "S-1_.*")) > 0 &&
                   sizeOf({home + "/1/{S-2}/a.bin"}) > 0 && sizeOf({home + "/plain.bin"}) > 0;
        },
        std::chrono::milliseconds(20000)))
        << host->Output();

    EXPECT_EQ(host->Stop(SIGTERM, 10000), 0) << host->Output();
    // Read after Stop, so the lines written while the host shut down are included.
    const std::string output = host->Output();
    for (int id = 1; id <= 4; ++id) {
        EXPECT_THAT(output, HasSubstr("upload " + std::to_string(id) + " started: "));
        EXPECT_THAT(output, HasSubstr("upload " + std::to_string(id) + " finished: ")) << output;
    }
    // Four targets give the numbers 1 to 4; a fifth would mean that an extra upload was started.
    EXPECT_THAT(output, Not(HasSubstr("upload 5 ")));
    EXPECT_THAT(output, Not(HasSubstr("result=interrupted")));
    // Every byte the host reported is in its spool file, in order; the
    // server's own files hold a prefix of what was sent.
    for (const char* guid : {"S-0", "S-1"}) {
        const auto spooled = FilesMatching(spool, std::string(guid) + R"(_\d{8}-\d{6}_\d+\.bin)");
        ASSERT_EQ(spooled.size(), 1u);
        const std::string kept = ReadFile(spooled[0]);
        std::smatch match;
        // Takes the digits after the last underscore: a name ending in _3.bin gives 3. The four
        // clients start side by side, so their numbers need not follow the order of `targets`, and
        // the file name tells which finished line belongs to it.
        ASSERT_TRUE(std::regex_search(spooled[0], match, std::regex(R"(_(\d+)\.bin$)")));
        const std::string id = match[1];
        EXPECT_EQ(static_cast<long long>(kept.size()), FinishedBytes(output, id)) << guid;
        // The comparison is with the beginning of the payload at the kept length, so a missing or
        // repeated block anywhere in the file fails even when the byte count is right.
        EXPECT_TRUE(kept == payload.substr(0, kept.size())) << guid;
    }
    for (const std::string& path : {home + "/1/{S-2}/a.bin", home + "/plain.bin"}) {
        const std::string kept = ReadFile(path);
        EXPECT_GT(kept.size(), 0u);
        EXPECT_TRUE(kept == payload.substr(0, kept.size())) << path;
    }
}

// Every worker writes its uploads' lines with no lock of the host's: lines
// written at the same moment must still come out whole, one to a line.
TEST_F(ZendroHostTest, UploadLinesWrittenAtTheSameMomentStayWhole)
{
    const std::string home = work / "home";
    Start({"--user", "dev:pw:" + home});
    WriteFile(local / "small.bin", Pattern(2048));
    constexpr int kClients = 16;
    constexpr int kFilesEach = 8;
    constexpr int kUploads = kClients * kFilesEach;
    std::vector<std::unique_ptr<Background>> clients;
    for (int c = 0; c < kClients; ++c) {
        std::vector<std::string> arguments = {"/usr/bin/curl", "-sS", "--max-time", "60"};
        for (int f = 0; f < kFilesEach; ++f) {
            arguments.insert(arguments.end(), {"-T", local / "small.bin",
                                               Url("dev", "pw", std::to_string(c) + "-" + std::to_string(f) + ".bin")});
        }
        clients.push_back(std::make_unique<Background>(arguments));
    }
    auto count = [](const std::string& text, const std::string& what) {
        size_t found = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++found;
        }
        return found;
    };
    ASSERT_TRUE(WaitUntil([&] { return count(host->Output(), " finished: ") >= kUploads; },
                          std::chrono::milliseconds(30000)))
        << host->Output();
    EXPECT_EQ(host->Stop(), 0);

    const std::regex started(R"(upload \d+ started: guid=- port=\d+)");
    const std::regex finished(R"(upload \d+ finished: guid=- result=ok bytes=\d+ duration=\d+\.\d{3}s spool=\S+)");
    std::istringstream lines(host->Output());
    int starts = 0;
    int ends = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("upload") == std::string::npos) {
            continue;
        }
        if (std::regex_match(line, started)) {
            ++starts;
        } else if (std::regex_match(line, finished)) {
            ++ends;
        } else {
            ADD_FAILURE() << "broken line: " << line;
        }
    }
    EXPECT_EQ(starts, kUploads);
    EXPECT_EQ(ends, kUploads);
    EXPECT_EQ(FilesMatching(home, R"(\d+-\d+\.bin)").size(), static_cast<size_t>(kUploads));
}

TEST_F(ZendroHostTest, AConfigurationFileHoldsTheOptionsAndTheCommandLineComesAfterIt)
{
    const auto [first, last] = hosttest::PassiveRange();
    const std::string home = work / "cfg-home";
    // The file carries a port of its own, which the command line must override. The first password
    // has a semicolon and a hash sign in the middle of the value, where they must not begin a
    // comment, and the two user lines must add up rather than replace each other.
    WriteFile(work / "zendro.conf", "# zendro-host settings\n"
                                    "[zendro-host]\n"
                                    "port = 1\n"
                                    "bind = 127.0.0.1\n"
                                    "passive = " + std::to_string(first) + "-" + std::to_string(last) + "\n"
                                    "user = dev:pa;ss#word:" + home + "\n"
                                    "user = second:pw:" + (work / "second") + "\n"
                                    "quiet = yes\n"
                                    "log-dir = " + (work / "cfg-logs") + "\n");
    // Built without ServerOptions, which would give the same settings on the command line and hide
    // whether the file was read.
    host = std::make_unique<HostProcess>(
        work.Path(), std::vector<std::string>{"--config", work / "zendro.conf", "--port", std::to_string(port)});
    ASSERT_TRUE(host->WaitForOutput("ready: ")) << host->Output();
    EXPECT_THAT(host->Output(), HasSubstr("log echo      hidden (--quiet)"));

    WriteFile(local / "a.txt", "from the config");
    // %3B and %23 stand for the semicolon and the hash sign; a bare hash sign would end the path
    // part of the URL.
    EXPECT_EQ(Curl({"-T", local / "a.txt", Url("dev", "pa%3Bss%23word", "a.txt")}).exitCode, 0);
    EXPECT_EQ(Curl({"-T", local / "a.txt", Url("second", "pw", "b.txt")}).exitCode, 0);
    EXPECT_EQ(ReadFile(home + "/a.txt"), "from the config");
    EXPECT_EQ(ReadFile(work / "second/b.txt"), "from the config");
    // The library's log opens at initialisation and again when the service
    // starts: one file, or two when a second begins in between (the name
    // holds the time to the second).
    const size_t logFiles = FilesMatching(work / "cfg-logs/zendro-host", R"(zendro_[\d_-]+\.txt)").size();
    EXPECT_TRUE(logFiles == 1u || logFiles == 2u) << logFiles;
    EXPECT_EQ(host->Stop(), 0);
}

// The hook gets what the upload was in its environment and runs on its own
// threads: the client has its 226 before the hook ends, a slow hook is
// killed at the time limit, a failing one is reported.
TEST_F(ZendroHostTest, OnUploadRunsTheCommandForEveryUploadWithoutHoldingItUp)
{
    const std::string home = work / "home";
    const std::string shared = work / "shared storage";
    const std::string script = work / "to-shared.sh";
    // $1 is the shared folder. With set -e a failed mkdir or cp ends the script with an error, so
    // "exit 0" also stands for a finished copy. exec puts sleep in the place of the shell, so the
    // process that hits the time limit is the sleep itself. Names with neither "slow" nor "fail"
    // leave the case statement with status 0.
    WriteFile(script, "set -e\n"
                      "mkdir -p \"$1\"\n"
                      "env | grep '^ZENDRO_UPLOAD_' | sort > \"$1/env-$ZENDRO_UPLOAD_ID.txt\"\n"
                      "[ -z \"$ZENDRO_UPLOAD_PATH\" ] || cp \"$ZENDRO_UPLOAD_PATH\" \"$1/copy-$ZENDRO_UPLOAD_ID\"\n"
                      "case \"$ZENDRO_UPLOAD_FTP_PATH\" in *slow*) exec sleep 60;; *fail*) exit 3;; esac\n");
    // The folder name has a space, so the single quotes inside the option must keep it one
    // argument. With two jobs, the slow hook leaves the other free for the failing one.
    Start({"--user", "dev:pw:" + home, "--on-upload", "/bin/sh " + script + " '" + shared + "'",
           "--on-upload-timeout", "3", "--on-upload-jobs", "2"});
    const std::string payload = Pattern(300001);
    WriteFile(local / "big.bin", payload);
    WriteFile(local / "small.txt", "small");
    // The uploads run one after another, which fixes their numbers: 1 for big.bin, 2 for the
    // spooled picture, 3 for the slow hook and 4 for the failing one. The checks on env and copy
    // files depend on this order.
    ASSERT_EQ(Curl({"-T", local / "big.bin", Url("dev", "pw", "big.bin")}).exitCode, 0);
    ASSERT_EQ(Curl({"-T", local / "small.txt", Url("dev", "pw", "0/%7BCAM-9%7D/snap.jpg")}).exitCode, 0);
    ASSERT_EQ(Curl({"-T", local / "small.txt", Url("dev", "pw", "slow.txt")}).exitCode, 0);
    // The client is done; its hook has the time limit still ahead of it.
    EXPECT_THAT(host->Output(), Not(HasSubstr("killed after")));
    ASSERT_EQ(Curl({"-T", local / "small.txt", Url("dev", "pw", "fail.txt")}).exitCode, 0);

    // The script would sleep for 60 seconds, so only the limit of 3 can end it within the 20
    // seconds waited here.
    ASSERT_TRUE(host->WaitForOutput("upload 3 hook: killed after the time limit of 3s", 20000)) << host->Output();
    ASSERT_TRUE(host->WaitForOutput("upload 4 hook: exit 3 after ")) << host->Output();
    EXPECT_THAT(host->Output(), HasSubstr("upload 1 hook: exit 0 after "));
    EXPECT_THAT(host->Output(), HasSubstr("upload 2 hook: exit 0 after "));

    EXPECT_TRUE(ReadFile(shared + "/copy-1") == payload);
    // The whole file is compared, so it fixes the full set of ZENDRO_UPLOAD_ variables in sorted
    // order, empty ones included; adding or renaming one means changing this text. An upload to a
    // plain path has mode 1 and no GUID.
    EXPECT_EQ(ReadFile(shared + "/env-1.txt"), "ZENDRO_UPLOAD_ACCOUNT=dev\n"
                                               "ZENDRO_UPLOAD_BYTES=300001\n"
                                               "ZENDRO_UPLOAD_CLIENT=127.0.0.1\n"
                                               "ZENDRO_UPLOAD_FTP_PATH=big.bin\n"
                                               "ZENDRO_UPLOAD_GUID=\n"
                                               "ZENDRO_UPLOAD_ID=1\n"
                                               "ZENDRO_UPLOAD_MODE=1\n"
                                               "ZENDRO_UPLOAD_PATH=" + home + "/big.bin\n"
                                               "ZENDRO_UPLOAD_RESULT=ok\n"
                                               "ZENDRO_UPLOAD_SIZE=300001\n");
    // Storage mode 0: the host's spool file is the only copy.
    const std::string spooled = ReadFile(shared + "/env-2.txt");
    EXPECT_THAT(spooled, HasSubstr("ZENDRO_UPLOAD_GUID={CAM-9}\n"));
    // Only the start of the path is fixed, as the rest of the spool file name holds the time.
    // copy-2 shows that the file was there to read when the hook ran.
    EXPECT_THAT(spooled, HasSubstr("ZENDRO_UPLOAD_PATH=" + (work / "ftp-spool/CAM-9_")));
    EXPECT_THAT(spooled, HasSubstr("ZENDRO_UPLOAD_MODE=0\n"));
    EXPECT_EQ(ReadFile(shared + "/copy-2"), "small");
    EXPECT_EQ(host->Stop(), 0);
}

TEST_F(ZendroHostTest, MetricsAreReadByAPrometheusParser)
{
    const uint16_t metricsPort = FreeLoopbackPort();
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(metricsPort);
    Start({"--user", "dev:pw:" + (work / "home"), "--metrics", "127.0.0.1:" + std::to_string(metricsPort)});
    WriteFile(local / "k.bin", Pattern(1000));
    // The expected counts come from these three curl runs: three sessions, one failed and two good
    // logins, one upload and one download of 1000 bytes each.
    EXPECT_THAT(Curl({Url("dev", "wrong")}).output, HasSubstr("530"));
    ASSERT_EQ(Curl({"-T", local / "k.bin", Url("dev", "pw", "k.bin")}).exitCode, 0);
    ASSERT_EQ(Curl({"-o", local / "back.bin", Url("dev", "pw", "k.bin")}).exitCode, 0);

    auto scrape = [&] {
        return RunProcess({"/usr/bin/python3", ZENDRO_TOOLS_TEST_DIR "/metrics_client.py", endpoint + "/metrics"});
    };
    testsupport::ProcessResult metrics;
    // The numbers may lag behind the client, so the page is read again until the upload has been
    // counted. `metrics` keeps the last page for the checks that follow.
    ASSERT_TRUE(WaitUntil(
        [&] {
            metrics = scrape();
            return metrics.output.find("zendro_upload_duration_seconds_count{} 1\n") != std::string::npos;
        },
        std::chrono::milliseconds(10000)))
        << metrics.output;
    ASSERT_EQ(metrics.exitCode, 0) << metrics.output;
    for (const char* line : {
             "CONTENT-TYPE text/plain; version=0.0.4; charset=utf-8",
             "TYPE zendro_service_state gauge",
             "zendro_service_state{state=running} 1",
             "zendro_service_state{state=failed} 0",
             "TYPE zendro_sessions_accepted counter",
             "zendro_sessions_accepted_total{} 3",
             "zendro_sessions_active{} 0",
             "TYPE zendro_logins counter",
             "zendro_logins_total{result=ok} 2",
             "zendro_logins_total{result=failed} 1",
             "zendro_uploads_total{result=ok} 1",
             "zendro_downloads_total{result=ok} 1",
             "zendro_received_bytes_total{} 1000",
             "zendro_sent_bytes_total{} 1000",
             "TYPE zendro_upload_duration_seconds histogram",
             "zendro_upload_duration_seconds_bucket{le=+Inf} 1",
             "zendro_upload_hook_runs_total{outcome=ok} 0",
         }) {
        // With the line end added, an expected 1 does not match 10 or 1000.
        EXPECT_THAT(metrics.output, HasSubstr(std::string(line) + "\n"));
    }
    EXPECT_THAT(Curl({"-i", endpoint + "/other"}).output, HasSubstr("HTTP/1.1 404 Not Found"));
    EXPECT_EQ(host->Stop(), 0);
}

// --listen keeps the control and passive ports on one address, which passive
// replies then announce; --password-file keeps the generated password out of
// the output and the same across starts.
TEST_F(ZendroHostTest, ListenAddressAndPasswordFile)
{
    const auto [first, last] = hosttest::PassiveRange();
    const std::string passwordFile = work / "device-password";
    const std::vector<std::string> options = {"--port", std::to_string(port), "--listen", "127.0.0.2",
                                              "--passive", std::to_string(first) + "-" + std::to_string(last),
                                              "--password-file", passwordFile, "--quiet"};
    host = std::make_unique<HostProcess>(work.Path(), options);
    ASSERT_TRUE(host->WaitForOutput("ready: ftp://device@127.0.0.2:" + std::to_string(port) + "/"))
        << host->Output();
    const std::string output = host->Output();
    EXPECT_THAT(output, HasSubstr("control port  " + std::to_string(port) + " on 127.0.0.2\n"));
    EXPECT_THAT(output, HasSubstr("announced address 127.0.0.2 (the listen address"));
    EXPECT_THAT(output, HasSubstr("password in " + passwordFile + " (generated now)"));
    EXPECT_THAT(output, Not(HasSubstr("password: ")));
    EXPECT_THAT(output, Not(HasSubstr("warning")));
    struct stat info{};
    ASSERT_EQ(::stat(passwordFile.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type: the owner may read and write,
    // and nobody else has access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string password = ReadFile(passwordFile);
    // 16 characters and a line end, which is then removed so that the password fits into a URL.
    ASSERT_EQ(password.size(), 17u);
    password.pop_back();

    WriteFile(local / "a.txt", "listened");
    const std::string there = "ftp://device:" + password + "@127.0.0.2:" + std::to_string(port) + "/";
    EXPECT_EQ(Curl({"-T", local / "a.txt", there + "a.txt"}).exitCode, 0);
    EXPECT_EQ(ReadFile(work / "ftp-root/a.txt"), "listened");
    // curl's exit status 7 means that it could not connect at all, which differs from a refused
    // login.
    EXPECT_EQ(Curl({Url("device", password)}).exitCode, 7);  // 127.0.0.1: refused
    EXPECT_EQ(host->Stop(), 0);

    std::filesystem::remove(work / "host-output.txt");  // the second run's output starts empty
    host = std::make_unique<HostProcess>(work.Path(), options);
    ASSERT_TRUE(host->WaitForOutput("ready: ")) << host->Output();
    // "(generated now)" is gone from between the file name and the home, so the second run took
    // the password it found. The login below, with the password from the first run, confirms it.
    EXPECT_THAT(host->Output(), HasSubstr("password in " + passwordFile + "  home:"));
    EXPECT_THAT(Curl({there}).output, HasSubstr("a.txt"));
    EXPECT_EQ(host->Stop(), 0);
}

}  // namespace

// Accounts from a --users file hold hashes from `zendro-host hash-password`
// (password on standard input); a --user account given beside them is
// hashed by the host, and the generated password is still shown once.
TEST_F(ZendroHostTest, UsersFileWithPasswordHashes)
{
    const std::string program = testsupport::CopyProgram(ZENDRO_HOST_PROGRAM, work.Path(), "zendro-host");
    // The shell's printf turns the escaped \n into the line end after the password; the space in
    // the password checks that the whole line is taken.
    const auto hashed = RunProcess({"/bin/sh", "-c", "printf 'S3cret pass\\n' | '" + program + "' hash-password"});
    ASSERT_EQ(hashed.exitCode, 0) << hashed.output;
    const std::string hash = hashed.output.substr(0, hashed.output.find('\n'));
    // $y$ marks a yescrypt hash in the crypt(3) format. Such a hash holds no colon, so it fits
    // into a colon-separated users file.
    ASSERT_THAT(hash, StartsWith("$y$"));
    EXPECT_NE(RunProcess({"/bin/sh", "-c", "'" + program + "' hash-password < /dev/null"}).exitCode, 0);

    // A comment and a blank line come first and must be skipped. Unlike --user, the second field
    // is the hash and not the password.
    WriteFile(work / "users", "# device accounts\n\ncam:" + hash + ":" + (work / "cam") + ":upload,list\n");
    Start({"--users", work / "users", "--user", "ops:plain-pw:" + (work / "ops")});
    WriteFile(local / "a.bin", Pattern(70000));
    EXPECT_EQ(Curl({"-T", local / "a.bin", Url("cam", "S3cret%20pass", "a.bin")}).exitCode, 0);
    EXPECT_TRUE(ReadFile(work / "cam/a.bin") == Pattern(70000));
    // Just the part before the space: a password cut short there, either when it was hashed or at
    // login, would let this in.
    EXPECT_NE(Curl({"-T", local / "a.bin", Url("cam", "S3cret", "b.bin")}).exitCode, 0);
    // Given with -u because a hash may contain slashes and dollar signs, which would not fit
    // unescaped into a URL; curl splits the value at the first colon.
    EXPECT_NE(Curl({"-u", "cam:" + hash, "-T", local / "a.bin", "ftp://127.0.0.1:" + std::to_string(port) + "/c.bin"})
                  .exitCode,
              0)
        << "the hash is no password";
    EXPECT_EQ(Curl({"-T", local / "a.bin", Url("ops", "plain-pw", "d.bin")}).exitCode, 0);
    EXPECT_TRUE(ReadFile(work / "ops/d.bin") == Pattern(70000));
    EXPECT_EQ(host->Stop(), 0);

    WriteFile(work / "bad-users", "cam:not-a-hash:" + (work / "cam") + "\n");
    HostProcess bad(work.Path(), {"--users", work / "bad-users"});
    // Status 2, as for bad options and configuration files in the command-line test, and the
    // message again names the line.
    EXPECT_EQ(bad.WaitForExit(), 2);
    EXPECT_THAT(bad.Output(), HasSubstr("line 1: expected NAME:HASH:HOME[:RIGHTS]"));
}
