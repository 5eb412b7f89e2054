#pragma once

// The Windows headers in the order they must come, and the few helpers the
// Windows side of src/platform shares. Included only by the .cpp files of
// this folder.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Handles.h"

namespace winplatform
{

// Starts Windows Sockets once per process (version 2.2); true when it runs.
// Called before the first socket of every entry point that makes one.
bool EnsureWinsock();

inline SOCKET ToSocket(xSocketHandle handle)
{
    return handle < 0 ? INVALID_SOCKET : static_cast<SOCKET>(handle);
}

inline xSocketHandle FromSocket(SOCKET socket)
{
    return socket == INVALID_SOCKET ? kInvalidSocketHandle : static_cast<xSocketHandle>(socket);
}

inline HANDLE ToHandle(xFileHandle handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

inline xFileHandle FromHandle(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE ? kInvalidFileHandle : reinterpret_cast<xFileHandle>(handle);
}

// A UTF-8 path with "/" or "\" separators as the wide path the system's W
// calls take: separators become "\", and an absolute drive or network path
// too long for the classic limit gets the "\\?\" prefix.
std::wstring ToSystemPath(const std::string& path);
// A wide path from the system as UTF-8 with "/" separators.
std::string FromSystemPath(const std::wstring& path);

// FILETIME (100-ns units since 1601 UTC) and seconds since 1970 UTC.
constexpr int64_t kFileTimeTicksPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

inline int64_t FileTimeTicks(const FILETIME& time)
{
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// The FILETIME of a moment in seconds (and nanoseconds) since 1970 UTC;
// false for one before 1601 or too late for the 64-bit count.
inline bool FileTimeOf(int64_t unixSeconds, uint32_t nanoseconds, FILETIME& out)
{
    if (unixSeconds < -kSecondsFrom1601To1970 ||
        unixSeconds > INT64_MAX / kFileTimeTicksPerSecond - kSecondsFrom1601To1970) {
        return false;
    }
    const auto ticks = static_cast<uint64_t>((unixSeconds + kSecondsFrom1601To1970) * kFileTimeTicksPerSecond +
                                             nanoseconds / 100);
    out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

// Closes the handle it holds.
class ScopedHandle
{
public:
    explicit ScopedHandle(HANDLE held = INVALID_HANDLE_VALUE) : handle(held) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
    HANDLE Get() const { return handle; }
    bool Valid() const { return handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle;
};

// xPathInfo from what the system reports of a file or folder (no link
// flag), and from an opened handle (the target's, when the path was a link).
void FillPathInfo(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, const FILETIME& written, xPathInfo& info);
bool QueryOpenedHandle(HANDLE handle, xPathInfo& info);

}  // namespace winplatform
