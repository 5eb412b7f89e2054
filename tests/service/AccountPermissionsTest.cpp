#include "service/AccountPermissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
TEST(AccountPermissionsTest, RightsTextsParseToTheirSets)
{
    struct Case
    {
        std::string text;
        bool parses;
        uint32_t rights;
    };
    const uint32_t everythingButDelete = kRightsAll & ~kRightDelete;
    const std::vector<Case> cases = {
        {"all", true, kRightsAll},
        {"none", true, 0},
        {"upload", true, kRightUpload},
        {"upload,list", true, kRightUpload | kRightList},
        {" download , mkdir ", true, kRightDownload | kRightMakeFolder},
        {"all,-delete", true, everythingButDelete},
        {"all,-delete,delete", true, kRightsAll},
        {"-all,upload", true, kRightUpload},
        {"overwrite,rename", true, kRightOverwrite | kRightRename},
        {"", false, 0},
        {",", false, 0},
        {"upload,", false, 0},
        {"Upload", false, 0},
        {"write", false, 0},
        {"-", false, 0},
        {"-none", false, 0},
        {"upload;list", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t rights = 0xDEAD;
        EXPECT_EQ(ParseAccountRights(c.text, rights), c.parses) << c.text;
        EXPECT_EQ(rights, c.parses ? c.rights : 0xDEAD) << c.text;
    }
}

TEST(AccountPermissionsTest, TheTextOfASetReadsBackToIt)
{
    for (uint32_t rights = 0; rights <= kRightsAll; ++rights) {
        uint32_t back = 0;
        ASSERT_TRUE(ParseAccountRights(AccountRightsText(rights), back)) << AccountRightsText(rights);
        EXPECT_EQ(back, rights);
    }
    EXPECT_EQ(AccountRightsText(kRightUpload | kRightList), "upload,list");
}

TEST(AccountPermissionsTest, TheSettingNamesTheAccountBeforeTheLastColon)
{
    struct Case
    {
        std::string value;
        bool parses;
        std::string account;
        uint32_t rights;
    };
    const std::vector<Case> cases = {
        {"dropbox:upload", true, "dropbox", kRightUpload},
        {"a:b:list", true, "a:b", kRightList},
        {"*:none", true, "*", 0},
        {":upload", false, "", 0},
        {"dropbox", false, "", 0},
        {"dropbox:", false, "", 0},
        {"dropbox:upload:", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string account;
        uint32_t rights = 0;
        EXPECT_EQ(ParseAccountPermissionSetting(c.value, account, rights), c.parses) << c.value;
        if (c.parses) {
            EXPECT_EQ(account, c.account);
            EXPECT_EQ(rights, c.rights);
        }
    }
}
}  // namespace
