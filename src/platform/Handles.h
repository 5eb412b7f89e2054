#pragma once

#include <cstdint>

// Sockets and open files as the system names them: descriptors on Linux,
// SOCKET and HANDLE values on Windows. Both are held in one signed type, so
// -1 is the invalid value on every platform and "< 0" tests keep working.
using xSocketHandle = std::intptr_t;
using xFileHandle = std::intptr_t;

constexpr xSocketHandle kInvalidSocketHandle = -1;
constexpr xFileHandle kInvalidFileHandle = -1;
