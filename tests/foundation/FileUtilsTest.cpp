#include "foundation/FileUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "foundation/Application.h"
#include "foundation/DateTime.h"
#include "foundation/StrUtils.h"
#include "foundation/TempFolder.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace
{

constexpr time_t kHour = 3600;
constexpr time_t kDay = 24 * kHour;

void SetModifiedTime(const std::string& path, time_t seconds, long nanoseconds = 0)
{
    ASSERT_TRUE(testsupport::SetLastWriteTime(path, seconds, nanoseconds)) << path;
}

void SetAge(const std::string& path, time_t ageSeconds)
{
    SetModifiedTime(path, ::time(nullptr) - ageSeconds);
}

// A unique name in the executable folder, removed at the end of the test.
class ModuleDirEntry
{
public:
    explicit ModuleDirEntry(const std::string& suffix)
        : name("zendro_fileutils_" + std::to_string(std::random_device()()) + suffix),
          full(WideToUtf8(xApplication::Instance().GetModuleDir()) + name)
    {
    }
    ModuleDirEntry(const ModuleDirEntry&) = delete;
    ModuleDirEntry& operator=(const ModuleDirEntry&) = delete;
    ~ModuleDirEntry()
    {
        std::error_code ignored;
        fs::remove_all(full, ignored);
    }

    const std::string name;
    const std::string full;
};

}  // namespace

TEST(FileUtilsTest, FileExistsIsTrueOnlyForExistingNonFolders)
{
    TempFolder temp;
    temp.WriteFile("file.txt");
    fs::create_directory(temp.Path("folder"));

    EXPECT_TRUE(FileExists(temp.WPath("file.txt")));
    EXPECT_TRUE(FileExists(temp.Path("file.txt")));
    EXPECT_FALSE(FileExists(temp.WPath("folder")));
    EXPECT_FALSE(FileExists(temp.Path("folder")));
    EXPECT_FALSE(FileExists(temp.WPath("missing.txt")));
    EXPECT_FALSE(FileExists(std::wstring()));
}

TEST(FileUtilsTest, FileExistsResolvesABareNameInTheExecutableFolder)
{
    ModuleDirEntry entry(".tmp");
    const std::wstring wideName = Utf8ToWide(entry.name);
    EXPECT_FALSE(FileExists(wideName));

    std::ofstream(entry.full) << "x";
    EXPECT_TRUE(FileExists(wideName));
    EXPECT_TRUE(FileExists(entry.name));
}

TEST(FileUtilsTest, DirectoryExistsAnswersForAbsoluteAndRelativePaths)
{
    TempFolder temp;
    temp.WriteFile("file.txt");
    fs::create_directory(temp.Path("folder"));
    ModuleDirEntry relative("_dir");
    fs::create_directory(relative.full);
    const std::wstring relativeName = Utf8ToWide(relative.name);

    const struct
    {
        std::wstring path;
        bool expected;
    } cases[] = {
        {temp.WPath("folder"), true},
        {temp.WPath("folder") + L"/", true},
        {temp.WPath("file.txt"), false},
        {temp.WPath("missing"), false},
        {temp.WPath("missing") + L"/", false},
        {L"", false},
        {L"/", true},
        {relativeName, true},
        {relativeName + L"/", true},
        {L"zendro_no_such_folder_here", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirectoryExists(c.path), c.expected) << WideToUtf8(c.path);
    }
}

TEST(FileUtilsTest, MakeDirectoryTreeCreatesMissingParentsAndIsIdempotent)
{
    TempFolder temp;
    fs::create_directory(temp.Path("a"));

    EXPECT_TRUE(MakeDirectoryTree(temp.WPath("a/b/c")));
    EXPECT_TRUE(fs::is_directory(temp.Path("a/b/c")));
    EXPECT_TRUE(MakeDirectoryTree(temp.WPath("a/b/c")));

    EXPECT_TRUE(MakeDirectoryTree(temp.WPath("x/y/")));
    EXPECT_TRUE(fs::is_directory(temp.Path("x/y")));
}

