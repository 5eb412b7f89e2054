#include "ftp/FTPPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "foundation/StrUtils.h"
#include "ftp/HomeJail.h"
#include "log/FileLog.h"
#include "service/FTPServiceThread.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace
{

using homejail::HostileTexts;
using homejail::kProbe;

// True when `path` names `home` or something below it, read lexically.
bool IsAtOrBelow(const std::string& path, const std::string& home)
{
    const std::string normal = fs::path(path).lexically_normal().generic_string();
    std::string root = fs::path(home).lexically_normal().generic_string();
    if (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return normal == root || normal.rfind(root + "/", 0) == 0;
}

std::wstring Wide(const std::string& text)
{
    return Utf8ToWide(text);
}

class FTPPathDiskTest : public ::testing::Test, public homejail::HomeJail
{
protected:
    // The folder change of a session of this home folder.
    bool Change(std::wstring& current, const std::wstring& path, int maxNewFolders = kMaxFoldersPerCommand)
    {
        return ChangeVirtualDir(xFolderScope{home, false}, Wide(home), current, path, maxNewFolders);
    }
};

TEST(FTPPathTest, NormalizeDiskPathTurnsBackslashesAndCollapsesOnePass)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/h/a/b", "/h/a/b"},
        {"/h\\a\\b", "/h/a/b"},
        {"/h//a", "/h/a"},
        {"/h/\\a", "/h/a"},
        {"/h///a", "/h//a"},
        {"/h////a", "/h//a"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(NormalizeDiskPath(input), expected) << input;
        EXPECT_EQ(NormalizeDiskPath(Wide(input)), Wide(expected)) << input;
    }
}

TEST(FTPPathTest, RemoveDotSegmentsReducesDotsAndKeepsOtherText)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Without dot components nothing changes, separators included.
        {"/a//b\\c/", "/a//b\\c/"},
        {"a.b/...", "a.b/..."},
        {"", ""},
        {"/", "/"},
        // Dot components.
        {".", ""},
        {"/.", "/"},
        {"./b", "b"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/a/b/..", "/a/"},
        {"a\\..\\b", "b"},
        {"..", ""},
        {"../x", "x"},
        {"/../../etc", "/etc"},
        {"a/../../b", "b"},
        {"..\\..", ""},
        {"/sub/../x", "/x"},
        // NUL cuts the text.
        {std::string("/a\0/../../..", 11), "/a"},
        {std::string("..\0zz", 5), ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(RemoveDotSegments(input), expected) << input;
        EXPECT_EQ(RemoveDotSegments(Wide(input)), Wide(expected)) << input;
    }
}

TEST(FTPPathTest, JoinHomePathNeverLeavesTheHomeFolder)
{
    const std::string home = "/srv/ftp/home/";
    EXPECT_EQ(JoinHomePath(home, std::string("/../../etc")), "/srv/ftp/home/etc");
    const std::vector<std::string> prefixes = {"", "/", "/sub/", "/sub", "/2/{G}/", "/../.."};
    for (const auto& prefix : prefixes) {
        for (const auto& text : HostileTexts()) {
            const std::string joined = JoinHomePath(home, prefix + text);
            EXPECT_TRUE(IsAtOrBelow(joined, home)) << prefix << text << " -> " << joined;
            EXPECT_EQ(joined.find('\0'), std::string::npos);
            const std::wstring wideJoined = JoinHomePath(Wide(home), Wide(prefix + text));
            EXPECT_TRUE(IsAtOrBelow(WideToUtf8(wideJoined), home)) << prefix << text;
        }
    }
    // A home folder without its trailing separator still gets one.
    EXPECT_EQ(JoinHomePath(std::string("/srv/h"), std::string("x")), "/srv/h/x");
    EXPECT_EQ(JoinHomePath(std::string("/srv/h/"), std::string("/x")), "/srv/h/x");
}

TEST(FTPPathTest, ResolveClientPathPicksHomeOrCurrentFolder)
{
    const std::string home = "/srv/h/";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // current folder, name, disk path
        {"/sub/", "a.jpg", "/srv/h/sub/a.jpg"},
        {"/sub", "a.jpg", "/srv/h/sub/a.jpg"},
        {"/sub/", "/a.jpg", "/srv/h/a.jpg"},
        {"/sub/", "", "/srv/h/sub/"},
        {"/sub/", "../a.jpg", "/srv/h/sub/a.jpg"},
        {"/sub/../..", "a.jpg", "/srv/h/a.jpg"},
        {"/2/{G}/", "x\\y", "/srv/h/2/{G}/x/y"},
    };
    for (const auto& [current, name, expected] : cases) {
        EXPECT_EQ(ResolveClientPath(home, current, name), expected) << current << " " << name;
        EXPECT_EQ(ResolveClientPath(Wide(home), Wide(current), Wide(name)), Wide(expected));
    }
    for (const auto& current : {"/", "/sub/", "/../../"}) {
        for (const auto& text : HostileTexts()) {
            EXPECT_TRUE(IsAtOrBelow(ResolveClientPath(home, current, text), home)) << current << text;
        }
    }
}

