// Settings given before a start: checked when given, in force from the next
// start, never changed under a running service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/PasswordHash.h"
#include "platform/Tls.h"
#include "service/AccountPermissions.h"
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

TEST_F(ServiceOptionsTest, CountsAreTakenInTheirRangeOnlyAndWaitForTheNextStart)
{
    struct Case
    {
        const char* name;
        const char* value;
        int result;
    };
    const Case cases[] = {
        {"login.fail-delay-ms", "0", CServiceOptions::kTaken},
        {"login.fail-delay-ms", "60000", CServiceOptions::kTaken},
        {"login.fail-delay-ms", "60001", CServiceOptions::kRefusedValue},
        {"login.fail-delay-ms", "-1", CServiceOptions::kRefusedValue},
        {"login.fail-delay-ms", " 5", CServiceOptions::kRefusedValue},
        {"login.fail-delay-ms", "5s", CServiceOptions::kRefusedValue},
        {"login.fail-delay-ms", "99999999999", CServiceOptions::kRefusedValue},
        {"login.attempts", "0", CServiceOptions::kRefusedValue},
        {"login.attempts", "1", CServiceOptions::kTaken},
        {"login.timeout-s", "0", CServiceOptions::kTaken},
        {"login.max-pending", "auto", CServiceOptions::kTaken},
        {"login.max-pending", "0", CServiceOptions::kRefusedValue},
        {"login.max-pending", "200", CServiceOptions::kTaken},
        {"connections.per-address", "0", CServiceOptions::kTaken},
        {"lockout.failures", "10", CServiceOptions::kTaken},
        {"lockout.window-s", "0", CServiceOptions::kRefusedValue},
        {"log.max-total-mb", "29", CServiceOptions::kRefusedValue},
        {"log.max-total-mb", "0", CServiceOptions::kTaken},
        {"log.max-total-mb", "", CServiceOptions::kRefusedValue},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(options.SetOption(c.name, c.value), c.result) << c.name << "=" << c.value;
    }
    options.ResetToDefaults();
    ASSERT_EQ(options.SetOption("login.fail-delay-ms", "250"), CServiceOptions::kTaken);
    ASSERT_EQ(options.SetOption("login.max-pending", "7"), CServiceOptions::kTaken);
    EXPECT_EQ(options.Active()->nLoginFailDelayMs, 1000u);
    options.Activate();
    EXPECT_EQ(options.Active()->nLoginFailDelayMs, 250u);
    EXPECT_EQ(PendingLoginLimit(*options.Active(), 50), 7u);
}

TEST_F(ServiceOptionsTest, AutomaticWaitingLoginsAreFourTimesTheLimitAndAtLeastSixteen)
{
    const tagServiceSettings defaults;
    EXPECT_EQ(PendingLoginLimit(defaults, 50), 200u);
    EXPECT_EQ(PendingLoginLimit(defaults, 2), 16u);
    EXPECT_EQ(PendingLoginLimit(defaults, 0), 16u);
    EXPECT_EQ(PendingLoginLimit(defaults, 10000), 40000u);
}

TEST_F(ServiceOptionsTest, FileTreeSettingsTakeTheirValuesOnly)
{
    const std::vector<std::tuple<const char*, const char*, int>> cases = {
        {"links.outside-home", "follow", CServiceOptions::kTaken},
        {"links.outside-home", "yes", CServiceOptions::kRefusedValue},
        {"upload.idle-timeout-s", "0", CServiceOptions::kTaken},
        {"upload.idle-timeout-s", "86400", CServiceOptions::kTaken},
        {"upload.idle-timeout-s", "86401", CServiceOptions::kRefusedValue},
        {"upload.idle-timeout-s", "-1", CServiceOptions::kRefusedValue},
        {"upload.idle-timeout-s", "", CServiceOptions::kRefusedValue},
        {"account.permissions", "dropbox:upload", CServiceOptions::kTaken},
        {"account.permissions", "dropbox:write", CServiceOptions::kRefusedValue},
        {"account.permissions", "upload", CServiceOptions::kRefusedValue},
    };
    for (const auto& [name, value, result] : cases) {
        EXPECT_EQ(options.SetOption(name, value), result) << name << "=" << value;
    }
    const tagServiceSettings pending = options.Pending();
    EXPECT_TRUE(pending.bLinksMayLeaveHome);
    EXPECT_EQ(pending.nUploadIdleTimeoutS, 86400u);
}

TEST_F(ServiceOptionsTest, AccountRightsComeFromTheNameThenTheStarThenAll)
{
    tagServiceSettings settings;
    EXPECT_EQ(AccountRightsOf(settings, "anyone"), kRightsAll);
    ASSERT_EQ(options.SetOption("account.permissions", "dropbox:upload"), CServiceOptions::kTaken);
    ASSERT_EQ(options.SetOption("account.permissions", "*:all,-delete"), CServiceOptions::kTaken);
    ASSERT_EQ(options.SetOption("account.permissions", "dropbox:upload,list"), CServiceOptions::kTaken);
    settings = options.Pending();
    EXPECT_EQ(AccountRightsOf(settings, "dropbox"), kRightUpload | kRightList) << "the later value wins";
    EXPECT_EQ(AccountRightsOf(settings, "device"), kRightsAll & ~kRightDelete);
}

// Builds without TLS or crypt(3) (the Windows one) refuse what needs them,
// so a host learns it from the setting and not from a silent plain server.
TEST_F(ServiceOptionsTest, TlsAndHashSettingsFollowWhatTheBuildSupports)
{
    const int tls = TlsSupported() ? CServiceOptions::kTaken : CServiceOptions::kRefusedValue;
    const int hashes = PasswordHashSupported() ? CServiceOptions::kTaken : CServiceOptions::kRefusedValue;
    EXPECT_EQ(options.SetOption("tls.mode", "allowed"), tls);
    EXPECT_EQ(options.SetOption("tls.mode", "required"), tls);
    EXPECT_EQ(options.SetOption("tls.mode", "off"), CServiceOptions::kTaken);
    EXPECT_EQ(options.SetOption("accounts.hashed", "yes"), hashes);
    EXPECT_EQ(options.SetOption("accounts.hashed", "no"), CServiceOptions::kTaken);
    EXPECT_EQ(options.SetOption("tls.handshake-timeout-s", "0"), CServiceOptions::kRefusedValue);
    EXPECT_EQ(options.SetOption("tls.data-resume", "required"), CServiceOptions::kTaken);
    EXPECT_TRUE(options.Pending().bTlsRequireResume);
}