TEST(FileUtilsTest, MakeDirectoryTreeFailsBelowAFile)
{
    TempFolder temp;
    temp.WriteFile("file.txt");

    EXPECT_FALSE(MakeDirectoryTree(temp.WPath("file.txt/sub/deeper")));
    EXPECT_FALSE(CreateOneDirectory(temp.WPath("missing/child")));
}

TEST(FileUtilsTest, ABoundedTreeIsMadeWholeOrNotAtAll)
{
    if (!testsupport::CanMakeSymlinks()) {
        GTEST_SKIP() << testsupport::kNoSymlinks;
    }
    struct Case
    {
        std::string path;  // below the scope's root
        int maxNewFolders;
        bool made;
        std::string deepestAfter;  // the deepest folder there afterwards ("" for none)
    };
    const std::vector<Case> cases = {
        {"a/b/c", 3, true, "a/b/c"},
        {"a/b/c/d/e", 2, true, "a/b/c/d/e"},  // a/b/c is there from the first case
        {"a/b/c/d/e/f/g/h", 2, false, "a/b/c/d/e"},
        {"x/y/", 1, false, ""},
        {"x", 0, false, ""},
        {"a", 0, true, "a"},
        {"a/file.txt/sub", 16, false, ""},
        {"toFile/sub", 16, false, ""},
    };
    TempFolder temp;
    fs::create_directory(temp.Path("a"));
    temp.WriteFile("a/file.txt");
    fs::create_symlink("a/file.txt", temp.Path("toFile"));
    const xFolderScope scope{temp.Path(""), false};
    for (const Case& c : cases) {
        EXPECT_EQ(MakeDirectoryTree(scope, temp.WPath(c.path), c.maxNewFolders), c.made) << c.path;
        if (!c.deepestAfter.empty()) {
            EXPECT_TRUE(fs::is_directory(temp.Path(c.deepestAfter))) << c.path;
            EXPECT_FALSE(fs::exists(temp.Path(c.deepestAfter + "/f"))) << c.path;
        }
    }
    EXPECT_FALSE(fs::exists(temp.Path("x")));
    EXPECT_TRUE(MakeDirectoryTree(scope, temp.WPath(), 0)) << "the root is there";

    TempFolder other;
    fs::create_symlink(other.Path(), temp.Path("out"));
    EXPECT_FALSE(MakeDirectoryTree(scope, temp.WPath("out/new"), 16));
    EXPECT_TRUE(fs::is_empty(other.Path()));
}

TEST(FileUtilsTest, FileSizesOfASparseFileBeyondFourGiB)
{
    TempFolder temp;
    const std::string path = temp.Path("big.bin");
    constexpr int64_t kSize = (int64_t{1} << 32) + 10;
    temp.WriteFile("big.bin", "");
    std::error_code error;
    fs::resize_file(testsupport::PathOf(path), kSize, error);
    ASSERT_FALSE(error) << error.message();

    EXPECT_EQ(GetFileSize32(temp.WPath("big.bin")), 10u);
    EXPECT_EQ(GetFileSize64(temp.WPath("big.bin")), kSize);
}

TEST(FileUtilsTest, FileSizesOfWhatCannotBeOpened)
{
    TempFolder temp;
    temp.WriteFile("empty.txt", "");

    EXPECT_EQ(GetFileSize32(temp.WPath("missing")), 0u);
    EXPECT_EQ(GetFileSize64(temp.WPath("missing")), -1);
    EXPECT_EQ(GetFileSize32(temp.WPath()), 0u);
    EXPECT_EQ(GetFileSize64(temp.WPath()), -1);
    EXPECT_EQ(GetFileSize64(temp.WPath("empty.txt")), 0);
}

