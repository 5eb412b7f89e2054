// What the console gets for text in another code page.
#include <gtest/gtest.h>

#include "platform/Console.h"

TEST(ConsoleTest, TheGbkTracesReachALinuxConsoleInUtf8AndOtherTextAsItIs)
{
    const std::string started = "[time][00042] \xB7\xFE\xCE\xF1\xCF\xDF\xB3\xCC\xBF\xAA\xC6\xF4\x21\x20\x0A";
    const std::string failed = "\xCD\xB6\xB5\xDD\xCA\xA7\xB0\xDC\x0A";
#if defined(__linux__)
    EXPECT_EQ(ConsoleBytes(started, kGbkCodePage), "[time][00042] \xE6\x9C\x8D\xE5\x8A\xA1\xE7\xBA\xBF\xE7\xA8\x8B"
                                                    "\xE5\xBC\x80\xE5\x90\xAF! \n");
    EXPECT_EQ(ConsoleBytes(failed, kGbkCodePage), "\xE6\x8A\x95\xE9\x80\x92\xE5\xA4\xB1\xE8\xB4\xA5\n");
#else
    EXPECT_EQ(ConsoleBytes(started, kGbkCodePage), started);
#endif
    // Text in the system's own code page goes out as it is.
    EXPECT_EQ(ConsoleBytes(started), started);
    EXPECT_EQ(ConsoleBytes("plain line\n", kGbkCodePage), "plain line\n");
}
