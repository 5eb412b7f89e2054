#include "foundation/TimeVal.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace
{

TEST(TimeValTest, FormatsAndReadsUtcSeconds)
{
    // Epoch, leap days, the last second before 1970, the range's ends.
    const std::vector<std::tuple<int64_t, std::string>> cases = {
        {0, "19700101000000"},
        {951782400, "20000229000000"},
        {1709251199, "20240229235959"},
        {4107542400, "21000301000000"},
        {-1, "19691231235959"},
        {-2208988800, "19000101000000"},
        {253402300799, "99991231235959"},
        {-62167219200, "00000101000000"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(FormatTimeVal(seconds), text) << seconds;
        int64_t parsed = 7;
        uint32_t nanoseconds = 7;
        ASSERT_TRUE(ParseTimeVal(text, parsed, nanoseconds)) << text;
        EXPECT_EQ(parsed, seconds) << text;
        EXPECT_EQ(nanoseconds, 0u) << text;
    }
    EXPECT_EQ(FormatTimeVal(253402300800), "99991231235959");
    EXPECT_EQ(FormatTimeVal(INT64_MIN), "00000101000000");
    EXPECT_EQ(FormatTimeVal(INT64_MAX), "99991231235959");
}

TEST(TimeValTest, ReadsFractionsAndRefusesAnythingElse)
{
    const std::vector<std::tuple<std::string, int64_t, uint32_t>> good = {
        {"20200102030405.5", 1577934245, 500000000},
        {"20200102030405.123456789", 1577934245, 123456789},
        {"20200102030405.007", 1577934245, 7000000},
        {"20161231235960", 1483228800, 0},  // a leap second is the next minute's first
    };
    for (const auto& [text, seconds, nanoseconds] : good) {
        int64_t parsedSeconds = 0;
        uint32_t parsedNanoseconds = 0;
        ASSERT_TRUE(ParseTimeVal(text, parsedSeconds, parsedNanoseconds)) << text;
        EXPECT_EQ(parsedSeconds, seconds) << text;
        EXPECT_EQ(parsedNanoseconds, nanoseconds) << text;
    }
    for (const std::string bad :
         {"", "2020010203040", "202001020304056", "20200102030405.", "20200102030405.1234567890",
          "20200102030405,5", "20200102030405 ", " 20200102030405", "2020-1-02030405", "20201302030405",
          "20200002030405", "20200100030405", "20190229000000", "20200431000000", "20200102240000",
          "20200102036000", "20200102030461", "+2020010203040", "20200102030405.+5", "2020010203040\x01"}) {
        int64_t seconds = 42;
        uint32_t nanoseconds = 42;
        EXPECT_FALSE(ParseTimeVal(bad, seconds, nanoseconds)) << bad;
        EXPECT_EQ(seconds, 42) << bad;
        EXPECT_EQ(nanoseconds, 42u) << bad;
    }
}

}  // namespace
