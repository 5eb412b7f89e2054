/*
 * Checks the file log through what it leaves on disk and echoes to standard output, plus the line
 * format of ConsoleTrace. Tests built on the fixture open a log inside a temporary directory,
 * write to it, then read the files back as bytes and compare lines. Limits and files already in
 * the directory must be set up before the log is opened, because opening applies them. A
 * successful open writes a banner, so expected line counts are one higher than the number of
 * messages. Output that would clutter the test run is redirected while messages are written.
 */
#include "log/FileLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

using testsupport::FilesBelow;
using testsupport::PathOf;
using testsupport::ReadFile;
using testsupport::TempDir;
using QuietStdout = testsupport::StdoutRedirect;

namespace
{
// Shape of one log line without its CR LF: a stamp with milliseconds, a thread number of at least
// five digits, then the message. The message part refuses a carriage return but accepts a line
// feed, since a message may end with its own.
const std::regex kLinePattern(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \d{3}\]\[\d{5,}\] [^\r]*\n?)");

// Splits at CR LF only, so a lone line feed stays inside its line. Empty content gives no lines
// and passes the check.
std::vector<std::string> SplitLines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    size_t end = 0;
    while ((end = content.find("\r\n", start)) != std::string::npos) {
        lines.push_back(content.substr(start, end - start));
        start = end + 2;
    }
    // EXPECT is used because ASSERT returns without a value, which this function's return type
    // does not allow.
    EXPECT_EQ(start, content.size()) << "text after the last CR LF";
    return lines;
}

class FileLogTest : public ::testing::Test
{
protected:
    void OpenLog() { log.Open(Utf8ToWide(dir.Path()), L"zendro.txt"); }
    std::string LogPath() { return WideToUtf8(log.CurrentFilePath()); }
    // Reads the current file only; after a rotation, lines in earlier files are not included.
    std::vector<std::string> Lines() { return SplitLines(ReadFile(LogPath())); }
    // "writer T line I " and `padding` letters, from `threads` threads at once.
    void WriteFromThreads(int threads, int linesEach, size_t padding)
    {
        // Declared ahead of the threads so that the redirect outlasts every write made by them.
        QuietStdout quiet;
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            // The thread index is captured by value because the loop changes it while earlier
            // threads are already running.
            writers.emplace_back([this, t, linesEach, padding] {
                for (int i = 0; i < linesEach; ++i) {
                    // Each writer pads with its own letter, writer 2 with 'c' for example.
                    log.Write("writer %d line %d %s", t, i, std::string(padding, static_cast<char>('a' + t)).c_str());
                }
            });
        }
        // Every thread must be joined before the vector goes away: destroying a joinable
        // std::thread ends the program.
        for (auto& writer : writers) {
            writer.join();
        }
    }

    // Members are destroyed in reverse order, so the log goes before the directory that holds its
    // files.
    TempDir dir;
    xFileLog log;
};
}  // namespace

TEST_F(FileLogTest, WritesNothingBeforeOpen)
{
    testing::internal::CaptureStdout();
    log.Write("dropped %d", 1);
    log.WriteW(L"dropped");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(log.IsOpen());
    EXPECT_TRUE(FilesBelow(dir.Path()).empty());
}

TEST_F(FileLogTest, FileIsNamedAfterApplicationAndTimeAndStartsWithBanner)
{
    OpenLog();
    ASSERT_TRUE(log.IsOpen());
    // The folder is named after the executable without its extension.
    const std::string application = WideToUtf8(ChangeFileExt(GetFileName(Utf8ToWide(ExecutablePath())), L""));
    const std::regex namePattern(dir.Path() + "/" + application +
                                 R"(/zendro_\d{4}-\d{2}-\d{2}_\d{2}_\d{2}_\d{2}\.txt)");
    EXPECT_TRUE(std::regex_match(LogPath(), namePattern)) << LogPath();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], kLinePattern));
    // The banner repeats the file name exactly as given to Open, while the name on disk has the
    // time put in before the extension.
    EXPECT_NE(lines[0].find("] ---------------Application [zendro.txt] Begins [Level=1][0]----------------"),
              std::string::npos);
}

