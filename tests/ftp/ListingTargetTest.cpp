#include "ftp/ListingTarget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <vector>

#include "foundation/StrUtils.h"
#include "ftp/HomeJail.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace
{
// Every file and folder below `root`, sorted.
std::vector<std::string> EntriesBelow(const std::string& root)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(testsupport::TextOf(entry.path()));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(ListingTargetTest, OptionsBeforeThePathAreSkipped)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"-a", ""},
        {"-la", ""},
        {"-l -a", ""},
        {"  -1  ", ""},
        {"-R sub", "sub"},
        {"-la my folder", "my folder"},
        {"-a  /a/b", "/a/b"},
        {"sub", "sub"},
        {"sub -l", "sub -l"},  // options only lead
        {"/x/-y", "/x/-y"},
        {"in-small*", "in-small*"},
        {" name", "name"},
        {"--", ""},
        {"-", ""},
    };
    for (const auto& [param, path] : cases) {
        EXPECT_EQ(ListArgumentPath(param), path) << "[" << param << "]";
    }
}

class ListingTargetDiskTest : public ::testing::Test, public homejail::HomeJail
{
protected:
    void SetUp() override
    {
        fs::create_directories(home + "sub/deeper");
        testsupport::WriteFile(home + "sub/a.txt", "a");
        testsupport::WriteFile(home + "top.txt", "t");
    }

    // Resolves `path` from the current folder `current`; false when missing.
    bool Resolve(const std::string& current, const std::string& path, tagListingRequest& request)
    {
        return ResolveListingTarget(xFolderScope{home, false}, Utf8ToWide(home), Utf8ToWide(current), path, request);
    }
};

TEST_F(ListingTargetDiskTest, FoldersFilesPatternsAndMissingPaths)
{
    struct Case
    {
        std::string current;
        std::string path;
        bool found;
        std::string folder;  // below home, without trailing "/"
        std::string pattern;
        bool single;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"/", "", true, "", "", false, ""},
        {"/", "sub", true, "sub", "", false, ""},
        {"/", "/sub/", true, "sub", "", false, ""},
        {"/sub", "", true, "sub", "", false, ""},
        {"/sub", "..", true, "sub", "", false, ""},  // a name never climbs above the current folder
        {"/sub/", "deeper", true, "sub/deeper", "", false, ""},
        {"/", "top.txt", true, "", "top.txt", true, ""},
        {"/", "sub/a.txt", true, "sub", "a.txt", true, "sub/"},
        {"/sub", "/top.txt", true, "", "top.txt", true, "/"},
        {"/", "*.txt", true, "", "*.txt", false, ""},
        {"/", "sub/?.txt", true, "sub", "?.txt", false, "sub/"},
        {"/", "sub/none*", true, "sub", "none*", false, "sub/"},
        {"/", "missing", false, "", "", false, ""},
        {"/", "missing/*.txt", false, "", "", false, ""},
        {"/", "top.txt/x", false, "", "", false, ""},
        {"/gone", "", false, "", "", false, ""},
        {"/", "../../../*", true, "", "*", false, "../../../"},  // contained: the home folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current + " " + c.path);
        tagListingRequest request;
        request.format = eListingFormat::Names;
        ASSERT_EQ(Resolve(c.current, c.path, request), c.found);
        if (!c.found) {
            continue;
        }
        std::string folder = WideToUtf8(request.strFolder);
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        EXPECT_EQ(folder, c.folder.empty() ? home.substr(0, home.size() - 1) : home + c.folder);
        EXPECT_EQ(request.strPattern, c.pattern);
        EXPECT_EQ(request.bSingleName, c.single);
        EXPECT_EQ(request.strNamePrefix, c.prefix);
        EXPECT_EQ(request.format, eListingFormat::Names);  // left as the caller set it
    }
    // Nothing was made for any of them.
    EXPECT_EQ(EntriesBelow(home), (std::vector<std::string>{home + "sub", home + "sub/a.txt", home + "sub/deeper",
                                                             home + "top.txt"}));
    ExpectNothingOutsideHome();
}

TEST_F(ListingTargetDiskTest, HostilePathsStayInsideAndCreateNothing)
{
    const auto before = EntriesBelow(base.Path());
    for (const std::string& text : homejail::HostileTexts()) {
        tagListingRequest request;
        if (Resolve("/", text, request)) {
            EXPECT_EQ(WideToUtf8(request.strFolder).rfind(home.substr(0, home.size() - 1), 0), 0u) << text;
        }
    }
    EXPECT_EQ(EntriesBelow(base.Path()), before);
    ExpectNothingOutsideHome();
}

}  // namespace
