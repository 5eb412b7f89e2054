#include "datachannel/DirectoryListing.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "foundation/DateTime.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"

namespace
{
// Last-write time of the entry itself (folders included) as local time;
// the current time when it cannot be read.
xDateTime LastWriteTime(const std::filesystem::directory_entry& entry)
{
    std::error_code error;
    const auto written = entry.last_write_time(error);
    if (error) {
        return xDateTime();
    }
    const auto system = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(written));
    const std::time_t seconds = std::chrono::system_clock::to_time_t(system);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return xDateTime();
    }
    xDateTime result(static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                     static_cast<uint16_t>(local.tm_mday), static_cast<uint16_t>(local.tm_hour),
                     static_cast<uint16_t>(local.tm_min), static_cast<uint16_t>(local.tm_sec));
    result.ApplyFloor();
    return result;
}

std::wstring ListingLine(const std::filesystem::directory_entry& entry)
{
    std::error_code error;
    const bool isFolder = entry.is_directory(error);
    long long size = 0;
    if (!isFolder) {
        const auto bytes = entry.file_size(error);
        size = error ? 0 : static_cast<long long>(bytes);
    }
    const xDateTime written = LastWriteTime(entry);

    std::wstring line = isFolder ? L"drwx------" : L"-rwx------";
    line += L" 1 user group ";
    line += WStrFormat(L"%14lld ", size);
    line += AnsiToWide(written.ToListingDate());
    line += L" ";
    line += Utf8ToWide(entry.path().filename().string());
    line += L"\r\n";
    return line;
}
}  // namespace

bool BuildListing(std::wstring folder, std::wstring& out)
{
    AppendBackslashIfMissing(folder);
    std::error_code error;
    std::filesystem::directory_iterator entries(WideToUtf8(folder), error);
    if (error) {
        return false;
    }
    out.clear();
    // One stat per entry for the date; the listing is built whole in memory.
    for (const std::filesystem::directory_iterator end; entries != end;) {
        out += ListingLine(*entries);
        entries.increment(error);
        if (error) {
            break;
        }
    }
    return true;
}
