#include "Password.h"

#include "HostSystem.h"

namespace zendrohost
{

std::string GeneratePassword()
{
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    static constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;  // 57
    static constexpr size_t kLength = 16;
    // Bytes at or above the largest multiple of the alphabet size are
    // dropped, so every character is equally likely.
    static constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;

    std::string password;
    unsigned char bytes[64];
    for (int round = 0; round < 16 && password.size() < kLength; ++round) {
        if (!hostsystem::RandomBytes(bytes, sizeof(bytes))) {
            return {};
        }
        for (size_t i = 0; i < sizeof(bytes) && password.size() < kLength; ++i) {
            if (bytes[i] < kLimit) {
                password += kAlphabet[bytes[i] % kAlphabetSize];
            }
        }
    }
    return password.size() == kLength ? password : std::string();
}

}  // namespace zendrohost
