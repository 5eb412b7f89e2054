// Settings given before a start: checked when given, in force from the next
// start, never changed under a running service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "service/ServiceOptions.h"

namespace
{
class ServiceOptionsTest : public ::testing::Test
{
protected:
    void TearDown() override { options.ResetToDefaults(); }
    CServiceOptions& options = CServiceOptions::Instance();
};
}  // namespace

TEST_F(ServiceOptionsTest, ASettingTakesEffectOnlyAtTheNextActivation)
{
    ASSERT_EQ(options.Active()->replyStyle, eReplyStyle::Classic);
    const auto before = options.Active();
    ASSERT_EQ(options.SetOption("replies", "standard"), CServiceOptions::kTaken);
    EXPECT_EQ(options.Pending().replyStyle, eReplyStyle::Standard);
    EXPECT_EQ(options.Active()->replyStyle, eReplyStyle::Classic);
    EXPECT_FALSE(UseStandardReplies());

    options.Activate();
    EXPECT_TRUE(UseStandardReplies());
    // A snapshot taken before stays as it was.
    EXPECT_EQ(before->replyStyle, eReplyStyle::Classic);
}

TEST_F(ServiceOptionsTest, ARefusedValueLeavesTheSettingAsItWas)
{
    ASSERT_EQ(options.SetOption("replies", "standard"), CServiceOptions::kTaken);
    EXPECT_EQ(options.SetOption("replies", "modern"), CServiceOptions::kRefusedValue);
    EXPECT_EQ(options.SetOption("replies", nullptr), CServiceOptions::kRefusedValue);
    EXPECT_EQ(options.SetOption("Replies", "classic"), CServiceOptions::kUnknownName);
    EXPECT_EQ(options.Pending().replyStyle, eReplyStyle::Standard);
}

TEST_F(ServiceOptionsTest, EverySettingIsDescribedWithItsDefault)
{
    for (const auto& row : CServiceOptions::Describe()) {
        EXPECT_NE(std::string(row.szName), "");
        EXPECT_NE(std::string(row.szValues), "");
        // The default is a value the setting takes.
        EXPECT_EQ(options.SetOption(row.szName, row.szDefault), CServiceOptions::kTaken) << row.szName;
    }
}

TEST_F(ServiceOptionsTest, LogFolderAndListenAddressAreCheckedAndNormalised)
{
    struct Case
    {
        const char* name;
        const char* value;
        int result;
    };
    const Case cases[] = {
        {"listen.address", "127.0.0.2", CServiceOptions::kTaken},
        {"listen.address", "0.0.0.0", CServiceOptions::kTaken},
        {"listen.address", "", CServiceOptions::kTaken},
        {"listen.address", "localhost", CServiceOptions::kRefusedValue},
        {"listen.address", "127.0.0.256", CServiceOptions::kRefusedValue},
        {"listen.address", "::1", CServiceOptions::kRefusedValue},
        {"log.folder", "/var/log/zendro", CServiceOptions::kTaken},
        {"log.folder", "", CServiceOptions::kTaken},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(options.SetOption(c.name, c.value), c.result) << c.name << "=" << c.value;
    }
    ASSERT_EQ(options.SetOption("listen.address", "127.0.0.2"), CServiceOptions::kTaken);
    EXPECT_EQ(options.Pending().listenAddress, "127.0.0.2");
    ASSERT_EQ(options.SetOption("listen.address", "0.0.0.0"), CServiceOptions::kTaken);
    EXPECT_EQ(options.Pending().listenAddress, "");  // every address

    // A relative folder is the working directory's, fixed when given; the
    // text stays UTF-8 with "/" separators on every system.
    const std::string workingFolder = std::filesystem::current_path().generic_string();
    const std::pair<const char*, std::string> folders[] = {
        {"logs/./zendro", workingFolder + "/logs/zendro"},
        {"logs/x/../\xE6\x97\xA5\xE5\xBF\x97", workingFolder + "/logs/\xE6\x97\xA5\xE5\xBF\x97"},
    };
    for (const auto& [value, expected] : folders) {
        ASSERT_EQ(options.SetOption("log.folder", value), CServiceOptions::kTaken) << value;
        EXPECT_EQ(options.Pending().logFolder, expected) << value;
    }
}
