#include "ftp/FTPLoginLockout.h"

#include <gtest/gtest.h>

namespace
{
CFTPLoginLockout::tagPolicy Policy(uint32_t failures, int64_t windowMs, int64_t durationMs)
{
    CFTPLoginLockout::tagPolicy policy;
    policy.nFailures = failures;
    policy.nWindowMs = windowMs;
    policy.nDurationMs = durationMs;
    return policy;
}
}  // namespace

TEST(FTPLoginLockoutTest, NFailuresWithinTheWindowLockTheAddressForTheDuration)
{
    CFTPLoginLockout lockout;
    const auto policy = Policy(3, 1000, 5000);
    EXPECT_FALSE(lockout.RecordFailure("10.0.0.1", policy, 0));
    EXPECT_FALSE(lockout.RecordFailure("10.0.0.1", policy, 400));
    // Failures spread wider than the window do not add up.
    EXPECT_FALSE(lockout.RecordFailure("10.0.0.1", policy, 1300));
    EXPECT_FALSE(lockout.IsLockedOut("10.0.0.1", policy, 1300));
    EXPECT_TRUE(lockout.RecordFailure("10.0.0.1", policy, 1350));
    EXPECT_TRUE(lockout.IsLockedOut("10.0.0.1", policy, 1350));
    EXPECT_FALSE(lockout.IsLockedOut("10.0.0.2", policy, 1350)) << "another address";
    // Failures while locked out do not extend the lockout.
    EXPECT_FALSE(lockout.RecordFailure("10.0.0.1", policy, 6000));
    EXPECT_TRUE(lockout.IsLockedOut("10.0.0.1", policy, 6349));
    EXPECT_FALSE(lockout.IsLockedOut("10.0.0.1", policy, 6351));
    // Afterwards it takes N new failures again.
    EXPECT_FALSE(lockout.RecordFailure("10.0.0.1", policy, 6400));
    EXPECT_FALSE(lockout.IsLockedOut("10.0.0.1", policy, 6400));
}

TEST(FTPLoginLockoutTest, OffByDefaultAndBoundedInMemory)
{
    CFTPLoginLockout lockout;
    const auto off = Policy(0, 1000, 5000);
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(lockout.RecordFailure("10.0.0.1", off, i));
    }
    EXPECT_FALSE(lockout.IsLockedOut("10.0.0.1", off, 100));
    EXPECT_EQ(lockout.TrackedAddresses(), 0u);

    // A scan from more addresses than the table holds: old entries give way
    // once they are no longer current, and the table never grows past the bound.
    const auto policy = Policy(2, 1000, 1000);
    for (size_t i = 0; i < CFTPLoginLockout::kMaxAddresses + 100; ++i) {
        lockout.RecordFailure("a" + std::to_string(i), policy, 0);
    }
    EXPECT_EQ(lockout.TrackedAddresses(), CFTPLoginLockout::kMaxAddresses);
    EXPECT_FALSE(lockout.RecordFailure("late", policy, 5000));
    EXPECT_TRUE(lockout.RecordFailure("late", policy, 5001));
    EXPECT_EQ(lockout.TrackedAddresses(), 1u) << "the stale entries went to make room";
    lockout.Prune(policy, 20000);
    EXPECT_EQ(lockout.TrackedAddresses(), 0u);
}
