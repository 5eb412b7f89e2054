#include "foundation/Application.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "platform/Process.h"

// xApplication::Instance() is defined with the library's other single
// instances, in service/Instances.cpp.

std::wstring xApplication::GetModulePath()
{
    std::lock_guard<std::mutex> hold(cacheLock);
    if (modulePath.empty()) {
        // Stays empty when the path cannot be read, so the next call retries.
        modulePath = Utf8ToWide(ExecutablePath());
    }
    return modulePath;
}

std::wstring xApplication::GetModuleDir()
{
    return GetFileDir(GetModulePath());
}

namespace
{

constexpr char kInstanceIndexPrefix[] = "/instanceindex=";

// Reads a decimal number the way "%d" does (leading white space, an optional
// sign, at least one digit), clamped to the 32-bit range.
bool ScanDecimal(const char* text, int64_t& number)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    if (*text < '0' || *text > '9') {
        return false;
    }
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = std::min<int64_t>(magnitude * 10 + (*text - '0'), int64_t{INT32_MAX} + 1);
    }
    number = negative ? -magnitude : std::min<int64_t>(magnitude, INT32_MAX);
    return true;
}

}  // namespace

int32_t ParseInstanceIndex(const std::vector<std::string>& arguments)
{
    if (arguments.size() <= 1) {
        return 0;
    }
    const size_t prefixLength = std::strlen(kInstanceIndexPrefix);
    for (const std::string& argument : arguments) {
        if (argument.find(kInstanceIndexPrefix) == std::string::npos) {
            continue;
        }
        // Only the first argument carrying the text counts, read or not.
        int64_t number = 0;
        if (argument.compare(0, prefixLength, kInstanceIndexPrefix) != 0 ||
            !ScanDecimal(argument.c_str() + prefixLength, number) || number < 0) {
            return 0;
        }
        return static_cast<int32_t>(number);
    }
    return 0;
}

int32_t GetInstanceIndex()
{
    return ParseInstanceIndex(CommandLineArguments());
}

std::wstring GetLastErrorText()
{
    return GetErrorText(LastSystemError());
}

std::wstring GetErrorText(int errorCode)
{
    const std::string message = SystemErrorMessage(errorCode);
    if (message.empty()) {
        return {};
    }
    return WStrFormat(L"%ls.(%u)", Utf8ToWide(message).c_str(), static_cast<unsigned>(errorCode));
}