TEST_F(FileLogTest, LinesKeepTheCallersTextAndEndWithCrLf)
{
    OpenLog();
    // Captured in a file read back byte for byte (no text-mode translation).
    const std::string echoPath = dir / "echo.txt";
    {
        // The inner block ends the redirect before the echo file is read.
        testsupport::StdoutRedirect redirect(echoPath);
        log.Write("Ftp Server started on port %d", 2121);
        log.Write("with line feed\n");
        log.WriteW(L"%ls", L"");
        log.Write("100%% sure");
    }
    const std::string echoed = ReadFile(echoPath);

    const std::string content = ReadFile(LogPath());
    const auto lines = SplitLines(content);
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, kLinePattern)) << line;
    }
    // The stamp fills indexes 0 to 24 and the thread bracket opens at 25, so a search from 27
    // begins inside the thread number. With five digits it finds "] " at 31 and the message starts
    // at 33.
    EXPECT_EQ(lines[1].substr(lines[1].find("] ", 27) + 2), "Ftp Server started on port 2121");
    // The 15 characters are the message with its own line feed, which the file keeps in front of
    // the CR LF.
    EXPECT_EQ(lines[2].substr(lines[2].size() - 15), "with line feed\n");
    // An empty message is stored as a single space.
    EXPECT_EQ(lines[3].substr(lines[3].find("] ", 27) + 2), " ");
    EXPECT_EQ(lines[4].substr(lines[4].find("] ", 27) + 2), "100% sure");
    // The echo is the file's lines, the banner excepted, each ended once
    // with the console's line feed: no empty line after a message that
    // brings its own.
    std::string expected;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string line = lines[i];
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        expected += line + "\n";
    }
    EXPECT_EQ(echoed, expected);
}

TEST_F(FileLogTest, ALogThatCannotBeOpenedSaysWhereItTriedOnStandardError)
{
    // A regular file takes the place of a parent folder, so the log folder cannot be created below
    // it.
    testsupport::WriteFile(dir / "blocked", "a file where the log folder should be");
    testing::internal::CaptureStderr();
    log.Open(Utf8ToWide(dir / "blocked/logs"), L"zendro.txt");
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log.IsOpen());
#if defined(_WIN32)
    // The system's text for ERROR_PATH_NOT_FOUND, in its language.
    const std::string reason = R"([^\n]+\.\(3\))";
#else
    const std::string reason = R"(Not a directory\.\(20\))";
#endif
    const std::regex said("zendro: cannot open the log file " + dir.Path() +
                          R"(/blocked/logs/[^/]+/zendro_[0-9_-]+\.txt: )" + reason + "; the log stays closed\n");
    EXPECT_TRUE(std::regex_match(error, said)) << error;
}

TEST_F(FileLogTest, LongMessageIsCutAt10240Characters)
{
    OpenLog();
    const std::string longText(20000, 'x');
    {
        QuietStdout quiet;
        log.Write("%s", longText.c_str());
        log.WriteW(L"%ls", std::wstring(20000, L'y').c_str());
    }
    const auto lines = Lines();
    // Banner plus one line per call: the text beyond the cut is dropped, not carried over to
    // another line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(lines[1].find("] ", 27) + 2), std::string(10240, 'x'));
    EXPECT_EQ(lines[2].substr(lines[2].find("] ", 27) + 2), std::string(10240, 'y'));
}

TEST_F(FileLogTest, WriteLevelFiltersBelowTheConfiguredLevel)
{
    OpenLog();
    ASSERT_EQ(log.GetLevel(), 1);  // no LOG.INI beside the test program
    QuietStdout quiet;
    // A level equal to the configured one is written; only the lower one, 0, is filtered out.
    log.WriteLevel(1, "FTPSession.cpp", "CFTPSession::SendFtpResponse %s\n", "220 Welcome!");
    log.WriteLevel(0, "FTPSession.cpp", "below the level");
    const std::string content = ReadFile(LogPath());
    EXPECT_NE(content.find("] CFTPSession::SendFtpResponse 220 Welcome!\n\r\n"), std::string::npos);
    EXPECT_EQ(content.find("below the level"), std::string::npos);
}

TEST_F(FileLogTest, RotatesOnceTheFilePassesTheLimit)
{
    OpenLog();
    const std::string firstPath = LogPath();
    const std::string block(10000, 'r');
    {
        QuietStdout quiet;
        // The loop ends when the log has moved to a new name, or when the file has passed the
        // limit and the next write has to rotate it.
        while (log.CurrentFilePath() == Utf8ToWide(firstPath) &&
               GetFileSize64(Utf8ToWide(firstPath)) <= xFileLog::kMaxFileBytes) {
            log.Write("%s", block.c_str());
        }
        log.Write("after the rotation");
    }
    // The rotation opened a new file, or emptied the old one when the name
    // (made to the second) came out the same.
    const auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    // Less than one block, so the current file holds no 10000-byte message from before the switch.
    EXPECT_LT(GetFileSize64(log.CurrentFilePath()), 1000);
    EXPECT_NE(lines.back().find("after the rotation"), std::string::npos);
    for (const auto& file : FilesBelow(dir.Path())) {
        // A file may overrun the limit by one write: the 10000-byte block with its prefix and line
        // end fits in 11000.
        EXPECT_LE(GetFileSize64(Utf8ToWide(file)), xFileLog::kMaxFileBytes + 11000);
    }
}