TEST(FileUtilsTest, GetFileLastWriteTimeGivesLocalFieldsAndLeavesOutputOnFailure)
{
    TempFolder temp;
    temp.WriteFile("file.txt");
    struct tm local {};
    local.tm_year = 2021 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    SetModifiedTime(temp.Path("file.txt"), ::mktime(&local), 250000000);

    xDateTime stamp(2000, 1, 1);
    ASSERT_TRUE(GetFileLastWriteTime(temp.WPath("file.txt"), stamp));
    EXPECT_EQ(stamp.year, 2021);
    EXPECT_EQ(stamp.month, 3);
    EXPECT_EQ(stamp.day, 4);
    EXPECT_EQ(stamp.dayOfWeek, 4);  // a Thursday
    EXPECT_EQ(stamp.hour, 5);
    EXPECT_EQ(stamp.minute, 6);
    EXPECT_EQ(stamp.second, 7);
    EXPECT_EQ(stamp.milliseconds, 250);

    xDateTime untouched(1999, 12, 31, 23, 59, 58, 7);
    EXPECT_FALSE(GetFileLastWriteTime(temp.WPath("missing"), untouched));
    EXPECT_EQ(untouched.ToString(), L"1999-12-31 23:59:58");
    EXPECT_EQ(untouched.milliseconds, 7);
}

TEST(FileUtilsTest, PathPieces)
{
    const struct
    {
        std::wstring path;
        std::wstring dir;
        std::wstring name;
        std::wstring ext;
    } cases[] = {
        {L"/a/b.txt", L"/a/", L"b.txt", L".txt"},
        {L"b.txt", L"b.txt", L"b.txt", L".txt"},
        {L"/a/b/", L"/a/b/", L"", L""},
        {L"/a.d/file", L"/a.d/", L"file", L".d/file"},
        {L"/a/archive.tar.gz", L"/a/", L"archive.tar.gz", L".gz"},
        {L"", L"", L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.path));
        EXPECT_EQ(GetFileDir(c.path), c.dir);
        EXPECT_EQ(GetFileName(c.path), c.name);
        EXPECT_EQ(GetFileName(WideToUtf8(c.path)), WideToUtf8(c.name));
        EXPECT_EQ(GetFileExt(c.path), c.ext);
    }
}

TEST(FileUtilsTest, ChangeFileExtCutsAtTheLastDot)
{
    const struct
    {
        std::wstring path;
        std::wstring extension;
        std::wstring expected;
    } cases[] = {
        {L"/logs/app.log", L".txt", L"/logs/app.txt"},
        {L"/logs/app", L".txt", L"/logs/app.txt"},
        {L"/logs.d/app", L".txt", L"/logs.txt"},
        {L"/logs/app.tar.gz", L"", L"/logs/app.tar"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChangeFileExt(c.path, c.extension), c.expected) << WideToUtf8(c.path);
    }
}

TEST(FileUtilsTest, AppendSeparatorChangesTheArgumentAndReturnsACopy)
{
    const struct
    {
        std::string input;
        std::string expected;
    } cases[] = {{"", ""}, {"/a", "/a/"}, {"/a/", "/a/"}, {"a", "a/"}};
    for (const auto& c : cases) {
        std::string narrow = c.input;
        EXPECT_EQ(AppendBackslashIfMissing(narrow), c.expected);
        EXPECT_EQ(narrow, c.expected);

        std::wstring wide = Utf8ToWide(c.input);
        EXPECT_EQ(AppendBackslashIfMissing(wide), Utf8ToWide(c.expected));
        EXPECT_EQ(wide, Utf8ToWide(c.expected));

        std::wstring slash = Utf8ToWide(c.input);
        EXPECT_EQ(AppendSlashIfMissing(slash), Utf8ToWide(c.expected));
        EXPECT_EQ(slash, Utf8ToWide(c.expected));
    }
}

