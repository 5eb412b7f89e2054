#pragma once

// A password for the default account, made at start from the system's
// random source.
#include <string>

namespace zendrohost
{

// 16 letters and digits; empty when the random source cannot be read.
std::string GeneratePassword();

}  // namespace zendrohost
