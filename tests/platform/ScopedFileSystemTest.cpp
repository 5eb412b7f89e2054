#include "platform/ScopedFileSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace
{
namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A home folder with links of every kind, a folder beside it whose files
// must stay out of reach, and a run with the kernel's resolution and one
// with the component walk that stands in for it on older kernels.
class ScopedFileSystemTest : public testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        if (!testsupport::CanMakeSymlinks()) {
            GTEST_SKIP() << testsupport::kNoSymlinks;
        }
        ForceScopedWalkForTests(GetParam());
        fs::create_directories(home + "/sub");
        fs::create_directories(base / "outside/dir");
        WriteFile(home + "/in.txt", "inside");
        WriteFile(home + "/sub/deep.txt", "deep");
        WriteFile(base / "outside/secret.txt", "secret");
        Link("../outside/secret.txt", "toSecret");
        Link("../outside", "toOutsideDir");
        Link(home + "/in.txt", "absoluteIn");
        Link("sub/deep.txt", "toDeep");
        Link("sub", "toSub");
        Link("../in.txt", "sub/up");
        Link("../../home/in.txt", "sub/climbBack");
        Link("../outside/planted.txt", "danglingOut");
        Link("made.txt", "danglingIn");
        Link("loop", "loop");
    }
    void TearDown() override { ForceScopedWalkForTests(false); }

    void Link(const std::string& target, const std::string& name) { fs::create_symlink(target, home + "/" + name); }

    xFolderScope Scope(bool linksMayLeave = false) const { return xFolderScope{home + "/", linksMayLeave}; }
    std::string In(const std::string& name) const { return home + "/" + name; }

    bool Exists(const std::string& name, bool linksMayLeave = false)
    {
        xPathInfo info;
        return ScopedQueryPath(Scope(linksMayLeave), In(name), info);
    }

    TempDir base;
    const std::string home = base / "home";
};

TEST_P(ScopedFileSystemTest, LinksAreFollowedOnlyWhileTheyStayInside)
{
    struct Case
    {
        std::string name;
        bool reached;           // confined to the home folder
        bool reachedFollowing;  // links allowed to lead anywhere
        bool leaves;            // refused because a link leads out
    };
    const std::vector<Case> cases = {
        {"", true, true, false},
        {"in.txt", true, true, false},
        {"sub", true, true, false},
        {"sub/deep.txt", true, true, false},
        {"toDeep", true, true, false},
        {"toSub/deep.txt", true, true, false},
        {"sub/up", true, true, false},
        {"toSecret", false, true, true},
        {"toOutsideDir", false, true, true},
        {"toOutsideDir/dir", false, true, true},
        {"toOutsideDir/secret.txt", false, true, true},
        {"toOutsideDir/missing", false, false, true},
        {"absoluteIn", false, true, true},    // absolute targets are never followed
        {"sub/climbBack", false, true, true}, // neither are climbs above the root
        {"danglingOut", false, false, true},
        {"danglingIn", false, false, false},
        {"loop", false, false, false},
        {"missing", false, false, false},
        {"in.txt/below", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Exists(c.name), c.reached) << c.name;
        EXPECT_EQ(Exists(c.name, true), c.reachedFollowing) << c.name;
        EXPECT_EQ(ScopedPathLeaves(Scope(), In(c.name)), c.leaves) << c.name;
        EXPECT_FALSE(ScopedPathLeaves(Scope(true), In(c.name))) << c.name;
    }
    xPathInfo info;
    ASSERT_TRUE(ScopedQueryPath(Scope(), In("toDeep"), info));
    EXPECT_TRUE(info.bRegularFile);
    EXPECT_EQ(info.nSize, 4);
    EXPECT_FALSE(ScopedQueryPath(Scope(), base / "outside/secret.txt", info)) << "a path that is not below the root";
    EXPECT_FALSE(ScopedQueryPath(Scope(), home + "x/in.txt", info)) << "a sibling that shares the root's prefix";
    EXPECT_TRUE(ScopedQueryPath(xFolderScope{}, base / "outside/secret.txt", info)) << "no root, no confinement";
}

