#include "datachannel/DirectoryListing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <tuple>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/StrUtils.h"
#include "support/TestSupport.h"

namespace
{
using testing::UnorderedElementsAre;
using testsupport::TempDir;
using testsupport::WriteFile;

std::vector<std::string> SplitLines(const std::string& listing)
{
    std::vector<std::string> lines = StrSplit(listing, "\r\n");
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

TEST(DirectoryListingTest, NamePatternsMatchStarAndQuestionMarkOnly)
{
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"*", "anything", true},
        {"*", "", true},
        {"*.txt", "a.txt", true},
        {"*.txt", "a.txt.bak", false},
        {"in-small*", "in-small-1.bin", true},
        {"in-small*", "in-big.bin", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*a*a*a", "aaaa", true},
        {"[ab].txt", "[ab].txt", true},  // brackets are plain bytes
        {"[ab].txt", "a.txt", false},
        {"caf\xe9*", "caf\xe9.txt", true},  // raw bytes
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& [pattern, name, match] : cases) {
        EXPECT_EQ(MatchNamePattern(pattern, name), match) << pattern << " / " << name;
    }
    EXPECT_TRUE(HasNamePattern("a*"));
    EXPECT_TRUE(HasNamePattern("?"));
    EXPECT_FALSE(HasNamePattern("plain[1].txt"));
}

class DirectoryListingDiskTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (testsupport::RunningUnderWine()) {
            GTEST_SKIP() << testsupport::kWineNameLimit;
        }
        std::filesystem::create_directories(folder / "photos");
        WriteFile(folder / "a.txt", "12345");
        WriteFile(folder / "b.bin", std::string(70000, 'b'));
        WriteFile(folder / "caf\xe9.txt", "latin-1 name");
        WriteFile(folder / "caf\xc3\xa9.txt", "utf-8 name");
    }

    std::string List(tagListingRequest request)
    {
        request.strFolder = Utf8ToWide(folder.Path());
        std::string out = "stale";
        EXPECT_TRUE(BuildListing(request, out));
        return out;
    }

    TempDir folder;
};

TEST_F(DirectoryListingDiskTest, LongAndNameFormatsKeepTheRawNameBytes)
{
    tagListingRequest names;
    names.format = eListingFormat::Names;
    EXPECT_THAT(SplitLines(List(names)),
                UnorderedElementsAre("a.txt", "b.bin", "photos", "caf\xe9.txt", "caf\xc3\xa9.txt"));

    const std::vector<std::string> lines = SplitLines(List({}));
    ASSERT_EQ(lines.size(), 5u);
    const std::string thisYear = std::to_string(xDateTime().year);
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.rfind("-rwx------ 1 user group ", 0) == 0 || line.rfind("drwx------ 1 user group ", 0) == 0)
            << line;
        EXPECT_EQ(line.find(thisYear), std::string::npos) << "this year's dates show the time: " << line;
    }
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.rfind("-rwx------ 1 user group          70000 ", 0) == 0 &&
                                      line.size() > 6 && line.substr(line.size() - 6) == " b.bin";
                           }),
              lines.end());
    const auto folderLine = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("drwx------ 1 user group              0 ", 0) == 0;
    });
    ASSERT_NE(folderLine, lines.end());
    EXPECT_EQ(folderLine->substr(folderLine->size() - 7), " photos");
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find(" caf\xe9.txt") != std::string::npos; }),
              lines.end());
}

TEST_F(DirectoryListingDiskTest, PatternsSingleNamesAndPrefixes)
{
    tagListingRequest request;
    request.format = eListingFormat::Names;
    request.strPattern = "*.txt";
    request.strNamePrefix = "sub/";
    EXPECT_THAT(SplitLines(List(request)), UnorderedElementsAre("sub/a.txt", "sub/caf\xe9.txt", "sub/caf\xc3\xa9.txt"));

    request.strPattern = "nothing*";
    EXPECT_EQ(List(request), "");

    request.strPattern = "caf\xe9.txt";
    request.bSingleName = true;
    EXPECT_EQ(List(request), "sub/caf\xe9.txt\r\n");

    request.format = eListingFormat::Long;
    request.strPattern = "a.txt";
    const std::vector<std::string> one = SplitLines(List(request));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].rfind("-rwx------ 1 user group              5 ", 0), 0u) << one[0];
    EXPECT_EQ(one[0].substr(one[0].size() - 6), " a.txt");
}

TEST_F(DirectoryListingDiskTest, ABigFolderComesInBoundedPiecesThatStopWhenTheSinkFails)
{
    for (int i = 0; i < 2000; ++i) {
        WriteFile(folder / (std::string(60, 'x') + std::to_string(i)), "");
    }
    tagListingRequest request;
    request.strFolder = Utf8ToWide(folder.Path());
    std::string whole;
    ASSERT_TRUE(BuildListing(request, whole));
    std::string joined;
    size_t pieces = 0;
    EXPECT_EQ(WriteListing(request,
                           [&](const std::string& piece) {
                               ++pieces;
                               EXPECT_LT(piece.size(), kListingPieceBytes + 1024);
                               joined += piece;
                               return true;
                           }),
              eListingResult::Done);
    EXPECT_GT(pieces, 2u);
    EXPECT_EQ(joined, whole);
    size_t calls = 0;
    EXPECT_EQ(WriteListing(request, [&](const std::string&) { return ++calls < 2; }), eListingResult::Stopped);
    EXPECT_EQ(calls, 2u) << "nothing more is produced once the sink failed";
}

TEST_F(DirectoryListingDiskTest, DatesOfOtherYearsAndUnreadableTargets)
{
    std::tm local{};
    local.tm_year = 2019 - 1900;
    local.tm_mon = 8;
    local.tm_mday = 30;
    local.tm_hour = 12;
    local.tm_isdst = -1;
    ASSERT_TRUE(testsupport::SetLastWriteTime(folder / "a.txt", std::mktime(&local)));
    tagListingRequest request;
    request.strPattern = "a.txt";
    request.bSingleName = true;
    EXPECT_EQ(List(request).substr(0, 52), "-rwx------ 1 user group              5 Sept 30 2019 ");

    std::string out;
    request.strFolder = Utf8ToWide(folder / "missing");
    request.bSingleName = false;
    EXPECT_FALSE(BuildListing(request, out));
    request.strFolder = Utf8ToWide(folder.Path());
    request.strPattern = "gone.txt";
    request.bSingleName = true;
    EXPECT_FALSE(BuildListing(request, out));
}

}  // namespace
