#include "datachannel/DirectoryReader.h"

#include <chrono>

#include "foundation/StrUtils.h"
#include "platform/FileSystem.h"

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

bool ReadDirEntry(const std::wstring& path, tagDirEntry& entry)
{
    const std::string diskPath = WideToUtf8(path);
    xPathInfo info;
    if (diskPath.empty() || diskPath.back() == '/' || !QueryPath(diskPath, info)) {
        return false;
    }
    FillEntry(diskPath.substr(diskPath.rfind('/') + 1), true, info, entry);
    return true;
}

CDirectoryReader::CDirectoryReader(const std::wstring& folder) : strFolder(WideToUtf8(folder))
{
    if (!strFolder.empty() && strFolder.back() != '/') {
        strFolder += '/';
    }
    bOpen = ListFolderNames(strFolder, names);
}

bool CDirectoryReader::Next(tagDirEntry& entry)
{
    if (nNext >= names.size()) {
        return false;
    }
    const std::string& name = names[nNext++];
    xPathInfo info;
    const bool known = QueryPath(strFolder + name, info);
    FillEntry(name, known, info, entry);
    return true;
}
