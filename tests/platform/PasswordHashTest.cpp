#include "platform/PasswordHash.h"

#include <gtest/gtest.h>

TEST(PasswordHashTest, YescryptHashesCheckOnlyTheirPassword)
{
    if (!PasswordHashSupported()) {
        GTEST_SKIP() << "no password hashes in this build";
    }
    const std::string hash = HashPassword("correct horse");
    ASSERT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    EXPECT_NE(HashPassword("correct horse"), hash) << "each hash has a salt of its own";
    struct Case
    {
        std::string password;
        std::string hash;
        bool matches;
    };
    const Case cases[] = {
        {"correct horse", hash, true},
        {"correct horse ", hash, false},
        {"Correct horse", hash, false},
        {"", hash, false},
        {"correct horse", hash.substr(0, hash.size() - 1), false},  // a cut hash
        {"correct horse", "", false},
        {"correct horse", "*", false},
        {"correct horse", "$y$garbage", false},
        {"correct horse", "correct horse", false},  // a plain password is no hash
    };
    for (const Case& test : cases) {
        EXPECT_EQ(VerifyPasswordHash(test.password, test.hash), test.matches)
            << "'" << test.password << "' against '" << test.hash << "'";
    }
}