TEST_P(ScopedFileSystemTest, NothingOutsideIsOpenedMadeOrDeleted)
{
    xFile file;
    EXPECT_FALSE(ScopedOpenFile(Scope(), In("toSecret"), eFileMode::Read, file));
    EXPECT_FALSE(ScopedOpenFile(Scope(), In("toSecret"), eFileMode::CreateReadWrite, file));
    EXPECT_FALSE(ScopedOpenFile(Scope(), In("toSecret"), eFileMode::AppendReadWrite, file));
    for (const auto mode : {eFileMode::CreateReadWrite, eFileMode::CreateNew, eFileMode::AppendReadWrite}) {
        EXPECT_FALSE(ScopedOpenFile(Scope(), In("danglingOut"), mode, file));
        EXPECT_FALSE(ScopedOpenFile(Scope(), In("toOutsideDir/new.txt"), mode, file));
    }
    EXPECT_FALSE(ScopedCreateFolder(Scope(), In("toOutsideDir/made")));
    EXPECT_FALSE(ScopedCreateFolder(Scope(), In("toSecret")));
    EXPECT_FALSE(ScopedDeleteFile(Scope(), In("toSecret")));
    EXPECT_FALSE(ScopedDeleteFile(Scope(), In("toOutsideDir/secret.txt")));
    EXPECT_FALSE(ScopedOpenFile(Scope(), In("sub"), eFileMode::Read, file)) << "a folder is no file";

    EXPECT_EQ(ReadFile(base / "outside/secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(base / "outside/planted.txt"));
    EXPECT_FALSE(fs::exists(base / "outside/new.txt"));
    EXPECT_FALSE(fs::exists(base / "outside/made"));
    EXPECT_TRUE(fs::is_symlink(In("toSecret")));
}

TEST_P(ScopedFileSystemTest, InsideEverythingWorksThroughLinks)
{
    xFile file;
    ASSERT_TRUE(ScopedOpenFile(Scope(), In("toSub/new.txt"), eFileMode::CreateNew, file));
    EXPECT_TRUE(file.Write("new", 3));
    file.Close();
    EXPECT_EQ(ReadFile(In("sub/new.txt")), "new");
    EXPECT_FALSE(ScopedOpenFile(Scope(), In("sub/new.txt"), eFileMode::CreateNew, file)) << "the name is taken";

    ASSERT_TRUE(ScopedOpenFile(Scope(), In("danglingIn"), eFileMode::CreateReadWrite, file));
    file.Close();
    EXPECT_TRUE(fs::is_regular_file(In("made.txt")));

    ASSERT_TRUE(ScopedOpenFile(Scope(), In("toDeep"), eFileMode::AppendReadWrite, file));
    EXPECT_TRUE(file.Write("+", 1));
    EXPECT_EQ(file.Size(), 5);
    file.Close();
    EXPECT_EQ(ReadFile(In("sub/deep.txt")), "deep+");

    EXPECT_TRUE(ScopedCreateFolder(Scope(), In("toSub/made")));
    EXPECT_TRUE(fs::is_directory(In("sub/made")));
    EXPECT_FALSE(ScopedCreateFolder(Scope(), In("sub/made"))) << "already there";
    EXPECT_FALSE(ScopedCreateFolder(Scope(), In("a/b"))) << "no parent";

    // Deleting a link removes the link, never what it points to.
    EXPECT_TRUE(ScopedDeleteFile(Scope(), In("toDeep")));
    EXPECT_FALSE(fs::is_symlink(In("toDeep")));
    EXPECT_EQ(ReadFile(In("sub/deep.txt")), "deep+");
    EXPECT_FALSE(ScopedDeleteFile(Scope(), In("sub"))) << "never a folder";
    EXPECT_FALSE(ScopedDeleteFile(Scope(), In("toSub"))) << "nor a link to one";
    EXPECT_TRUE(ScopedDeleteFile(Scope(), In("in.txt")));
    EXPECT_FALSE(fs::exists(In("in.txt")));
}

TEST_P(ScopedFileSystemTest, FollowingLinksAnywhereIsTheSettingsChoice)
{
    xFile file;
    ASSERT_TRUE(ScopedOpenFile(Scope(true), In("toSecret"), eFileMode::Read, file));
    char buffer[16] = {};
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 6);
    file.Close();
    EXPECT_TRUE(ScopedCreateFolder(Scope(true), In("toOutsideDir/made")));
    EXPECT_TRUE(fs::is_directory(base / "outside/made"));
}

// An upload's folder is resolved once; its file is then opened by name,
// under the same rule as a whole path.
TEST_P(ScopedFileSystemTest, AFolderOpensItsFilesByNameUnderTheSameRule)
{
    struct Case
    {
        std::string folder;
        std::string name;
        eFileMode mode;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"", "in.txt", eFileMode::Read, true},
        {"sub", "up", eFileMode::Read, true},            // a link out of the folder, still inside
        {"toSub", "deep.txt", eFileMode::Read, true},    // the folder reached through a link
        {"", "toSecret", eFileMode::Read, false},
        {"", "toSecret", eFileMode::CreateReadWrite, false},
        {"", "danglingOut", eFileMode::CreateReadWrite, false},
        {"", "danglingOut", eFileMode::CreateNew, false},
        {"", "absoluteIn", eFileMode::Read, false},
        {"sub", "climbBack", eFileMode::Read, false},
        {"", "sub", eFileMode::Read, false},             // a folder is no file
        {"", "sub/deep.txt", eFileMode::Read, false},    // one name, not a path
        {"", "..", eFileMode::Read, false},
        {"", "missing", eFileMode::Read, false},
    };
    for (const Case& c : cases) {
        xScopedFolder folder;
        ASSERT_TRUE(folder.Open(Scope(), In(c.folder))) << c.folder;
        xFile file;
        EXPECT_EQ(folder.OpenFile(c.name, c.mode, file), c.opened) << c.folder << " " << c.name;
        EXPECT_EQ(file.IsOpen(), c.opened) << c.folder << " " << c.name;
    }
    EXPECT_EQ(ReadFile(base / "outside/secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(base / "outside/planted.txt"));

    xScopedFolder folder;
    EXPECT_FALSE(folder.Open(Scope(), In("toOutsideDir")));
    EXPECT_FALSE(folder.Open(Scope(), In("in.txt")));
    EXPECT_FALSE(folder.Open(Scope(), In("missing")));
    ASSERT_TRUE(folder.Open(Scope(), In("toSub")));
    xFile file;
    ASSERT_TRUE(folder.OpenFile("new.txt", eFileMode::CreateNew, file));
    EXPECT_TRUE(file.Write("new", 3));
    file.Close();
    EXPECT_EQ(ReadFile(In("sub/new.txt")), "new");
    EXPECT_FALSE(folder.OpenFile("new.txt", eFileMode::CreateNew, file)) << "the name is taken";
    ASSERT_TRUE(folder.Open(Scope(), In("")));
    ASSERT_TRUE(folder.OpenFile("danglingIn", eFileMode::CreateReadWrite, file));
    file.Close();
    EXPECT_TRUE(fs::is_regular_file(In("made.txt")));
    ASSERT_TRUE(folder.Open(Scope(true), In("")));
    EXPECT_TRUE(folder.OpenFile("toSecret", eFileMode::Read, file)) << "the setting lets links lead anywhere";
}

TEST_P(ScopedFileSystemTest, AClaimKeyNamesAFileHoweverItsFolderWasReached)
{
    xScopedFolder sub;
    xScopedFolder throughLink;
    xScopedFolder top;
    ASSERT_TRUE(sub.Open(Scope(), In("sub")));
    ASSERT_TRUE(throughLink.Open(Scope(), In("toSub")));
    ASSERT_TRUE(top.Open(Scope(), In("")));
    EXPECT_FALSE(sub.ClaimKey("a.jpg").empty());
    EXPECT_EQ(sub.ClaimKey("a.jpg"), throughLink.ClaimKey("a.jpg"));
    EXPECT_NE(sub.ClaimKey("a.jpg"), sub.ClaimKey("b.jpg"));
    EXPECT_NE(sub.ClaimKey("a.jpg"), top.ClaimKey("a.jpg"));
    EXPECT_TRUE(xScopedFolder().ClaimKey("a.jpg").empty());
}

TEST_P(ScopedFileSystemTest, AListingNeverDescribesWhatLiesOutside)
{
    std::map<std::string, std::pair<bool, xPathInfo>> seen;
    xScopedFolderReader reader;
    ASSERT_TRUE(reader.Open(Scope(), In("")));
    std::string name;
    bool known = false;
    xPathInfo info;
    while (reader.Next(name, known, info)) {
        seen[name] = {known, info};
    }
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_FALSE(seen.count(".") || seen.count(".."));
    EXPECT_TRUE(seen["in.txt"].first);
    EXPECT_EQ(seen["in.txt"].second.nSize, 6);
    EXPECT_TRUE(seen["toDeep"].first);
    EXPECT_EQ(seen["toDeep"].second.nSize, 4);
    EXPECT_TRUE(seen["toSub"].second.bFolder);
    for (const char* hidden : {"toSecret", "toOutsideDir", "absoluteIn", "danglingOut", "loop"}) {
        EXPECT_FALSE(seen[hidden].first) << hidden;
    }
    EXPECT_FALSE(reader.Open(Scope(), In("toOutsideDir")));
    EXPECT_FALSE(reader.Open(Scope(), In("in.txt")));
    EXPECT_TRUE(reader.Open(Scope(), In("toSub")));
}

INSTANTIATE_TEST_SUITE_P(Resolution, ScopedFileSystemTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("ComponentWalk") : std::string("Kernel");
                         });

}  // namespace
