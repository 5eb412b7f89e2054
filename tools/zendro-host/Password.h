#pragma once

// A password for the default account, made at start from the system's
// random source.
#include <string>

namespace zendrohost
{

// 16 letters and digits; empty when the random source cannot be read.
std::string GeneratePassword();

// The default account's password kept in a file (--password-file): its first
// line when the file exists, else a generated one written to a new file
// readable by its owner only. False with a reason when neither works or the
// file holds no password.
bool ReadOrCreatePasswordFile(const std::string& path, std::string& password, bool& created, std::string& error);

}  // namespace zendrohost