namespace
{

struct OldFile
{
    std::string path;  // below the purged folder "purge"
    time_t age;
};

struct PurgeCase
{
    const char* name;
    std::vector<OldFile> files;
    std::wstring pattern;
    std::wstring nameFilter;
    bool recurse;
    bool removeEmptied;
    std::vector<std::string> remaining;  // every entry left below the temp folder
};

std::vector<std::string> ListTree(const std::string& root)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(fs::relative(entry.path(), root).generic_string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

TEST(FileUtilsTest, DeleteOldFilesCases)
{
    constexpr time_t kYoung = kHour;
    constexpr time_t kOld = 10 * kDay;
    const PurgeCase cases[] = {
        {"age boundary of 3 days",
         {{"stays.txt", 3 * kDay + 23 * kHour}, {"goes.txt", 4 * kDay}},
         L"*.txt", L"", false, false,
         {"purge", "purge/stays.txt"}},
        {"*.* matches every extension, none included",
         {{"a.txt", kOld}, {"b.log", kOld}, {"noext", kOld}, {"young.log", kYoung}},
         L"*.*", L"", false, false,
         {"purge", "purge/young.log"}},
        {"extension compare is exact and case-sensitive",
         {{"app.TXT", kOld}, {"app.txt", kOld}, {"app.txt.bak", kOld}},
         L" .txt ", L"", false, false,
         {"purge", "purge/app.TXT", "purge/app.txt.bak"}},
        {"name filter is a case-sensitive substring",
         {{"srv_1.log", kOld}, {"SRV_2.log", kOld}, {"other.log", kOld}},
         L"*.log", L"srv", false, false,
         {"purge", "purge/SRV_2.log", "purge/other.log"}},
        {"subfolders only when recursing",
         {{"top.txt", kOld}, {"sub/deep.txt", kOld}},
         L"*.txt", L"", false, false,
         {"purge", "purge/sub", "purge/sub/deep.txt"}},
        {"recursion reaches every level",
         {{"sub/deep.txt", kOld}, {"sub/deeper/deepest.txt", kOld}, {"sub/young.txt", kYoung}},
         L"*.txt", L"", true, false,
         {"purge", "purge/sub", "purge/sub/deeper", "purge/sub/young.txt"}},
        {"emptied folders are removed, the top one included",
         {{"sub/a.txt", kOld}, {"sub/deeper/b.txt", kOld}},
         L"*.txt", L"", true, true,
         {}},
        {"a non-matching or young file keeps its folder",
         {{"keep/a.txt", kOld}, {"keep/other.dat", kOld}, {"young/b.txt", kYoung}, {"gone/c.txt", kOld}},
         L"*.txt", L"", true, true,
         {"purge", "purge/keep", "purge/keep/other.dat", "purge/young", "purge/young/b.txt"}},
        {"a name filter miss keeps its folder",
         {{"sub/app_1.txt", kOld}, {"sub/web_1.txt", kOld}},
         L"*.txt", L"app", true, true,
         {"purge", "purge/sub", "purge/sub/web_1.txt"}},
    };

    for (const PurgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        fs::create_directory(temp.Path("purge"));
        for (const OldFile& file : c.files) {
            temp.WriteFile("purge/" + file.path);
            SetAge(temp.Path("purge/" + file.path), file.age);
        }

        DeleteOldFiles(temp.WPath("purge"), 3, c.pattern, c.nameFilter, c.recurse, c.removeEmptied);

        EXPECT_EQ(ListTree(temp.Path()), c.remaining);
    }
}

// Links to folders need a privilege on Windows; the walk's rule is the same.
#if !defined(_WIN32)
TEST(FileUtilsTest, DeleteOldFilesDoesNotFollowLinksToFolders)
{
    TempFolder temp;
    temp.WriteFile("purge/sub/old.txt");
    SetAge(temp.Path("purge/sub/old.txt"), 10 * kDay);
    temp.WriteFile("outside/old.txt");
    SetAge(temp.Path("outside/old.txt"), 10 * kDay);
    fs::create_directory_symlink(temp.Path("purge"), temp.Path("purge/sub/loop.txt"));
    fs::create_directory_symlink(temp.Path("outside"), temp.Path("purge/away"));

    DeleteOldFiles(temp.WPath("purge/"), 3, L"*.*", L"", true, true);

    EXPECT_FALSE(fs::exists(temp.Path("purge/sub/old.txt")));
    EXPECT_TRUE(fs::is_symlink(temp.Path("purge/sub/loop.txt")));
    EXPECT_TRUE(fs::is_symlink(temp.Path("purge/away")));
    EXPECT_TRUE(fs::exists(temp.Path("outside/old.txt")));
}
#endif

TEST(FileUtilsTest, DeleteOldFilesOfAMissingFolderDoesNothing)
{
    TempFolder temp;
    DeleteOldFiles(temp.WPath("missing"), 3, L"*.*", L"", true, true);
    EXPECT_TRUE(fs::is_directory(temp.Path()));
}