// Control characters inside a message come out as visible text, such as \x0d for a carriage
// return, and only the closing line feed is kept as it is. Unescaped, the CR LF in the first
// message would make SplitLines return an additional line.
TEST_F(FileLogTest, ControlCharactersInAMessageCannotStartALine)
{
    OpenLog();
    {
        QuietStdout quiet;
        log.Write("CFTPCmds::DoUSERCmd %s %s\n", "USER", "x\r\n[2024-01-01 00:00:00 000][00001] forged\x1b[2J");
        log.WriteW(L"%ls", L"wide\nline");
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(lines[1].find("] ", 27) + 2),
              "CFTPCmds::DoUSERCmd USER x\\x0d\\x0a[2024-01-01 00:00:00 000][00001] forged\\x1b[2J\n");
    EXPECT_EQ(lines[2].substr(lines[2].find("] ", 27) + 2), "wide\\x0aline");
}

TEST_F(FileLogTest, TheTotalSizeBoundDeletesTheOldestFilesAndRotationEmptiesNone)
{
    constexpr int64_t kTotal = 30000;  // files then rotate at 10000 bytes
    // Set before the log is opened, so the first file already rotates at the smaller size.
    log.SetTotalSizeLimit(kTotal);
    OpenLog();
    // A file of another log in the folder is not counted and not touched.
    const std::string folder = WideToUtf8(GetFileDir(log.CurrentFilePath()));
    testsupport::WriteFile(folder + "other_2020-01-01_00_00_00.txt", std::string(50000, 'o'));
    std::vector<std::string> written;
    {
        QuietStdout quiet;
        // A line takes about 942 bytes (33 of prefix, 7 of marker, 900 of padding, 2 of line end),
        // so 200 lines come to over 188000 bytes, more than six times the bound.
        for (int i = 0; i < 200; ++i) {
            const std::string marker = "line " + std::to_string(i) + " ";
            log.Write("%s%s", marker.c_str(), std::string(900, 'x').c_str());
            written.push_back(marker);
        }
    }
    int64_t total = 0;
    std::string kept;
    size_t logFiles = 0;
    for (const auto& file : FilesBelow(dir.Path())) {
        if (file.find("/other_") != std::string::npos) {
            continue;
        }
        ++logFiles;
        total += GetFileSize64(Utf8ToWide(file));
        // The files are joined in the order FilesBelow gives them; the search for the oldest line
        // below relies on that being oldest first.
        kept += ReadFile(file);
    }
    EXPECT_EQ(GetFileSize64(Utf8ToWide(folder + "other_2020-01-01_00_00_00.txt")), 50000);
    // The slack of 1000 bytes leaves room for one line past the bound.
    EXPECT_LE(total, kTotal + 1000);
    EXPECT_GE(logFiles, 3u) << "rotation within one second emptied the file instead of starting another";
    // What is left is the newest lines, without a gap: the oldest files went first.
    const size_t firstKept = kept.find("] line ");
    ASSERT_NE(firstKept, std::string::npos);
    // Skips the 7 characters of "] line "; stoi then stops at the space after the number.
    const int oldest = std::stoi(kept.substr(firstKept + 7));
    for (int i = oldest; i < 200; ++i) {
        EXPECT_NE(kept.find("] line " + std::to_string(i) + " "), std::string::npos) << i;
    }
    // Proves that deletion took place; without it, a log that kept everything would pass the gap
    // check as well.
    EXPECT_GT(oldest, 0);
}

TEST_F(FileLogTest, OpenPurgesOldFilesThatMatchTheFilterOnly)
{
    // The extension stays on here, unlike in the folder name, because the purge looks for the full
    // executable name in front of "-zendro".
    const std::string application = WideToUtf8(GetFileName(Utf8ToWide(ExecutablePath())));
    const std::string sub = dir / "old";
    ASSERT_TRUE(std::filesystem::create_directory(PathOf(sub)));
    const time_t now = time(nullptr);
    struct Case
    {
        std::string path;
        time_t age;
        bool kept;
    };
    // One file is due for deletion, and the others each miss one condition. At 4 days a file goes,
    // even from a subfolder; at 3 days and 23 hours it stays. Files of 10 days stay if the
    // extension is not .txt or the application name is missing in front.
    const std::vector<Case> cases = {
        {sub + "/" + application + "-zendro_1.txt", 4 * 86400, false},
        {dir / (application + "-zendro_2.txt"), 3 * 86400 + 23 * 3600, true},
        {dir / (application + "-zendro_3.log"), 10 * 86400, true},
        {dir / "zendro_2020-01-01_00_00_00.txt", 10 * 86400, true},
    };
    for (const auto& c : cases) {
        testsupport::WriteFile(c.path, "old");
        // Must follow the write, which would set the time back to now.
        ASSERT_TRUE(testsupport::SetLastWriteTime(c.path, now - c.age));
    }
    OpenLog();
    for (const auto& c : cases) {
        EXPECT_EQ(std::filesystem::exists(PathOf(c.path)), c.kept) << c.path;
    }
}

