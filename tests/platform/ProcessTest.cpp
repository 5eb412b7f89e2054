#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace
{
using testsupport::TempDir;

// Points standard output at `target` for the test and back afterwards.
class StdoutRedirect
{
public:
    explicit StdoutRedirect(int target) : saved(::dup(STDOUT_FILENO))
    {
        std::fflush(stdout);
        ::dup2(target, STDOUT_FILENO);
    }
    ~StdoutRedirect()
    {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }

private:
    int saved;
};
}  // namespace

TEST(ProcessTest, StandardOutputCountsAsDiscardedOnlyOnTheNullDevice)
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    {
        StdoutRedirect redirect(null);
        EXPECT_TRUE(StandardOutputIsDiscarded());
    }
    ::close(null);

    int pipeEnds[2];
    ASSERT_EQ(0, ::pipe(pipeEnds));
    {
        StdoutRedirect redirect(pipeEnds[1]);
        EXPECT_FALSE(StandardOutputIsDiscarded());
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);

    TempDir folder;
    const int file = ::open((folder / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    {
        StdoutRedirect redirect(file);
        EXPECT_FALSE(StandardOutputIsDiscarded());
    }
    ::close(file);
}
