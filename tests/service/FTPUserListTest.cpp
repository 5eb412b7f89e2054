#include "service/FTPUserList.h"

#include <gtest/gtest.h>

#include "platform/PasswordHash.h"
#include "service/ServiceOptions.h"

TEST(FTPUserListTest, HomeFolderGetsOneTrailingSeparator)
{
    CFTPUserList list;
    list.AddAccount("a", "p", "/srv/ftp", 0);
    list.AddAccount("b", "p", "/srv/ftp/", 0);
    list.AddAccount("c", "p", "", 0);
    std::wstring home;
    ASSERT_TRUE(list.FindAccount("a", "p", home));
    EXPECT_EQ(home, L"/srv/ftp/");
    ASSERT_TRUE(list.FindAccount("b", "p", home));
    EXPECT_EQ(home, L"/srv/ftp/");
    ASSERT_TRUE(list.FindAccount("c", "p", home));
    EXPECT_EQ(home, L"");
}

TEST(FTPUserListTest, MatchingRules)
{
    CFTPUserList list;
    list.AddAccount("bob", "one", "/home/bob1", 0);
    list.AddAccount("bob", "two", "/home/bob2", 7);
    list.AddAccount("bob", "one", "/home/bob3", 0);
    list.AddAccount("anonymous", "stored", "/home/anon", 0);
    list.AddAccount("eve", "", "/home/eve", 0);
    struct Case
    {
        const char* user;
        const char* password;
        const wchar_t* home;  // nullptr: no match
    };
    const Case cases[] = {
        {"bob", "one", L"/home/bob1/"},        // the earlier account wins
        {"bob", "two", L"/home/bob2/"},
        {"bob", "ONE", nullptr},               // case-sensitive
        {"Bob", "one", nullptr},
        {"anonymous", "anything", L"/home/anon/"},
        {"anonymous", "", L"/home/anon/"},     // PASS itself refuses empty passwords
        {"Anonymous", "anything", nullptr},
        {"Anonymous", "stored", nullptr},
        {"eve", "", L"/home/eve/"},
        {"mallory", "x", nullptr},
    };
    for (const auto& c : cases) {
        std::wstring home = L"untouched";
        const bool found = list.FindAccount(c.user, c.password, home);
        EXPECT_EQ(found, c.home != nullptr) << c.user << "/" << c.password;
        EXPECT_EQ(home, c.home != nullptr ? c.home : L"untouched") << c.user << "/" << c.password;
    }
}

TEST(FTPUserListTest, AnonymousNeedsAnAccountOfThatName)
{
    CFTPUserList list;
    list.AddAccount("bob", "one", "/home/bob", 0);
    std::wstring home;
    EXPECT_FALSE(list.FindAccount("anonymous", "guest", home));
}

TEST(FTPUserListTest, NullTextsAreStoredEmptyAndUtf8HomeReachesWideText)
{
    CFTPUserList list;
    list.AddAccount(nullptr, nullptr, nullptr, 0);
    list.AddAccount("dev", "pw", "/srv/kam\xC3\xA9ra/\xE6\x97\xA5", 0);
    std::wstring home;
    EXPECT_TRUE(list.FindAccount("", "", home));
    EXPECT_EQ(home, L"");
    ASSERT_TRUE(list.FindAccount("dev", "pw", home));
    EXPECT_EQ(home, L"/srv/kam\u00E9ra/\u65E5/");
    list.ClearAccounts();
    EXPECT_EQ(list.Count(), 0u);
}

// accounts.hashed: the stored passwords are hashes, checked at every login;
// a plain password stored then matches nothing, and the setting is read at
// the login, not when the account was added.
TEST(FTPUserListTest, HashedAccounts)
{
    if (!PasswordHashSupported()) {
        GTEST_SKIP() << "no password hashes in this build";
    }
    CServiceOptions& options = CServiceOptions::Instance();
    CFTPUserList list;
    list.AddAccount("bob", HashPassword("one").c_str(), "/home/bob1", 0);
    list.AddAccount("bob", HashPassword("two").c_str(), "/home/bob2", 0);
    list.AddAccount("plain", "secret", "/home/plain", 0);
    list.AddAccount("anonymous", "", "/home/anon", 0);
    ASSERT_EQ(options.SetOption("accounts.hashed", "yes"), CServiceOptions::kTaken);
    options.Activate();
    std::wstring home;
    EXPECT_TRUE(list.FindAccount("bob", "two", home));
    EXPECT_EQ(home, L"/home/bob2/");
    EXPECT_FALSE(list.FindAccount("bob", "three", home));
    EXPECT_FALSE(list.FindAccount("plain", "secret", home));
    EXPECT_TRUE(list.FindAccount("anonymous", "guest@", home));
    EXPECT_EQ(home, L"/home/anon/");
    options.ResetToDefaults();
    EXPECT_TRUE(list.FindAccount("plain", "secret", home));
    EXPECT_FALSE(list.FindAccount("bob", "one", home));
}
