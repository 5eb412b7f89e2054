#pragma once

// A password for the default account, made at start from /dev/urandom.
#include <string>

namespace zendrohost
{

// 16 letters and digits; empty when /dev/urandom cannot be read.
std::string GeneratePassword();

}  // namespace zendrohost
