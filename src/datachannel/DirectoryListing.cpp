#include "datachannel/DirectoryListing.h"

#include <vector>

#include "foundation/DateTime.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace
{
// Last-write time of the entry itself (folders included) as local time;
// the current time when it cannot be read.
xDateTime LastWriteTime(bool known, const xPathInfo& info)
{
    xLocalTime local;
    if (!known || !LocalTimeOf(info.nWriteSeconds, 0, local)) {
        return xDateTime();
    }
    xDateTime result(local.year, local.month, local.day, local.hour, local.minute, local.second);
    result.ApplyFloor();
    return result;
}

// `known` is false when the entry could not be queried (a dangling link):
// it is listed as an empty file written now.
std::wstring ListingLine(const std::string& name, bool known, const xPathInfo& info)
{
    const bool isFolder = known && info.bFolder;
    long long size = 0;
    if (!isFolder) {
        size = known && info.bRegularFile ? static_cast<long long>(info.nSize) : 0;
    }
    const xDateTime written = LastWriteTime(known, info);

    std::wstring line = isFolder ? L"drwx------" : L"-rwx------";
    line += L" 1 user group ";
    line += WStrFormat(L"%14lld ", size);
    line += AnsiToWide(written.ToListingDate());
    line += L" ";
    line += Utf8ToWide(name);
    line += L"\r\n";
    return line;
}
}  // namespace

bool BuildListing(std::wstring folder, std::wstring& out)
{
    AppendBackslashIfMissing(folder);
    const std::string diskFolder = WideToUtf8(folder);
    std::vector<std::string> names;
    if (!ListFolderNames(diskFolder, names)) {
        return false;
    }
    out.clear();
    // One query per entry for its kind, size and date; the listing is built
    // whole in memory.
    for (const std::string& name : names) {
        xPathInfo info;
        const bool known = QueryPath(diskFolder + name, info);
        out += ListingLine(name, known, info);
    }
    return true;
}
