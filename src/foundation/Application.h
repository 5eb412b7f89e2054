#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The host process the library lives in: its executable and folder. One
// static instance; any thread (the path cache is filled once under cacheLock).
class xApplication
{
public:
    static xApplication& Instance();

    // Full path of the host's executable, or empty.
    std::wstring GetModulePath();
    // Its folder with a trailing "/", or empty.
    std::wstring GetModuleDir();

private:
    std::mutex cacheLock;
    std::wstring modulePath;  // cacheLock
};

// The number of the first "/instanceindex=N" argument; 0 when absent, not a
// number or negative.
int32_t GetInstanceIndex();
// The rule of GetInstanceIndex over a given argument list, program path first.
int32_t ParseInstanceIndex(const std::vector<std::string>& arguments);

// "%s.(%u)" of the system message for the last system error and its code; empty when the
// system has no message. Call right after the failed call, on its thread.
std::wstring GetLastErrorText();
std::wstring GetErrorText(int errorCode);
