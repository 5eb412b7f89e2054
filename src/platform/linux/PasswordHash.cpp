#include "platform/PasswordHash.h"

#include <crypt.h>

#include <memory>

namespace
{
// yescrypt's default cost of the system's libxcrypt.
constexpr unsigned long kDefaultCost = 0;

bool SameText(const std::string& a, const char* b)
{
    const std::string other = b != nullptr ? b : "";
    if (a.size() != other.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ other[i]);
    }
    return difference == 0;
}
}  // namespace

bool PasswordHashSupported()
{
    return true;
}

std::string HashPassword(const std::string& password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", kDefaultCost, nullptr, 0, setting, sizeof(setting)) == nullptr) {
        return std::string();
    }
    // crypt_data is some 32 KiB: on the heap, not on a worker's stack.
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    return hash != nullptr && hash[0] != '*' ? std::string(hash) : std::string();
}

bool VerifyPasswordHash(const std::string& password, const std::string& hash)
{
    if (hash.empty() || hash[0] == '*') {
        return false;
    }
    auto data = std::make_unique<crypt_data>();
    const char* computed = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    return computed != nullptr && computed[0] != '*' && SameText(hash, computed);
}
