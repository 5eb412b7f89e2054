#include "datachannel/DataChannelJob.h"

#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "ftp/FTPPath.h"

std::wstring UploadTargetPath(const DataChannelJob& job)
{
    std::wstring base = job.strLocalDir;
    if (job.nStorageMode == 2) {
        const std::wstring guid = Utf8ToWide(UploadGuidText(WideToUtf8(job.strVirtualPath)));
        base = WStrReplaceAll(base, L"/2/" + guid + L"/", L"/");
    }
    return JoinHomePath(GetFileDir(base), job.strStoredName);
}

std::string UploadGuidText(const std::string& virtualPath)
{
    const size_t open = virtualPath.find("/{");
    const size_t close = virtualPath.find("}/");
    const long long a = open == std::string::npos ? -1 : static_cast<long long>(open);
    const long long b = close == std::string::npos ? -1 : static_cast<long long>(close);
    const size_t start = static_cast<size_t>(a + 1);
    if (start > virtualPath.size()) {
        return {};
    }
    if (b - a < 0) {
        return virtualPath.substr(start);
    }
    return virtualPath.substr(start, static_cast<size_t>(b - a));
}
