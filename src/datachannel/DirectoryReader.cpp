#include "datachannel/DirectoryReader.h"

#include <chrono>

#include "foundation/StrUtils.h"

namespace
{
int64_t UnixSecondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void FillEntry(const std::string& name, bool known, const xPathInfo& info, tagDirEntry& entry)
{
    entry.strName = name;
    entry.bFolder = known && info.bFolder;
    entry.nSize = known && info.bRegularFile ? info.nSize : 0;
    entry.nModifiedTime = known ? info.nWriteSeconds : UnixSecondsNow();
}
}  // namespace

bool ReadDirEntry(const xFolderScope& scope, const std::wstring& path, tagDirEntry& entry)
{
    const std::string diskPath = WideToUtf8(path);
    xPathInfo info;
    if (diskPath.empty() || diskPath.back() == '/' || !ScopedQueryPath(scope, diskPath, info)) {
        return false;
    }
    FillEntry(diskPath.substr(diskPath.rfind('/') + 1), true, info, entry);
    return true;
}

CDirectoryReader::CDirectoryReader(const xFolderScope& scope, const std::wstring& folder)
    : bOpen(reader.Open(scope, WideToUtf8(folder)))
{
}

bool CDirectoryReader::Next(tagDirEntry& entry)
{
    std::string name;
    bool known = false;
    xPathInfo info;
    if (!bOpen || !reader.Next(name, known, info)) {
        return false;
    }
    FillEntry(name, known, info, entry);
    return true;
}