TEST(FTPPathTest, ParentVirtualDir)
{
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"/a/b/", L"/a/"}, {L"/a/b", L"/a/"}, {L"/a", L"/"}, {L"/a/", L"/"}, {L"/", L"/"}, {L"", L"/"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(ParentVirtualDir(input), expected) << WideToUtf8(input);
    }
}

TEST_F(FTPPathDiskTest, ChangeVirtualDirMakesMissingFoldersAndMovesThere)
{
    const std::wstring wideHome = Wide(home);
    std::wstring current = L"/";
    EXPECT_TRUE(Change(current, L"sub"));
    EXPECT_EQ(current, L"/sub");
    EXPECT_TRUE(fs::is_directory(home + "sub"));

    EXPECT_TRUE(Change(current, L"x/y"));
    EXPECT_EQ(current, L"/sub/x/y");
    EXPECT_TRUE(fs::is_directory(home + "sub/x/y"));

    EXPECT_TRUE(Change(current, L"."));
    EXPECT_EQ(current, L"/sub/x/y");
    EXPECT_TRUE(Change(current, L".."));
    EXPECT_EQ(current, L"/sub/x/");
    EXPECT_TRUE(Change(current, L""));
    EXPECT_EQ(current, L"/sub/x/");
    EXPECT_TRUE(Change(current, L"/abs"));
    EXPECT_EQ(current, L"/abs");
    EXPECT_EQ(CurrentDiskDir(wideHome, current), Wide(home + "abs"));
}

TEST_F(FTPPathDiskTest, ChangeVirtualDirFailsOnAFileAndKeepsTheAppendedSlash)
{
    fs::create_directories(home + "sub");
    testsupport::WriteFile(home + "sub/file", "x");
    std::wstring current = L"/sub";
    EXPECT_FALSE(Change(current, L"file"));
    EXPECT_EQ(current, L"/sub/");
    EXPECT_FALSE(Change(current, L"/sub/file/deeper"));
    EXPECT_EQ(current, L"/sub/");
}

TEST_F(FTPPathDiskTest, ChangeVirtualDirRelativeDotDotWorksInsideHome)
{
    std::wstring current = L"/";
    EXPECT_TRUE(Change(current, Wide("../" + kProbe)));
    EXPECT_TRUE(fs::is_directory(home + kProbe));
    EXPECT_EQ(CurrentDiskDir(Wide(home), current), Wide(home + kProbe));
    ExpectNothingOutsideHome();
}

TEST_F(FTPPathDiskTest, HostileChangesStayInsideHome)
{
    for (const std::string start : {"/", "/deep/er/", "/.."}) {
        for (const auto& text : HostileTexts()) {
            std::wstring current = Wide(start);
            Change(current, Wide(text));
            const std::string disk = WideToUtf8(CurrentDiskDir(Wide(home), current));
            EXPECT_TRUE(IsAtOrBelow(disk, home)) << start << text << " -> " << disk;
            // Two steps up from wherever that led.
            Change(current, L"..");
            Change(current, L"..");
            EXPECT_TRUE(IsAtOrBelow(WideToUtf8(CurrentDiskDir(Wide(home), current)), home));
        }
    }
    ExpectNothingOutsideHome();
}

