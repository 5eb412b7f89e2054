#include "foundation/IniFile.h"

#include <gtest/gtest.h>

#include "foundation/TempFolder.h"

TEST(IniFileTest, ReadIntCases)
{
    const struct
    {
        const char* name;
        std::string content;
        std::wstring section;
        std::wstring key;
        int32_t expected;
    } cases[] = {
        {"plain value", "[LOG]\nLEVEL=7\n", L"LOG", L"LEVEL", 7},
        {"leading digits only", "[LOG]\nLEVEL=12abc\n", L"LOG", L"LEVEL", 12},
        {"spaces around", "[LOG]\n  LEVEL =   3  \n", L"LOG", L"LEVEL", 3},
        {"not a number", "[LOG]\nLEVEL=abc\n", L"LOG", L"LEVEL", 0},
        {"empty value", "[LOG]\nLEVEL=\n", L"LOG", L"LEVEL", 0},
        {"negative value", "[LOG]\nLEVEL=-5\n", L"LOG", L"LEVEL", 0},
        {"missing key", "[LOG]\nOTHER=5\n", L"LOG", L"LEVEL", 1},
        {"missing section", "[NET]\nLEVEL=5\n", L"LOG", L"LEVEL", 1},
        {"key of another section", "[NET]\nLEVEL=5\n[LOG]\nX=2\n", L"LOG", L"LEVEL", 1},
        {"case-insensitive names", "[log]\nlevel=4\n", L"LOG", L"Level", 4},
        {"CR LF line ends", "[LOG]\r\nLEVEL=2\r\nNEXT=9\r\n", L"LOG", L"LEVEL", 2},
        {"no final line end", "[LOG]\nLEVEL=6", L"LOG", L"LEVEL", 6},
        {"comment lines skipped", "[LOG]\n;LEVEL=8\nLEVEL=5\n", L"LOG", L"LEVEL", 5},
        {"section reopened", "[LOG]\nA=1\n[NET]\nLEVEL=8\n[LOG]\nLEVEL=9\n", L"LOG", L"LEVEL", 9},
    };

    TempFolder temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp.WriteFile("LOG.INI", c.content);
        EXPECT_EQ(xIniFile(temp.WPath("LOG.INI")).ReadInt(c.section, c.key), c.expected);
    }
}

TEST(IniFileTest, MissingFileGivesOne)
{
    TempFolder temp;
    EXPECT_EQ(xIniFile(temp.WPath("LOG.INI")).ReadInt(L"LOG", L"LEVEL"), 1);
    EXPECT_EQ(xIniFile(temp.WPath()).ReadInt(L"LOG", L"LEVEL"), 1);
}
