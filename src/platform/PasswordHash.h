#pragma once

#include <string>

// Password hashes in the system's crypt(3) format ("$y$..." yescrypt, or any
// other method the system's crypt knows). Kept apart so that zendro-host,
// which links nothing of the library, builds the same code.

// Whether this build can check hashes at all.
bool PasswordHashSupported();

// A new yescrypt hash of `password` with a fresh random salt; empty when it
// cannot be made.
std::string HashPassword(const std::string& password);

// True when `password` hashes to `hash` (compared in constant time). False
// for a hash the system cannot read.
bool VerifyPasswordHash(const std::string& password, const std::string& hash);