TEST(FTPPathTest, GuidShapes)
{
    const std::vector<std::tuple<std::string, bool, bool>> cases = {
        // text, IsGuidPath, IsBareGuid
        {"{G}", false, true},
        {"/{G}", true, false},
        {"{G}/", true, false},
        {"1/{G}/a.jpg", true, false},
        {"a.jpg", false, false},
        {"", false, false},
        {"{", false, false},
        {"}", false, false},
        {"{}", false, true},
        {"{a/b}", false, false},
        {"{G", false, false},
    };
    for (const auto& [text, guidPath, bareGuid] : cases) {
        EXPECT_EQ(IsGuidPath(text), guidPath) << text;
        EXPECT_EQ(IsBareGuid(text), bareGuid) << text;
    }
}

struct Reading
{
    std::string path;
    bool directory;
    bool ok;
    int mode;
    std::string fileName;
    std::string guidAsked;  // empty: the host is not asked
};

TEST(FTPPathTest, GuidParsersReadTheWorkedPaths)
{
    const std::string g = "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}";
    const std::vector<Reading> cases = {
        {"1/" + g + "/a.jpg", false, true, 1, "a.jpg", g},
        {"/2/" + g + "/a.jpg", false, true, 2, "a.jpg", g},
        {"/" + g + "/a.jpg", false, true, -1, "a.jpg", g},
        {"0/" + g + "/sub/a.jpg", false, true, 0, "sub/a.jpg", g},
        {"a.jpg", false, true, 1, "a.jpg", ""},
        {"/1/" + g, true, true, 1, "", g},
        {"/2/" + g + "/", true, true, 2, "", g},
        {g, true, false, 0, "", ""},
        {"/" + g, false, false, 0, "", ""},
        {"2/" + g + "//a.jpg", false, true, 2, "/a.jpg", g},
        // Only "}/" present: the GUID text runs from the start.
        {"x}/a/b", false, true, 'x' - '0', "a/b", "x}"},
        // Only "/{" present: the GUID runs to the end, the rest from position 1.
        {"9/{abc/d", false, true, 9, "/{abc/d", "{abc/d"},
        {"photos", true, true, 1, "photos", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<unsigned, std::string>> asked;
        const StorageNameAsker ask = [&asked](unsigned kind, const std::string& guid) {
            asked.emplace_back(kind, guid);
            return std::string();
        };
        tagGuidPathParts parts;
        parts.nMode = 77;
        parts.strFileName = "untouched";
        parts.strStorageName = "untouched";
        const bool ok = c.directory ? ParseGuidDirPath(c.path, ask, parts) : ParseGuidFilePath(c.path, ask, parts);
        ASSERT_EQ(ok, c.ok) << c.path;
        if (!ok) {
            EXPECT_EQ(parts.nMode, 77) << c.path;
            EXPECT_EQ(parts.strFileName, "untouched");
            EXPECT_EQ(parts.strStorageName, "untouched");
            EXPECT_TRUE(asked.empty());
            continue;
        }
        EXPECT_EQ(parts.nMode, c.mode) << c.path;
        EXPECT_EQ(parts.strFileName, c.fileName) << c.path;
        EXPECT_EQ(parts.strStorageName, c.fileName) << c.path;
        if (c.guidAsked.empty()) {
            EXPECT_TRUE(asked.empty()) << c.path;
        } else {
            ASSERT_EQ(asked.size(), 1u) << c.path;
            EXPECT_EQ(asked[0].first, c.directory ? kStorageKindDirectory : kStorageKindFile);
            EXPECT_EQ(asked[0].second, c.guidAsked) << c.path;
        }
    }
}

TEST(FTPPathTest, HostAnswerBecomesTheStorageName)
{
    const StorageNameAsker ask = [](unsigned, const std::string&) { return std::string("D1/a.jpg"); };
    tagGuidPathParts parts;
    ASSERT_TRUE(ParseGuidFilePath("1/{G}/a.jpg", ask, parts));
    EXPECT_EQ(parts.strStorageName, "D1/a.jpg");
    EXPECT_EQ(parts.strFileName, "a.jpg");
}

TEST(FTPPathTest, DeviceFormWritesTheTolvaLines)
{
    TempDir logDir;
    xFileLog::Instance().Open(Utf8ToWide(logDir.Path()), L"zendro.txt");
    tagGuidPathParts parts;
    ASSERT_TRUE(ParseGuidFilePath("/2/{G}/a.jpg", nullptr, parts));
    ASSERT_TRUE(ParseGuidDirPath("/2/{G}", nullptr, parts));
    ASSERT_TRUE(ParseGuidFilePath("1/{G}/a.jpg", nullptr, parts));
    const std::string log = ReadFile(WideToUtf8(xFileLog::Instance().CurrentFilePath()));
    EXPECT_NE(log.find("] CFTPCmds::GetFileNameWithoutGUID TOLVA Device..\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] CFTPCmds::GetFileDirWithoutGUID TOLVA Device..\r\n"), std::string::npos) << log;
    size_t count = 0;
    for (size_t at = log.find("TOLVA"); at != std::string::npos; at = log.find("TOLVA", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << "only device-form paths are logged";
}

// Host callbacks used below.
int FillWholeBuffer(unsigned, const char*, char* nameOut, void* userData)
{
    // The buffer arrives zeroed.
    for (size_t i = 0; i < kStorageNameBufferBytes; ++i) {
        if (nameOut[i] != 0) {
            *static_cast<bool*>(userData) = false;
        }
    }
    std::memset(nameOut, 'n', kStorageNameBufferBytes);
    return 1;
}

int AnswerWithText(unsigned kind, const char* guidText, char* nameOut, void* userData)
{
    const auto* answer = static_cast<const std::string*>(userData);
    std::memcpy(nameOut, answer->data(), answer->size());
    return std::string(guidText) == "{G}" && kind <= 1 ? 1 : 0;
}

int WriteButRefuse(unsigned, const char*, char* nameOut, void*)
{
    std::memcpy(nameOut, "ignored", 7);
    return 0;
}

TEST(FTPPathTest, StorageNameAnswerIsBoundedAndContained)
{
    bool zeroed = true;
    const std::string full = CallStorageNameCallback(FillWholeBuffer, &zeroed, 0, "{G}");
    EXPECT_TRUE(zeroed);
    EXPECT_EQ(full, std::string(kMaxStorageNameBytes, 'n'));

    EXPECT_EQ(CallStorageNameCallback(nullptr, nullptr, 0, "{G}"), "");
    EXPECT_EQ(CallStorageNameCallback(WriteButRefuse, nullptr, 0, "{G}"), "");

    const std::vector<std::pair<std::string, std::string>> answers = {
        {"D1/a.jpg", "D1/a.jpg"},
        {std::string("D1/a.jpg\0/../../x", 17), "D1/a.jpg"},
        {"../../etc/passwd", "etc/passwd"},
        {"..\\..\\x", "x"},
        {"/../" + kProbe, "/" + kProbe},
    };
    for (const auto& [answer, expected] : answers) {
        EXPECT_EQ(CallStorageNameCallback(AnswerWithText, const_cast<std::string*>(&answer), 1, "{G}"), expected);
    }
}

TEST(FTPPathTest, AskHostStorageNameUsesTheRegisteredCallback)
{
    auto& service = CFTPServiceThread::Instance();
    std::string answer = "../stored/name.jpg";
    service.SetStorageNameCallback(&answer, AnswerWithText);
    EXPECT_EQ(AskHostStorageName(0, "{G}"), "stored/name.jpg");
    EXPECT_EQ(AskHostStorageName(0, "{other}"), "");
    service.SetStorageNameCallback(nullptr, nullptr);
    EXPECT_EQ(AskHostStorageName(0, "{G}"), "");
}

}  // namespace
