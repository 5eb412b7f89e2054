/*
 * Supplies the account password, either read from a file or drawn from the system's random bytes.
 * An existing file wins and is left unchanged; otherwise the generated password is returned only
 * once it has been written, with `created` telling the two cases apart.
 */
#include "Password.h"

#include "HostSystem.h"

#include <fstream>

namespace zendrohost
{

std::string GeneratePassword()
{
    // I, O, l, 0 and 1 are left out, as they are easily confused when read or typed.
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    static constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;  // 57
    static constexpr size_t kLength = 16;
    // Bytes at or above the largest multiple of the alphabet size are
    // dropped, so every character is equally likely.
    static constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;

    std::string password;
    unsigned char bytes[64];
    // 256 % 57 is 28, so kLimit is 228 and about one byte in nine is dropped. One round of 64
    // bytes nearly always yields 16 characters; the round limit keeps the loop finite.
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

bool ReadOrCreatePasswordFile(const std::string& path, std::string& password, bool& created, std::string& error)
{
    created = false;
    std::ifstream existing(hostsystem::PathFromUtf8(path));
    if (existing) {
        std::getline(existing, password);
        // getline removes only the '\n', so a file with CRLF line ends would otherwise keep a '\r'
        // in the password. Leading spaces stay.
        while (!password.empty() && (password.back() == '\r' || password.back() == ' ')) {
            password.pop_back();
        }
        if (password.empty()) {
            error = "--password-file '" + path + "' holds no password on its first line";
            return false;
        }
        return true;
    }
    password = GeneratePassword();
    if (password.empty()) {
        error = "cannot read the system's random source for the account password";
        return false;
    }
    hostsystem::NewFile file;
    int failure = 0;
    const std::string line = password + "\n";
    if (!file.Create(path, failure, true) || !file.Write(line.data(), line.size(), failure)) {
        error = "cannot write --password-file '" + path + "': " + hostsystem::ErrorText(failure);
        return false;
    }
    created = true;
    return true;
}

}  // namespace zendrohost
