/*
 * Turns a GUID text or a clock time into text for a file name; both stamps go through FormatLocal
 * and so use local time.
 */
#include "FileNameText.h"

#include <cstdio>

#include "HostSystem.h"

namespace zendrohost
{
namespace
{
bool IsSafeFileNameByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string FormatLocal(std::time_t when, const char* format)
{
    const std::tm local = hostsystem::LocalTime(when);
    char text[32];
    const size_t length = std::strftime(text, sizeof(text), format, &local);
    return std::string(text, length);
}
}  // namespace

std::string GuidForFileName(const std::string& guidText, size_t maxLength)
{
    std::string name;
    for (const char c : guidText) {
        if (c == '{' || c == '}') {
            continue;
        }
        // Braces are skipped before this test and do not count: "{AB.1}" with maxLength 3 gives
        // "AB_", the '.' having become '_'.
        if (name.size() == maxLength) {
            break;
        }
        name += IsSafeFileNameByte(c) ? c : '_';
    }
    return name.empty() ? "unknown" : name;
}

std::string DateStamp(std::time_t when)
{
    return FormatLocal(when, "%Y%m%d");
}

std::string TimeStamp(std::time_t when)
{
    return FormatLocal(when, "%H%M%S");
}

}  // namespace zendrohost
