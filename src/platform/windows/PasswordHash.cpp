#include "platform/PasswordHash.h"

// No crypt(3) in the Windows build: hashed account lists are refused.

bool PasswordHashSupported()
{
    return false;
}

std::string HashPassword(const std::string&)
{
    return std::string();
}

bool VerifyPasswordHash(const std::string&, const std::string&)
{
    return false;
}