TEST_F(FileLogTest, SecondOpenStartsAnotherFileWithItsOwnBanner)
{
    OpenLog();
    const std::string first = LogPath();
    // This line makes the second open start another file; a log holding nothing but its banner
    // would be continued.
    log.Write("in the first file");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // file names carry the time to the second
    OpenLog();
    EXPECT_NE(LogPath(), first);
    EXPECT_NE(ReadFile(first).find("in the first file"), std::string::npos);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Begins"), std::string::npos);
}

// A host initialises (the log opens) and starts the service (the log opens
// again) a second or more apart: one run, one file, a banner for each open.
TEST_F(FileLogTest, OpeningAgainBeforeAnyLineButTheBannerKeepsTheFile)
{
    OpenLog();
    const std::string first = LogPath();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next name would differ
    OpenLog();
    EXPECT_EQ(LogPath(), first);
    log.Write("the service runs");
    const auto lines = Lines();
    // Two banners, one per open, and the message.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Begins"), std::string::npos);
    EXPECT_NE(lines[1].find("Begins"), std::string::npos);
    EXPECT_NE(lines[2].find("the service runs"), std::string::npos);
    EXPECT_EQ(testsupport::FilesBelow(dir.Path()).size(), 1u);
}

TEST_F(FileLogTest, LinesFromManyThreadsStayWhole)
{
    OpenLog();
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 200;
    WriteFromThreads(kThreads, kLinesEach, 300);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u + kThreads * kLinesEach);
    // ASSERT stops at the first damaged line, so a torn file does not print hundreds of failures.
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, kLinePattern)) << line.substr(0, 80);
    }
}

// Writers do not wait for each other, so the file can be switched while
// others are appending: no line may be lost or cut at the switch.
TEST_F(FileLogTest, ManyThreadsWritingAcrossRotationsLoseNoLine)
{
    // 600 lines of roughly 951 bytes make about 570000 bytes: enough to pass 300000 and rotate,
    // yet under the total, so a missing line cannot be blamed on deletion.
    constexpr int64_t kTotal = 900000;  // files rotate at 300000 bytes; none is deleted
    constexpr int kThreads = 6;
    constexpr int kLinesEach = 100;
    log.SetTotalSizeLimit(kTotal);
    OpenLog();
    WriteFromThreads(kThreads, kLinesEach, 900);
    // writer -> its line numbers, in the order of the files (named by time, then _1, _2)
    std::map<int, std::vector<int>> seen;
    size_t files = 0;
    for (const auto& file : FilesBelow(dir.Path())) {
        ++files;
        for (const auto& line : SplitLines(ReadFile(file))) {
            ASSERT_TRUE(std::regex_match(line, kLinePattern)) << line.substr(0, 80);
            int writer = -1;
            int number = -1;
            // Banners have no "] writer " and are left out of the count.
            const size_t at = line.find("] writer ");
            if (at != std::string::npos && std::sscanf(line.c_str() + at, "] writer %d line %d", &writer, &number) == 2) {
                seen[writer].push_back(number);
            }
        }
    }
    EXPECT_GE(files, 2u);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
    for (const auto& [writer, numbers] : seen) {
        ASSERT_EQ(numbers.size(), static_cast<size_t>(kLinesEach)) << "writer " << writer;
        // Comparing number with position catches lost, doubled and reordered lines alike; each
        // writer must show 0 to 99 in sequence across the files.
        for (int i = 0; i < kLinesEach; ++i) {
            EXPECT_EQ(numbers[i], i) << "writer " << writer;
        }
    }
}

TEST(ConsoleTraceTest, PrintsTimeAndThreadPrefixThenTheMessage)
{
    testing::internal::CaptureStdout();
    ConsoleTrace("xIOCPSocketServer::Execute, CPU Number : %d\n", 2);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Unlike a log line, the stamp has no milliseconds, and the message's line feed is neither
    // doubled nor turned into CR LF.
    const std::regex pattern(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[\d{5,}\] xIOCPSocketServer::Execute, CPU Number : 2\n)");
    EXPECT_TRUE(std::regex_match(printed, pattern)) << printed;
}
