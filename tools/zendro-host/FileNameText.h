#pragma once

// Text helpers for names the host builds from client-supplied text and the
// clock. Pure functions; any thread.
#include <ctime>
#include <string>

namespace zendrohost
{

// A GUID text as it may appear in a file name: braces dropped, every byte
// other than ASCII letters, digits, '-' and '_' turned into '_', cut to
// `maxLength` bytes; "unknown" when nothing is left.
std::string GuidForFileName(const std::string& guidText, size_t maxLength = 64);

// Local date as yyyymmdd and time as hhmmss.
std::string DateStamp(std::time_t when);
std::string TimeStamp(std::time_t when);

}  // namespace zendrohost
