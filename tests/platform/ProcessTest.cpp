#include <gtest/gtest.h>

#include <cstdio>

#include "platform/Process.h"
#include "support/TestSupport.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace
{
using testsupport::StdoutRedirect;
using testsupport::TempDir;

// Both ends of an anonymous pipe, closed at the end.
struct Pipe
{
    Pipe()
    {
#if defined(_WIN32)
        ::_pipe(ends, 4096, _O_BINARY);
#else
        ::pipe(ends);
#endif
    }
    ~Pipe()
    {
        for (const int end : ends) {
#if defined(_WIN32)
            ::_close(end);
#else
            ::close(end);
#endif
        }
    }
    int ends[2] = {-1, -1};
};
}  // namespace

TEST(ProcessTest, StandardOutputCountsAsDiscardedOnlyOnTheNullDevice)
{
    {
        StdoutRedirect redirect;
        EXPECT_TRUE(StandardOutputIsDiscarded());
    }
    {
        Pipe pipe;
        ASSERT_GE(pipe.ends[1], 0);
        const StdoutRedirect redirect = StdoutRedirect::ToDescriptor(pipe.ends[1]);
        EXPECT_FALSE(StandardOutputIsDiscarded());
    }
    TempDir folder;
    {
        StdoutRedirect redirect(folder / "out.txt");
        EXPECT_FALSE(StandardOutputIsDiscarded());
    }
}
