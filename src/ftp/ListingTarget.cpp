#include "ftp/ListingTarget.h"

#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "ftp/FTPPath.h"

std::string ListArgumentPath(const std::string& param)
{
    size_t pos = 0;
    for (;;) {
        while (pos < param.size() && param[pos] == ' ') {
            ++pos;
        }
        if (pos == param.size() || param[pos] != '-') {
            return param.substr(pos);
        }
        while (pos < param.size() && param[pos] != ' ') {
            ++pos;
        }
    }
}

bool ResolveListingTarget(const xFolderScope& scope, const std::wstring& home, const std::wstring& currentDir,
                          const std::string& path, tagListingRequest& request)
{
    request.scope = scope;
    const std::wstring diskPath = ResolveClientPath(home, currentDir, Utf8ToWide(path));
    if (DirectoryExists(scope, diskPath)) {
        request.strFolder = diskPath;
        request.strPattern.clear();
        request.bSingleName = false;
        request.strNamePrefix.clear();
        return true;
    }
    // The folder part as the client typed it, with its "/", and the name.
    const size_t slash = path.rfind('/');
    const std::string folderPart = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string lastName = path.substr(folderPart.size());
    tagDirEntry entry;
    if (!lastName.empty() && ReadDirEntry(scope, diskPath, entry)) {
        request.strFolder = GetFileDir(diskPath);
        request.strPattern = entry.strName;
        request.bSingleName = true;
        request.strNamePrefix = folderPart;
        return true;
    }
    if (!HasNamePattern(lastName)) {
        return false;
    }
    const std::wstring folder = ResolveClientPath(home, currentDir, Utf8ToWide(folderPart));
    if (!DirectoryExists(scope, folder)) {
        return false;
    }
    request.strFolder = folder;
    request.strPattern = lastName;
    request.bSingleName = false;
    request.strNamePrefix = folderPart;
    return true;
}
