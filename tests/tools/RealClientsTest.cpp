// Real FTP clients from Debian's packages against zendro-host on 127.0.0.1:
// curl, wget, Python ftplib, lftp, tnftp, rclone, ncftp, inetutils ftp,
// Perl Net::FTP, aria2c and wput. Each client goes through the cases it can
// do: log in and list, upload a small and a 20 MiB file, download 20 MiB,
// make a folder, upload into it, list it, upload by a relative name, delete,
// resume a download and then download the same file again in full, and its
// own listing commands with options. Every result is checked on disk, byte
// for byte, never by an exit code alone; every client run is bounded in time
// by timeout(1). Each test prints its row of the client x case table.
//
// ZENDRO_REAL_CLIENTS_LIBRARY=<libzendro.so> runs the set against another
// build of the library (an older one, to see the faults it had).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include <sys/stat.h>

#include "support/Library.h"
#include "support/TestSupport.h"
#include "tools/HostProcess.h"

namespace
{
using hosttest::HostProcess;
using testsupport::Contains;
using testsupport::FreeLoopbackPort;
using testsupport::ReadFile;
using testsupport::SeededBytes;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Expected texts further down spell this size out as 20971520 (curl's Content-Length, the SIZE and
// MLSD lines of the ftplib and Perl scripts), so a change here must be made there too.
constexpr size_t kBigSize = 20 * 1024 * 1024;
// Where the partial files end. 7000000 is no multiple of 1024, so a resumed transfer has to start
// in the middle of a block, with 13971520 bytes still to come.
constexpr size_t kPartialSize = 7 * 1000 * 1000;
// Bounds a whole Shell script, not each command in it. curl's own --max-time 50 is lower, so a
// single stuck transfer ends with curl's message before timeout(1) steps in.
constexpr int kClientSeconds = 60;

// A small file that an ASCII-mode transfer would alter: CR LF, lone LF,
// lone CR and NUL bytes.
std::string SmallFile()
{
    using namespace std::string_literals;
    // The s suffix makes the literal a std::string of its full length. As a plain char pointer it
    // would end at the NUL after "four" and lose the rest of the line.
    return "line one\r\nline two\nthree\rfour\0five\r\n"s + SeededBytes(950, 7);
}

// Top-level names below `folder`, sorted.
std::set<std::string> Entries(const std::string& folder)
{
    std::set<std::string> names;
    std::error_code error;
    // With the error_code form a folder that cannot be opened gives an empty set instead of an
    // exception, and the comparison in the calling test then fails. Names that begin with a dot
    // are included.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Last write time in whole seconds since 1970 UTC; -1 when there is no such
// path.
int64_t WriteSeconds(const std::string& path)
{
    struct stat status {};
    // Fractions of a second are dropped, because the times compared with this are set by touch in
    // whole seconds.
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_mtim.tv_sec) : -1;
}

// Times far from now, so that a copy that took the transfer's time shows.
constexpr int64_t kTreeTimeA = 1614834367;  // 2021-03-04 05:06:07 UTC
// Goes to the file in the subfolder. It differs from the first time, so one time given to both
// files shows as well.
constexpr int64_t kTreeTimeB = 1262304000;  // 2010-01-01 00:00:00 UTC

// gtest builds a new fixture object for each test, so every test has its own folders, port, host
// process, results and log. Only the three large contents are shared, through static pointers.
// SetUp fills the folders and starts the host, a test runs client scripts through Shell and
// records what it finds with Case, and TearDown prints the row and stops the host.
class RealClientsTest : public testing::Test
{
protected:
    // Runs once per test suite. ClassicFtpClientTest is a suite of its own and inherits this, so
    // the contents are made again for it after the first suite has deleted them. gtest runs one
    // suite after the other, so the two never hold the pointers at the same time.
    static void SetUpTestSuite()
    {
        small = new std::string(SmallFile());
        // big is for uploads and served for downloads. They have different seeds, so that one file
        // arriving in place of the other does not pass as equal.
        big = new std::string(SeededBytes(kBigSize, 1));
        served = new std::string(SeededBytes(kBigSize, 2));
    }
    static void TearDownTestSuite()
    {
        delete small;
        delete big;
        delete served;
    }

    // The order matters: the files come first, then the snapshot of names, then the host, so that
    // a name added by the host or a client counts as new.
    void SetUp() override
    {
        fs::create_directories(home / "dir-a");
        WriteFile(home / "served.bin", *served);
        WriteFile(home / "dir-a/inside.txt", "inside\n");
        WriteFile(home / "in-small-1.bin", "1");
        WriteFile(home / "in-small-2.bin", "22");
        WriteFile(local / "small.bin", *small);
        WriteFile(local / "big.bin", *big);
        // A true beginning of served.bin. The resumed file equals the original only if the server
        // continues at byte 7000000 exactly.
        WriteFile(local / "part.bin", served->substr(0, kPartialSize));
        // Holds dir-a, in-small-1.bin, in-small-2.bin and served.bin. OnlyExpectedEntries adds to
        // these the names a test expects.
        initial = Entries(home.Path());

        // 40 ports by default: a first port of 20000 would give the option "20000-20039". The
        // first port is reserved once per program, so each test here uses the same range.
        const auto [first, last] = hosttest::PassiveRange();
        std::vector<std::string> options = {"--port", std::to_string(port), "--bind", "127.0.0.1", "--passive",
                                            std::to_string(first) + "-" + std::to_string(last), "--quiet",
                                            "--user", "dev:pw:" + home.Path()};
        // IPv6 on: IPv4 clients see no difference, curl also goes to [::1].
        // Another library (one to compare with) may predate it.
        const char* other = std::getenv("ZENDRO_REAL_CLIENTS_LIBRARY");
        // Must be settled before the options are complete. The curl test reads it again to decide
        // whether to run its IPv6 cases.
        ipv6 = other == nullptr && testsupport::HasIPv6Loopback();
        if (ipv6) {
            options.push_back("--ipv6");
        }
        // HostProcess already puts a --library option first, so the host gets two and this one
        // comes later. The comparison run depends on the later one being used.
        if (other != nullptr) {
            options.insert(options.end(), {"--library", other});
        }
        // The host runs in `work`, apart from the served `home`, so its program copy and output
        // file do not appear as junk in OnlyExpectedEntries.
        host = std::make_unique<HostProcess>(work.Path(), options);
        // A fatal failure here skips the test body, but gtest still calls TearDown. That is why
        // the host object is created before anything is asserted.
        ASSERT_TRUE(host->WaitForOutput("ready: ")) << host->Output();
    }

    // Also runs after a fatal failure, with the cases recorded up to then. A row looks like "[
    // clients ] curl: list=pass epsv-no-fallback=pass". The client name is empty if a test stopped
    // at its Installed check before setting it.
    void TearDown() override
    {
        std::string row = "[ clients ] " + client + ":";
        for (const auto& [name, passed] : results) {
            row += " " + name + (passed ? "=pass" : "=FAIL");
        }
        std::cout << row << "\n";
        // Prints every script with its output even when all cases passed. Without the variable the
        // log shows only in the message of a failed case.
        if (std::getenv("ZENDRO_REAL_CLIENTS_LOG") != nullptr) {
            std::cout << log;
        }
        // SIGTERM must lead to an orderly exit with code 0. A host that died earlier is found here
        // too: a segmentation fault gives 128 + 11 = 139, and a host still running after the limit
        // gives -1, which leaves the kill to the destructor.
        EXPECT_EQ(host->Stop(), 0);
    }

    // Runs a shell script in the local folder, bounded in time.
    testsupport::ProcessResult Shell(const std::string& script, int seconds = kClientSeconds)
    {
        const auto started = std::chrono::steady_clock::now();
        // timeout sends SIGTERM after `seconds` and SIGKILL 5 seconds later if that did not help.
        // Each call is a new shell that starts in the local folder, so a cd inside one script has
        // no effect on the next. The path stands in single quotes and must not contain one.
        const auto result = testsupport::RunProcess({"/usr/bin/timeout", "-k", "5", std::to_string(seconds),
                                                     "/bin/sh", "-c", "cd '" + local.Path() + "' && " + script});
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              started);
        // Collects all scripts of the test in order, so a failure late in the test also shows the
        // earlier commands that led to it.
        log += "$ " + script + "\n" + result.output + "(exit " + std::to_string(result.exitCode) + ", " +
               std::to_string(ms.count()) + " ms)\n";
        return result;
    }

    // The client program is installed (.ci/run and the README list them).
    bool Installed(const std::string& program)
    {
        // The lookup is done by the shell, through the same PATH the later scripts use.
        return Shell("command -v " + program + " >/dev/null").exitCode == 0;
    }

    // Records one case of the table; a failure shows the client's output.
    void Case(const std::string& name, bool passed)
    {
        // Recorded before the expectation, and the expectation is not fatal, so one failed case
        // does not keep the later ones out of the row.
        results.emplace_back(name, passed);
        EXPECT_TRUE(passed) << client << " / " << name << "\n" << log;
    }

    bool SameBytes(const std::string& path, const std::string& expected)
    {
        // With the error_code overloads a missing path or a folder gives false rather than an
        // exception. The sizes are compared first, so a file of the wrong length is not read at
        // all.
        std::error_code error;
        return fs::is_regular_file(path, error) && fs::file_size(path, error) == expected.size() &&
               ReadFile(path) == expected;
    }

    // The whole file the client downloaded, and the partial one it resumed.
    void CheckDownloads(const std::string& downloaded, const std::string& resumed, const std::string& again)
    {
        // An empty name means the client cannot do that case. It then has no entry in the row,
        // instead of a false pass: rclone gives only the first name, ncftp the first two.
        if (!downloaded.empty()) {
            Case("download-20MB", SameBytes(local / downloaded, *served));
        }
        if (!resumed.empty()) {
            Case("resume-download", SameBytes(local / resumed, *served));
        }
        // Shows a restart offset that outlives the transfer it was meant for. If 7000000 were
        // still in force, this file would have 13971520 bytes instead of 20971520.
        if (!again.empty()) {
            Case("download-again", SameBytes(local / again, *served));
        }
    }

    // The uploads every uploading client makes, under these names.
    void CheckUploads()
    {
        // Call this after the client has uploaded both files and made newdir. The small file is
        // the one that shows a wrong transfer mode, since a line end conversion changes its bytes.
        Case("upload-small", SameBytes(home / "up-small.bin", *small));
        Case("upload-20MB", SameBytes(home / "up-big.bin", *big));
        Case("mkdir", fs::is_directory(home / "newdir"));
    }

    // Nothing below the home folder but what the client was asked to make.
    bool OnlyExpectedEntries(const std::set<std::string>& added)
    {
        // The sets must be equal, so a name in `added` that was never made fails just as an extra
        // one does. A server that took the option in "LIST -la" for a file name to create would be
        // caught here. Only the top level and dir-a are compared, not the contents of newdir.
        std::set<std::string> expected = initial;
        expected.insert(added.begin(), added.end());
        return Entries(home.Path()) == expected && Entries(home / "dir-a") == std::set<std::string>{"inside.txt"};
    }

    // A local folder of two files with the times above, one in a subfolder.
    void MakeTimedTree(const std::string& name)
    {
        fs::create_directories(local / (name + "/sub"));
        WriteFile(local / (name + "/a.bin"), *small);
        WriteFile(local / (name + "/sub/b.bin"), "b");
        // The times are set last, because writing a file changes its time. "@" gives seconds since
        // 1970, so the time zone of the machine plays no part. `name` goes into the script
        // unquoted and must be a plain word.
        Shell("touch -d @" + std::to_string(kTreeTimeA) + " " + name + "/a.bin && touch -d @" +
              std::to_string(kTreeTimeB) + " " + name + "/sub/b.bin");
    }

    // The two files of MakeTimedTree below `folder`, bytes and times kept.
    bool SameTimedTree(const std::string& folder)
    {
        // `folder` is a full path, in the home folder after an upload or in the local one after a
        // download, so one check serves both directions.
        return SameBytes(folder + "/a.bin", *small) && SameBytes(folder + "/sub/b.bin", "b") &&
               WriteSeconds(folder + "/a.bin") == kTreeTimeA && WriteSeconds(folder + "/sub/b.bin") == kTreeTimeB;
    }

    std::string Url(const std::string& path = "") const
    {
        // The path counts from the login folder, and an empty one names that folder itself, which
        // clients then list. Callers put the result in single quotes for the shell.
        return "ftp://dev:pw@127.0.0.1:" + std::to_string(port) + "/" + path;
    }

    static std::string* small;
    static std::string* big;
    static std::string* served;

    std::string client;
    bool ipv6 = false;  // the host also listens on [::1]
    // A vector and not a map, so the row shows the cases in the order they ran.
    std::vector<std::pair<std::string, bool>> results;
    std::string log;
    TempDir work;
    TempDir home;
    TempDir local;
    std::set<std::string> initial;
    // Chosen when the fixture is built, so Url and the client options can use it before and after
    // the host starts.
    uint16_t port = FreeLoopbackPort();
    // Declared last and so destroyed first: the child process is killed and reaped before the
    // folders it works in are destroyed.
    std::unique_ptr<HostProcess> host;
};

std::string* RealClientsTest::small = nullptr;
std::string* RealClientsTest::big = nullptr;
std::string* RealClientsTest::served = nullptr;

TEST_F(RealClientsTest, Curl)
{
    ASSERT_TRUE(Installed("curl")) << "curl is not installed";
    client = "curl";
    const std::string curl = "curl -sS --max-time 50 ";
    const auto list = Shell(curl + "-v '" + Url() + "'");
    // The blank before the name and the line end after it make this match a whole name at the end
    // of a listing line. The mode text comes from the folder dir-a.
    Case("list", Contains(list.output, " served.bin\n") && Contains(list.output, "drwx------"));
    // curl asks for EPSV first; it must be served without a fall-back to PASV.
    Case("epsv-no-fallback", Contains(list.output, "< 229 Entering Extended Passive Mode (|||") &&
                                 !Contains(list.output, "PASV") && !Contains(list.output, "disabling EPSV"));
    // curl pairs the first -T with the first URL and the second with the second, so one run makes
    // both uploads.
    Shell(curl + "-T small.bin '" + Url("up-small.bin") + "' -T big.bin '" + Url("up-big.bin") + "'");
    Shell(curl + "-o down.bin '" + Url("served.bin") + "'");
    // A -Q command is sent before the transfer, here a listing that is thrown away. The folder
    // must exist before the next upload, because curl does not make missing folders unless told
    // to.
    Shell(curl + "-Q 'MKD newdir' '" + Url() + "' -o /dev/null");
    CheckUploads();
    Shell(curl + "-T small.bin '" + Url("newdir/in-folder.bin") + "'");
    Case("upload-into-folder", SameBytes(home / "newdir/in-folder.bin", *small));
    // The slash at the end makes curl list the folder instead of asking for a file of that name.
    Case("list-folder", Contains(Shell(curl + "'" + Url("newdir/") + "'").output, " in-folder.bin\n"));
    // Without a CWD: the STOR names the folder relative to the login folder.
    Shell(curl + "--ftp-method nocwd -T small.bin '" + Url("newdir/rel.bin") + "'");
    // The second half catches a server that drops the folder part of the name and stores the file
    // in the login folder.
    Case("relative-upload", SameBytes(home / "newdir/rel.bin", *small) && !fs::exists(home / "rel.bin"));
    Shell(curl + "-Q 'DELE newdir/in-folder.bin' -o /dev/null '" + Url() + "'");
    // rel.bin must still be there, which shows that the command removed the named file and not the
    // folder's contents.
    Case("delete", !fs::exists(home / "newdir/in-folder.bin") && fs::exists(home / "newdir/rel.bin"));
    // One session: REST for the resumed download, none for the next one.
    Shell(curl + "-C - -o part.bin '" + Url("served.bin") + "' --next -sS --max-time 50 -o again.bin '" +
          Url("served.bin") + "'");
    // "-C -" takes the offset from the length of part.bin. After --next curl starts with fresh
    // options, which is why -sS and --max-time are given twice.
    CheckDownloads("down.bin", "part.bin", "again.bin");

    const auto names = Shell(curl + "-l '" + Url() + "'");
    const auto longList = Shell(curl + "-X 'LIST -la' '" + Url() + "'");
    const auto oneColumn = Shell(curl + "-X 'NLST -1' '" + Url("dir-a/") + "'");
    const auto head = Shell(curl + "-I '" + Url("served.bin") + "'");
    // A line break is put in front of the output so that served.bin is matched as a whole line
    // even if it comes first. "rwx" would mean that a long listing was sent instead of names.
    Case("nlst-bare-names", Contains("\n" + names.output, "\nserved.bin\n") && Contains(names.output, "newdir\n") &&
                                !Contains(names.output, "rwx"));
    Case("list-la", Contains(longList.output, " served.bin\n"));
    // curl changes into dir-a first, so the exact answer is the bare name, without a folder in
    // front or further lines.
    Case("nlst-1-folder", oneColumn.output == "inside.txt\n");
    Case("size-content-length", Contains(head.output, "Content-Length: 20971520\r\n"));
    // Rename and remove a folder through quoted commands.
    Shell(curl + "-Q 'MKD gone' -Q 'RNFR newdir/rel.bin' -Q 'RNTO newdir/moved.bin' -Q 'RMD gone' -o /dev/null '" +
          Url() + "'");
    // RNTO has to follow RNFR directly, so those two -Q options must stay next to each other.
    Case("rename", SameBytes(home / "newdir/moved.bin", *small) && !fs::exists(home / "newdir/rel.bin"));
    Case("rmd", !fs::exists(home / "gone"));
    std::set<std::string> made = {"up-small.bin", "up-big.bin", "newdir"};
    if (ipv6) {
        // The same port over IPv6: EPSV serves it, as over IPv4.
        const std::string url6 = "ftp://dev:pw@[::1]:" + std::to_string(port) + "/";
        // -g turns off curl's URL patterns, which would otherwise read the brackets of [::1] as a
        // range. It is needed again after --next below.
        const auto list6 = Shell(curl + "-g -v '" + url6 + "'");
        Case("ipv6-list-epsv", Contains(list6.output, " served.bin\n") &&
                                   Contains(list6.output, "< 229 Entering Extended Passive Mode (|||") &&
                                   !Contains(list6.output, "PASV") && !Contains(list6.output, "disabling EPSV"));
        Shell(curl + "-g -T small.bin '" + url6 + "up6.bin' --next -sS --max-time 50 -g -o down6.bin '" + url6 +
              "served.bin'");
        Case("ipv6-upload", SameBytes(home / "up6.bin", *small));
        Case("ipv6-download", SameBytes(local / "down6.bin", *served));
        // This name exists only when the IPv6 cases ran, so it cannot be in the fixed set.
        made.insert("up6.bin");
    }
    Case("no-junk", OnlyExpectedEntries(made));
}

TEST_F(RealClientsTest, Wget)
{
    ASSERT_TRUE(Installed("wget")) << "wget is not installed";
    client = "wget";
    const std::string wget = "wget -q --tries=1 --timeout=20 ";
    Shell("mkdir listing && cd listing && " + wget + "--no-remove-listing '" + Url() + "'");
    // wget keeps the listing as it was received, so the lines still end in CR LF here.
    Case("list", Contains(ReadFile(local / "listing/.listing"), " served.bin\r\n"));
    Shell(wget + "-O down.bin '" + Url("served.bin") + "'");
    // One session: the resumed file, then another file from the start.
    fs::create_directories(home / "copy");
    WriteFile(home / "copy/served.bin", *served);
    Shell("mkdir resumed && cp part.bin resumed/served.bin && " + wget + "-c -nH -x -P resumed '" +
          Url("served.bin") + "' '" + Url("copy/served.bin") + "'");
    // The second file comes from another folder and has no local beginning, so it must start at
    // byte 0. -nH, -x and -P together place it at resumed/copy/served.bin.
    CheckDownloads("down.bin", "resumed/served.bin", "resumed/copy/served.bin");
    // Recursive: LIST -a in every folder, which must list and not create.
    Shell("mkdir mirror && cd mirror && " + wget + "-r -nH '" + Url("dir-a/") + "'");
    Case("recursive-list-a", SameBytes(local / "mirror/dir-a/inside.txt", "inside\n"));
    // wget uploads nothing, so the one new name is the folder this test made itself.
    Case("no-junk", OnlyExpectedEntries({"copy"}) && Entries(home / "copy") == std::set<std::string>{"served.bin"});
}

TEST_F(RealClientsTest, PythonFtplib)
{
    ASSERT_TRUE(Installed("python3")) << "python3 is not installed";
    client = "ftplib";
    // The script gets the port and the local folder and prints lines of the form "name: result".
    // The cases below search for those lines and check the files on disk where there are any.
    const auto run = Shell("python3 '" ZENDRO_TOOLS_TEST_DIR "/clients/ftplib_cases.py' " +
                           std::to_string(port) + " '" + local.Path() + "'");
    const std::string& out = run.output;
    Case("list", Contains(out, "list: ['dir-a', 'in-small-1.bin', 'in-small-2.bin', 'served.bin']\n"));
    CheckUploads();
    Case("mkdir-reply", Contains(out, "mkdir: /newdir\n"));
    // Uses kept.bin because in-folder.bin is deleted later in the same run, before these checks
    // are made.
    Case("upload-into-folder", SameBytes(home / "newdir/kept.bin", *small));
    Case("list-folder", Contains(out, "list-folder: ['in-folder.bin', 'kept.bin']\n"));
    Case("relative-upload", SameBytes(home / "newdir/rel.bin", *small) && !fs::exists(home / "rel.bin"));
    Case("delete", !fs::exists(home / "newdir/in-folder.bin"));
    CheckDownloads("down.bin", "part.bin", "again.bin");
    Case("mlsd", Contains(out, "'served.bin:file:20971520'") && Contains(out, "'dir-a:dir:-'") &&
                     Contains(out, "'newdir:dir:-'"));
    Case("mlsd-facts", Contains(out, "mlsd-facts: [('inside.txt', ['size', 'type'])]\n"));
    Case("dir-after-mlsd", Contains(out, "dir-after-mlsd: 8\n"));
    Case("rename", Contains(out, "rename: 250 ") && SameBytes(home / "renamed.bin", *small) &&
                       !fs::exists(home / "to-rename.bin") && Contains(out, "rename-missing: FAILED error_perm 550"));
    // A folder that still has files must be refused with 550 and still be there afterwards, while
    // the empty one goes.
    Case("rmd", Contains(out, "rmd: 250 ") && !fs::exists(home / "gone") &&
                    Contains(out, "rmd-not-empty: FAILED error_perm 550") && fs::is_directory(home / "newdir"));
    Case("dir-la", Contains(out, "dir-la: 8\n"));
    Case("nlst-pattern", Contains(out, "nlst-pattern: ['in-small-1.bin', 'in-small-2.bin']\n"));
    Case("size", Contains(out, "size: 20971520\n") && Contains(out, "size-missing: FAILED error_perm 550"));
    Case("session-folder", Contains(out, "pwd: /\n"));
    Case("quit", Contains(out, "quit: 221 GoodBye!\n"));
    Case("no-junk", OnlyExpectedEntries({"up-small.bin", "up-big.bin", "newdir", "renamed.bin"}));
}

TEST_F(RealClientsTest, Lftp)
{
    ASSERT_TRUE(Installed("lftp")) << "lftp is not installed";
    client = "lftp";
    // With EPSV turned off lftp opens its data connections with PASV, which the curl test expects
    // not to see.
    const std::string open = "set ftp:passive-mode on; set ftp:prefer-epsv no; set ftp:ssl-allow no; "
                             "set net:max-retries 1; set net:timeout 10; set net:reconnect-interval-base 1; "
                             "set xfer:clobber on; open -u dev,pw -p " + std::to_string(port) + " 127.0.0.1; ";
    // Each call is a new lftp process with a new login, so a cd in one call does not carry over to
    // the next. The commands stand in double quotes for the shell and must not contain any
    // themselves.
    auto lftp = [&](const std::string& commands) { return Shell("lftp -c \"" + open + commands + "\""); };
    Case("list", Contains(lftp("cls -1").output, "served.bin\n"));
    lftp("put small.bin -o up-small.bin; put big.bin -o up-big.bin; get served.bin -o down.bin; mkdir newdir; "
         "put small.bin -o newdir/in-folder.bin");
    CheckUploads();
    Case("upload-into-folder", SameBytes(home / "newdir/in-folder.bin", *small));
    Case("list-folder", Contains(lftp("cls -1 newdir").output, "newdir/in-folder.bin\n"));
    // After the cd a plain name must land in newdir, while a name with a leading slash must land
    // at the top of the home folder.
    lftp("cd newdir; put small.bin -o rel.bin; put small.bin -o /abs.bin");
    Case("relative-upload", SameBytes(home / "newdir/rel.bin", *small) && !fs::exists(home / "rel.bin"));
    Case("absolute-upload", SameBytes(home / "abs.bin", *small) && !fs::exists(home / "newdir/abs.bin"));
    lftp("rm newdir/in-folder.bin");
    Case("delete", !fs::exists(home / "newdir/in-folder.bin"));
    lftp("get -c served.bin -o part.bin; get served.bin -o again.bin");
    CheckDownloads("down.bin", "part.bin", "again.bin");
    const auto listings = lftp("ls -la; echo ==; nlist; echo ==; cls -l dir-a; echo ==; mget in-small*; pwd");
    Case("ls-la", Contains(listings.output, " served.bin\n"));
    // Accepts a name directly after the separator, or served.bin alone on its line. The long
    // listing before it cannot match, since it has a blank in front of the name.
    Case("nlist", Contains(listings.output, "==\nin-small") || Contains(listings.output, "\nserved.bin\n"));
    Case("cls-folder", Contains(listings.output, " dir-a/inside.txt\n"));
    Case("mget-pattern", SameBytes(local / "in-small-1.bin", "1") && SameBytes(local / "in-small-2.bin", "22"));
    // Mirror up and down: the times travel both ways (MFMT up, MLSD down).
    MakeTimedTree("tree");
    // The second mirror reads what the first one stored, so a time lost on the way up also fails
    // the check of the way down.
    const auto mirror = lftp("mirror -R tree up-tree; mirror up-tree down-tree");
    Case("mirror-up-times", SameTimedTree(home / "up-tree"));
    Case("mirror-down-times", SameTimedTree(local / "down-tree"));
    lftp("mv newdir/rel.bin newdir/moved.bin; mkdir gone; rmdir gone");
    Case("rename", SameBytes(home / "newdir/moved.bin", *small) && !fs::exists(home / "newdir/rel.bin"));
    Case("rmd", !fs::exists(home / "gone"));
    Case("no-junk", OnlyExpectedEntries({"up-small.bin", "up-big.bin", "newdir", "abs.bin", "up-tree"}));
}

// tnftp and inetutils ftp read the same commands from standard input.
class ClassicFtpClientTest : public RealClientsTest
{
protected:
    // Feeds one fixed script to the client in a single session and checks the results after it has
    // quit. The assertion leaves only this method, so a test should do nothing after calling it.
    void Run(const std::string& program)
    {
        client = program;
        ASSERT_TRUE(Installed(program)) << program << " is not installed";
        // The order of the commands is part of the test: the upload after the listings shows that
        // the session is still in the top folder, and "get" after "reget" must start from byte 0.
        // "prompt" turns off the questions of mget, which would otherwise take the next commands
        // as answers.
        WriteFile(local / "commands.txt",
                  "user dev pw\n"
                  "ls\n"
                  "put small.bin up-small.bin\n"  // no "binary": the SYST reply decides the mode
                  "put big.bin up-big.bin\n"
                  "get served.bin down.bin\n"
                  "mkdir newdir\n"
                  "put small.bin newdir/in-folder.bin\n"
                  "put small.bin newdir/kept.bin\n"
                  "ls newdir\n"
                  "cd newdir\n"
                  "put small.bin rel.bin\n"
                  "put small.bin /abs.bin\n"
                  "cd /\n"
                  "delete newdir/in-folder.bin\n"
                  "reget served.bin part.bin\n"
                  "get served.bin again.bin\n"
                  "ls -la\n"
                  "nlist\n"
                  "prompt\n"
                  "mget in-small*\n"
                  "put small.bin after-listing.bin\n"
                  "quit\n");
        // -n stops the automatic login, so the "user" line has to be the first command.
        const auto run = Shell(program + " -n -v 127.0.0.1 " + std::to_string(port) + " < commands.txt");
        const std::string& out = run.output;
        Case("list", Contains(out, " served.bin\n"));
        CheckUploads();
        Case("upload-into-folder", SameBytes(home / "newdir/kept.bin", *small));
        Case("list-folder", Contains(out, " in-folder.bin\n") && Contains(out, " kept.bin\n"));
        Case("relative-upload", SameBytes(home / "newdir/rel.bin", *small) && !fs::exists(home / "rel.bin"));
        Case("absolute-upload", SameBytes(home / "abs.bin", *small) && !fs::exists(home / "newdir/abs.bin"));
        Case("delete", !fs::exists(home / "newdir/in-folder.bin"));
        CheckDownloads("down.bin", "part.bin", "again.bin");
        Case("mget-pattern", SameBytes(local / "in-small-1.bin", "1") && SameBytes(local / "in-small-2.bin", "22"));
        // The listings with options left the session where it was.
        Case("session-folder", SameBytes(home / "after-listing.bin", *small));
        Case("no-junk", OnlyExpectedEntries({"up-small.bin", "up-big.bin", "newdir", "after-listing.bin", "abs.bin"}));
    }
};

TEST_F(ClassicFtpClientTest, Tnftp)
{
    Run("tnftp");
}

TEST_F(ClassicFtpClientTest, InetutilsFtp)
{
    Run("inetutils-ftp");
}

TEST_F(RealClientsTest, Rclone)
{
    ASSERT_TRUE(Installed("rclone")) << "rclone is not installed";
    client = "rclone";
    // Defines the remote "z" through the environment alone, and /dev/null keeps the developer's
    // own configuration out. The assignments hold for one command, so this text is repeated before
    // every rclone in a script. rclone wants the password in its obscured form, hence the inner
    // call.
    const std::string rclone = "RCLONE_CONFIG_Z_TYPE=ftp RCLONE_CONFIG_Z_HOST=127.0.0.1 RCLONE_CONFIG_Z_PORT=" +
                               std::to_string(port) +
                               " RCLONE_CONFIG_Z_USER=dev RCLONE_CONFIG_Z_PASS=$(rclone obscure pw) "
                               "rclone --config /dev/null --retries 1 --low-level-retries 1 --contimeout 10s "
                               "--timeout 20s ";
    Case("list", Contains(Shell(rclone + "lsf z:").output, "served.bin\n"));
    // Joined with semicolons, so a failed copy does not keep the other steps from running and each
    // case gets its own result.
    Shell(rclone + "copyto small.bin z:up-small.bin; " + rclone + "copyto big.bin z:up-big.bin; " + rclone +
          "copyto z:served.bin down.bin; " + rclone + "mkdir z:newdir");
    CheckUploads();
    // Into a folder, and into folders it has to make first (MKD must say 257).
    Shell(rclone + "copyto small.bin z:newdir/in-folder.bin; " + rclone + "copyto small.bin z:deep/er/rel.bin");
    Case("upload-into-folder", SameBytes(home / "newdir/in-folder.bin", *small));
    Case("upload-making-folders", SameBytes(home / "deep/er/rel.bin", *small) && !fs::exists(home / "rel.bin"));
    Case("list-folder", Shell(rclone + "lsf z:newdir").output == "in-folder.bin\n");
    Shell(rclone + "deletefile z:newdir/in-folder.bin");
    Case("delete", !fs::exists(home / "newdir/in-folder.bin"));
    CheckDownloads("down.bin", "", "");
    // LIST of folders by name, recursively.
    const auto tree = Shell(rclone + "lsf -R z:");
    Case("recursive-list", Contains(tree.output, "dir-a/inside.txt\n") && Contains(tree.output, "deep/er/rel.bin\n"));
    // Copies keep their times, and listings show them; nothing is "not
    // supported" on the way.
    MakeTimedTree("tree");
    // Messages are joined to the output because the last check looks in them for "not supported"
    // and "ERROR".
    const auto copy = Shell(rclone + "-v copy tree z:up-tree 2>&1; " + rclone + "lsjson -R z:up-tree 2>&1; " + rclone +
                            "-v copy z:up-tree down-tree 2>&1");
    Case("copy-up-times", SameTimedTree(home / "up-tree"));
    // These are kTreeTimeA and kTreeTimeB written as UTC dates, so they have to change together
    // with the constants.
    Case("lsjson-mod-times", Contains(copy.output, "\"Path\":\"a.bin\"") &&
                                 Contains(copy.output, "\"ModTime\":\"2021-03-04T05:06:07Z\"") &&
                                 Contains(copy.output, "\"ModTime\":\"2010-01-01T00:00:00Z\""));
    Case("copy-down-times", SameTimedTree(local / "down-tree"));
    Case("nothing-unsupported", !Contains(copy.output, "not supported") && !Contains(copy.output, "ERROR"));
    Shell(rclone + "copyto small.bin z:newdir/to-move.bin; " + rclone + "moveto z:newdir/to-move.bin z:newdir/moved.bin; " +
          rclone + "mkdir z:gone; " + rclone + "rmdir z:gone");
    Case("rename", SameBytes(home / "newdir/moved.bin", *small) && !fs::exists(home / "newdir/to-move.bin"));
    Case("rmd", !fs::exists(home / "gone"));
    Case("no-junk", OnlyExpectedEntries({"up-small.bin", "up-big.bin", "newdir", "deep", "up-tree"}));
}

TEST_F(RealClientsTest, Ncftp)
{
    ASSERT_TRUE(Installed("ncftpput")) << "ncftpput is not installed";
    client = "ncftp";
    const std::string login = "-P " + std::to_string(port) + " -u dev -p pw -t 20 ";
    Case("list", Contains(Shell("ncftpls " + login + "-1 ftp://127.0.0.1/").output, "served.bin\n"));
    // ncftpput stores files under their local names, so copies with the wanted names are made
    // first. For the same reason the download below is renamed to down.bin afterwards.
    Shell("cp small.bin up-small.bin && cp big.bin up-big.bin && ncftpput " + login +
          "127.0.0.1 / up-small.bin up-big.bin");
    Shell("ncftpget " + login + "127.0.0.1 . /served.bin && mv served.bin down.bin");
    // -m makes the remote folder, and this is what the mkdir case of CheckUploads finds, so that
    // check has to come after this line.
    Shell("mkdir out && cp small.bin out/in-folder.bin && ncftpput " + login + "-m 127.0.0.1 /newdir out/in-folder.bin");
    CheckUploads();
    Case("upload-into-folder", SameBytes(home / "newdir/in-folder.bin", *small));
    Case("list-folder", Shell("ncftpls " + login + "-1 ftp://127.0.0.1/newdir/").output == "in-folder.bin\n");
    // Resumes by itself when the local file is shorter.
    Shell("mkdir resumed && cp part.bin resumed/served.bin && ncftpget " + login + "127.0.0.1 resumed /served.bin");
    CheckDownloads("down.bin", "resumed/served.bin", "");
    const auto longList = Shell("ncftpls " + login + "-l ftp://127.0.0.1/dir-a/");
    Case("ls-l-folder", Contains(longList.output, " inside.txt\n"));
    Case("no-junk", OnlyExpectedEntries({"up-small.bin", "up-big.bin", "newdir"}));
}

TEST_F(RealClientsTest, PerlNetFtp)
{
    ASSERT_TRUE(Installed("perl")) << "perl is not installed";
    client = "perl-net-ftp";
    // Works like the ftplib test: the script prints named results, and the files it moved are
    // checked on disk.
    const auto run = Shell("perl '" ZENDRO_TOOLS_TEST_DIR "/clients/netftp_cases.pl' " + std::to_string(port) +
                           " '" + local.Path() + "'");
    const std::string& out = run.output;
    Case("list", Contains(out, "list: dir-a,in-small-1.bin,in-small-2.bin,served.bin\n"));
    CheckUploads();
    Case("upload-into-folder", SameBytes(home / "newdir/kept.bin", *small));
    Case("list-folder", Contains(out, "list-folder: in-folder.bin,kept.bin\n"));
    Case("relative-upload", SameBytes(home / "newdir/rel.bin", *small) && !fs::exists(home / "rel.bin"));
    Case("delete", !fs::exists(home / "newdir/in-folder.bin"));
    CheckDownloads("down.bin", "part.bin", "again.bin");
    Case("feature-size", Contains(out, "feature-size: yes\n"));
    Case("size", Contains(out, "size: 20971520\n") && Contains(out, "size-missing: undef\n"));
    Case("dir-la", Contains(out, "dir-la: 7\n"));
    Case("ls-pattern", Contains(out, "ls-pattern: in-small-1.bin,in-small-2.bin\n"));
    Case("session-folder", Contains(out, "pwd: /\n"));
    Case("no-junk", OnlyExpectedEntries({"up-small.bin", "up-big.bin", "newdir"}));
}

TEST_F(RealClientsTest, Aria2c)
{
    ASSERT_TRUE(Installed("aria2c")) << "aria2c is not installed";
    client = "aria2c";
    const std::string aria = "aria2c -q --ftp-pasv=true --max-tries=1 --timeout=20 --allow-overwrite=true -d . ";
    Shell(aria + "-o down.bin '" + Url("served.bin") + "'");
    // part.bin was written by SetUp and not by aria2c, so -c must go by the length of the file
    // alone.
    Shell(aria + "-c -o part.bin '" + Url("served.bin") + "'");
    Shell(aria + "-o again.bin '" + Url("served.bin") + "'");
    CheckDownloads("down.bin", "part.bin", "again.bin");
    // This client only downloads, so the home folder must hold exactly the names it started with.
    Case("no-junk", OnlyExpectedEntries({}));
}

TEST_F(RealClientsTest, Wput)
{
    ASSERT_TRUE(Installed("wput")) << "wput is not installed";
    client = "wput";
    const std::string wput = "wput -q --tries=1 --timeout=20 ";
    // New files: SIZE answers 550, so they are sent.
    Shell("mkdir up && cp small.bin up/up-small.bin && cp big.bin up/up-big.bin && cd up && " + wput +
          "up-small.bin up-big.bin '" + Url() + "'");
    // CheckUploads does not fit here, since newdir does not exist yet and its mkdir case would
    // fail.
    Case("upload-small", SameBytes(home / "up-small.bin", *small));
    Case("upload-20MB", SameBytes(home / "up-big.bin", *big));
    // The cd keeps the local folder name out of the upload. Nothing has made newdir before, so
    // wput has to create it.
    Shell("mkdir folder && cp small.bin folder/in-folder.bin && cd folder && " + wput + "in-folder.bin '" +
          Url("newdir/") + "'");
    Case("upload-into-folder", SameBytes(home / "newdir/in-folder.bin", *small));
    // An upload that stopped part way is resumed with REST and STOR.
    WriteFile(home / "resume.bin", big->substr(0, kPartialSize));
    // The local file is complete and the server holds its first 7000000 bytes. The result equals
    // the original only if the rest is stored from that offset on.
    Shell("mkdir again && cp big.bin again/resume.bin && cd again && " + wput + "resume.bin '" + Url() + "'");
    Case("resume-upload", SameBytes(home / "resume.bin", *big));
    // A file of the same size is skipped, and so left as it is.
    WriteFile(home / "up-small.bin", std::string(small->size(), 'x'));
    Shell("cd up && " + wput + "up-small.bin '" + Url() + "'");
    // The server's copy was replaced by x characters of the same length. Had wput sent the file
    // again, the original bytes would be back.
    Case("skip-same-size", SameBytes(home / "up-small.bin", std::string(small->size(), 'x')));
    Case("no-junk", OnlyExpectedEntries({"up-small.bin", "up-big.bin", "newdir", "resume.bin"}));
}

}  // namespace
