#include "platform/FileSystem.h"

#include "foundation/StrUtils.h"
#include "platform/windows/WindowsApi.h"

using namespace winplatform;

namespace
{
void SetWriteTime(const FILETIME& written, xPathInfo& info)
{
    const int64_t ticks = FileTimeTicks(written);
    info.nWriteSeconds = ticks / kFileTimeTicksPerSecond - kSecondsFrom1601To1970;
    info.nWriteNanoseconds = static_cast<uint32_t>((ticks % kFileTimeTicksPerSecond) * 100);
}

}  // namespace

void winplatform::FillPathInfo(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, const FILETIME& written,
                               xPathInfo& info)
{
    info.bFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.bRegularFile = !info.bFolder && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
    info.bLink = false;
    info.nSize = info.bFolder ? 0 : static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
    SetWriteTime(written, info);
}

bool winplatform::QueryOpenedHandle(HANDLE handle, xPathInfo& info)
{
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(handle, &data)) {
        return false;
    }
    FillPathInfo(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime, info);
    return true;
}

namespace
{

// Folders open only with FILE_FLAG_BACKUP_SEMANTICS.
HANDLE OpenForQuery(const std::string& path, bool folders, bool followLinks)
{
    const DWORD flags = (folders ? FILE_FLAG_BACKUP_SEMANTICS : 0) | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return ::CreateFileW(ToSystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         flags | FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

bool QueryPath(const std::string& path, xPathInfo& info)
{
    const ScopedHandle handle(OpenForQuery(path, true, true));
    return handle.Valid() && QueryOpenedHandle(handle.Get(), info);
}

bool QueryLink(const std::string& path, xPathInfo& info)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(ToSystemPath(path).c_str(), GetFileExInfoStandard, &data)) {
        return false;
    }
    FillPathInfo(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime, info);
    info.bLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return true;
}

bool QueryReadableFile(const std::string& path, xPathInfo& info)
{
    const ScopedHandle handle(::CreateFileW(ToSystemPath(path).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return handle.Valid() && QueryOpenedHandle(handle.Get(), info) && !info.bFolder;
}

bool CreateFolder(const std::string& path)
{
    return ::CreateDirectoryW(ToSystemPath(path).c_str(), nullptr) != 0;
}

bool DeleteFileEntry(const std::string& path)
{
    return ::DeleteFileW(ToSystemPath(path).c_str()) != 0;
}

bool RemoveEmptyFolder(const std::string& path)
{
    return ::RemoveDirectoryW(ToSystemPath(path).c_str()) != 0;
}

bool ListFolderNames(const std::string& folder, std::vector<std::string>& names)
{
    std::wstring pattern = ToSystemPath(folder);
    if (!pattern.empty() && pattern.back() != L'\\') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    names.clear();
    if (search == INVALID_HANDLE_VALUE) {
        // An empty drive root has not even "." and "..".
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(FromSystemPath(name));
        }
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    const ScopedHandle file(::CreateFileW(ToSystemPath(path).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        return false;
    }
    bytes.clear();
    char block[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.Get(), block, sizeof(block), &got, nullptr)) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        bytes.append(block, got);
    }
}

// The folder through GetFinalPathNameByHandleW (links and 8.3 names
// resolved), the whole text in lower case: names differing only in case are
// one file on Windows file systems.
std::string ResolvedPath(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    std::wstring key = ToSystemPath(path);
    if (slash != std::string::npos) {
        const ScopedHandle folder(OpenForQuery(path.substr(0, slash + 1), true, true));
        if (folder.Get() != INVALID_HANDLE_VALUE) {
            std::wstring resolved(MAX_PATH, L'\0');
            DWORD length = ::GetFinalPathNameByHandleW(folder.Get(), resolved.data(),
                                                       static_cast<DWORD>(resolved.size()), FILE_NAME_NORMALIZED);
            if (length >= resolved.size()) {
                resolved.resize(length + 1);
                length = ::GetFinalPathNameByHandleW(folder.Get(), resolved.data(),
                                                     static_cast<DWORD>(resolved.size()), FILE_NAME_NORMALIZED);
            }
            if (length > 0 && length < resolved.size()) {
                resolved.resize(length);
                key = resolved + L"\\" + ToSystemPath(path.substr(slash + 1));
            }
        }
    }
    if (!key.empty()) {
        ::CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
    }
    return FromSystemPath(key);
}

std::string CurrentFolder()
{
    const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) {
        return {};
    }
    std::wstring buffer(needed, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(needed, buffer.data());
    if (length == 0 || length >= needed) {
        return {};
    }
    buffer.resize(length);
    std::string folder = FromSystemPath(buffer);
    // A drive's root keeps its "/"; others end without one.
    if (folder.size() > 3 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// GetFullPathNameW does what the text alone can: joins a relative path (or
// one rooted on the current drive) to the current folder and takes "." and
// ".." out. The "\\?\" form is left off: it would keep them.
std::string AbsolutePath(const std::string& path)
{
    std::wstring wide = Utf8ToWide(path);
    if (wide.empty()) {
        return {};
    }
    for (wchar_t& unit : wide) {
        if (unit == L'/') {
            unit = L'\\';
        }
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return FromSystemPath(buffer);
        }
        buffer.assign(length, L'\0');
    }
    return {};
}

size_t PathRootLength(const std::wstring& path)
{
    const auto isSeparator = [&](size_t at) { return at < path.size() && (path[at] == L'/' || path[at] == L'\\'); };
    const bool driveLetter = path.size() >= 2 && path[1] == L':' &&
                             ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    if (driveLetter) {
        return isSeparator(2) ? 3 : 2;
    }
    if (isSeparator(0) && isSeparator(1)) {
        // "//server/share/": the server and share names belong to the root.
        size_t at = 2;
        for (int part = 0; part < 2 && at < path.size(); ++part) {
            while (at < path.size() && !isSeparator(at)) {
                ++at;
            }
            if (isSeparator(at)) {
                ++at;
            }
        }
        return at;
    }
    return isSeparator(0) ? 1 : 0;
}
