#include "log/LogBatch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/StrUtils.h"
#include "log/FileLog.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;

namespace
{
class LogBatchTest : public ::testing::Test
{
protected:
    void SetUp() override { log.Open(Utf8ToWide(dir.Path()), L"zendro.txt"); }

    // The messages of the file's lines, the banner left out.
    std::vector<std::string> Messages()
    {
        std::vector<std::string> messages;
        const std::string content = ReadFile(WideToUtf8(log.CurrentFilePath()));
        size_t start = 0;
        size_t end = 0;
        while ((end = content.find("\r\n", start)) != std::string::npos) {
            const std::string line = content.substr(start, end - start);
            start = end + 2;
            const size_t message = line.find("] ");
            if (line.find("Begins") == std::string::npos && message != std::string::npos) {
                messages.push_back(line.substr(message + 2));
            }
        }
        EXPECT_EQ(start, content.size()) << "a line cut short in the file";
        return messages;
    }

    TempDir dir;
    xFileLog log;
};

using Lines = std::vector<std::string>;
}  // namespace

TEST_F(LogBatchTest, LinesOfAnOpenBatchReachFileAndEchoTogetherWhenItCloses)
{
    const std::string echoPath = dir / "echo.txt";
    {
        testsupport::StdoutRedirect redirect(echoPath);
        log.Write("before");
        {
            xLogBatch batch;
            log.Write("first %d", 1);
            log.Write("second\n");
            EXPECT_EQ(Messages(), Lines{"before"});
        }
        EXPECT_EQ(Messages(), (Lines{"before", "first 1", "second\n"}));
        log.Write("after");
        EXPECT_EQ(Messages(), (Lines{"before", "first 1", "second\n", "after"}));
    }
    const std::string echoed = ReadFile(echoPath);
    const size_t first = echoed.find("] first 1\n");
    const size_t second = echoed.find("] second\n");
    const size_t after = echoed.find("] after\n");
    ASSERT_NE(first, std::string::npos) << echoed;
    EXPECT_LT(first, second);
    EXPECT_LT(second, after);
    EXPECT_EQ(echoed.find("second\n\n"), std::string::npos) << "one console line feed per line";
}

TEST_F(LogBatchTest, FlushWritesWhatIsKeptAndTheBatchGoesOn)
{
    testsupport::StdoutRedirect quiet;
    xLogBatch::FlushThisThread();  // no batch: nothing to do
    {
        xLogBatch batch;
        log.Write("command");
        log.WriteLevel(1, "FTPSession", "reply");
        xLogBatch::FlushThisThread();
        EXPECT_EQ(Messages(), (Lines{"command", "reply"}));
        log.Write("later");
        EXPECT_EQ(Messages(), (Lines{"command", "reply"}));
    }
    EXPECT_EQ(Messages(), (Lines{"command", "reply", "later"}));
}

TEST_F(LogBatchTest, ABatchOpenedInsideAnotherJoinsIt)
{
    testsupport::StdoutRedirect quiet;
    {
        xLogBatch outer;
        {
            xLogBatch inner;
            log.Write("inner");
        }
        EXPECT_EQ(Messages(), Lines{});
        log.Write("outer");
    }
    EXPECT_EQ(Messages(), (Lines{"inner", "outer"}));
}

TEST_F(LogBatchTest, OtherThreadsWriteAtOnceWhileOneHoldsABatch)
{
    testsupport::StdoutRedirect quiet;
    xLogBatch batch;
    log.Write("kept");
    std::thread([this] { log.Write("other thread"); }).join();
    EXPECT_EQ(Messages(), Lines{"other thread"});
}

TEST_F(LogBatchTest, ABigBatchIsWrittenBeforeItGrowsFurther)
{
    testsupport::StdoutRedirect quiet;
    const std::string text(1000, 'x');
    xLogBatch batch;
    for (int i = 0; i < 40; ++i) {
        log.Write("%d %s", i, text.c_str());
    }
    const Lines written = Messages();
    ASSERT_FALSE(written.empty());
    EXPECT_LT(written.size(), 40u);
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i], std::to_string(i) + " " + text);
    }
}

TEST_F(LogBatchTest, LinesForAnotherLogGoToTheirOwnFile)
{
    testsupport::StdoutRedirect quiet;
    TempDir otherDir;
    xFileLog other;
    other.Open(Utf8ToWide(otherDir.Path()), L"zendro.txt");
    {
        xLogBatch batch;
        log.Write("to the first");
        other.Write("to the second");
        log.Write("first again");
    }
    EXPECT_EQ(Messages(), (Lines{"to the first", "first again"}));
    const std::string second = ReadFile(WideToUtf8(other.CurrentFilePath()));
    EXPECT_NE(second.find("] to the second\r\n"), std::string::npos) << second;
    EXPECT_EQ(second.find("first"), std::string::npos) << second;
}
