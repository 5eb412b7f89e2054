#include "ftp/FTPPath.h"

#include <cstring>
#include <utility>
#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "log/FileLog.h"
#include "log/LogBatch.h"
#include "service/FTPServiceThread.h"

namespace
{

template <class Char>
bool IsSeparator(Char c)
{
    return c == static_cast<Char>('/') || c == static_cast<Char>('\\');
}

template <class Char>
std::basic_string<Char> NormalizeDiskPathImpl(const std::basic_string<Char>& path)
{
    std::basic_string<Char> forward = path;
    for (Char& c : forward) {
        if (c == static_cast<Char>('\\')) {
            c = static_cast<Char>('/');
        }
    }
    // One pass: three separators in a row become two, which the system reads
    // as one.
    std::basic_string<Char> result;
    result.reserve(forward.size());
    for (size_t i = 0; i < forward.size(); ++i) {
        result += forward[i];
        if (forward[i] == static_cast<Char>('/') && i + 1 < forward.size() &&
            forward[i + 1] == static_cast<Char>('/')) {
            ++i;
        }
    }
    return result;
}

// The text is read as: leading separators, then components each followed by
// the separators after it. A dropped component takes its trailing
// separators along, so "./b" stays relative and "/a/../b" becomes "/b".
template <class Char>
std::basic_string<Char> RemoveDotSegmentsImpl(const std::basic_string<Char>& input)
{
    using String = std::basic_string<Char>;
    const String dot(1, static_cast<Char>('.'));
    const String dotDot(2, static_cast<Char>('.'));
    const String text = input.substr(0, input.find(static_cast<Char>(0)));

    size_t pos = 0;
    while (pos < text.size() && IsSeparator(text[pos])) {
        ++pos;
    }
    const String leading = text.substr(0, pos);

    std::vector<std::pair<String, String>> kept;  // component, separators after it
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && !IsSeparator(text[end])) {
            ++end;
        }
        String component = text.substr(pos, end - pos);
        pos = end;
        while (pos < text.size() && IsSeparator(text[pos])) {
            ++pos;
        }
        String separators = text.substr(end, pos - end);
        if (component == dot) {
            continue;
        }
        if (component == dotDot) {
            if (!kept.empty()) {
                kept.pop_back();
            }
            continue;
        }
        kept.emplace_back(std::move(component), std::move(separators));
    }

    String result = leading;
    for (const auto& [component, separators] : kept) {
        result += component;
        result += separators;
    }
    return result;
}

template <class Char>
std::basic_string<Char> JoinHomePathImpl(const std::basic_string<Char>& home,
                                         const std::basic_string<Char>& clientText)
{
    std::basic_string<Char> joined = home;
    if (!joined.empty() && !IsSeparator(joined.back())) {
        joined += static_cast<Char>('/');
    }
    joined += RemoveDotSegmentsImpl(clientText);
    return NormalizeDiskPathImpl(joined);
}

template <class Char>
std::basic_string<Char> ResolveClientPathImpl(const std::basic_string<Char>& home,
                                              const std::basic_string<Char>& currentDir,
                                              const std::basic_string<Char>& name)
{
    if (!name.empty() && name.front() == static_cast<Char>('/')) {
        return JoinHomePathImpl(home, name);
    }
    std::basic_string<Char> below = RemoveDotSegmentsImpl(currentDir);
    if (below.empty() || !IsSeparator(below.back())) {
        below += static_cast<Char>('/');
    }
    below += RemoveDotSegmentsImpl(name);
    return JoinHomePathImpl(home, below);
}

bool HasGuidMarkers(int32_t open, int32_t close)
{
    return open != -1 || close != -1;
}

// Steps shared by both parsers once the closing marker is known.
bool ParseTaggedPath(const std::string& path, int32_t open, int32_t close, unsigned kind,
                     const StorageNameAsker& ask, const char* deviceLogText, tagGuidPathParts& parts)
{
    const StrList pieces = StrSplit(path, "/");
    if (pieces.size() < 3) {
        return false;
    }
    const int32_t start = open + 1;
    const std::string guidText = close - open < 0
                                     ? path.substr(static_cast<size_t>(start))
                                     : path.substr(static_cast<size_t>(start),
                                                   static_cast<size_t>(close - open));
    const std::string rest = path.substr(static_cast<size_t>(close + 2));

    std::string storageName = ask ? ask(kind, guidText) : std::string();
    const bool hostNamed = !storageName.empty();
    if (!hostNamed) {
        storageName = rest;
    }
    int32_t mode = static_cast<signed char>(path[0]) - '0';
    if (mode < 0 && pieces.size() == 4 && path[1] >= '0' && path[1] <= '2') {
        mode = path[1] - '0';
        xFileLog::Instance().Write("%s", deviceLogText);
    }
    parts.nMode = mode;
    parts.strFileName = rest;
    parts.strStorageName = storageName;
    parts.bHostNamed = hostNamed;
    return true;
}

void ReadPlainPath(const std::string& path, tagGuidPathParts& parts)
{
    parts.nMode = 1;
    parts.strStorageName = path;
    parts.strFileName = path;
    parts.bHostNamed = false;
}

}  // namespace

std::wstring NormalizeDiskPath(const std::wstring& path)
{
    return NormalizeDiskPathImpl(path);
}

std::string NormalizeDiskPath(const std::string& path)
{
    return NormalizeDiskPathImpl(path);
}

std::wstring RemoveDotSegments(const std::wstring& text)
{
    return RemoveDotSegmentsImpl(text);
}

std::string RemoveDotSegments(const std::string& text)
{
    return RemoveDotSegmentsImpl(text);
}

std::wstring JoinHomePath(const std::wstring& home, const std::wstring& clientText)
{
    return JoinHomePathImpl(home, clientText);
}

std::string JoinHomePath(const std::string& home, const std::string& clientText)
{
    return JoinHomePathImpl(home, clientText);
}

std::wstring ResolveClientPath(const std::wstring& home, const std::wstring& currentDir,
                               const std::wstring& name)
{
    return ResolveClientPathImpl(home, currentDir, name);
}

std::string ResolveClientPath(const std::string& home, const std::string& currentDir,
                              const std::string& name)
{
    return ResolveClientPathImpl(home, currentDir, name);
}

std::wstring TrimmedDiskPath(const std::wstring& path)
{
    std::wstring result;
    result.reserve(path.size());
    for (const wchar_t c : path) {
        const bool separator = IsSeparator(c);
        if (!separator || result.empty() || result.back() != L'/') {
            result += separator ? L'/' : c;
        }
    }
    if (result.size() > 1 && result.back() == L'/') {
        result.pop_back();
    }
    return result;
}

bool IsAtOrBelow(const std::wstring& path, const std::wstring& folder)
{
    const std::wstring below = TrimmedDiskPath(path);
    std::wstring top = TrimmedDiskPath(folder);
    if (below == top) {
        return true;
    }
    if (top.empty() || top.back() != L'/') {
        top += L'/';
    }
    return below.compare(0, top.size(), top) == 0;
}

std::wstring ParentVirtualDir(const std::wstring& dir)
{
    std::wstring trimmed = dir;
    if (!trimmed.empty() && trimmed.back() == L'/') {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring(L"/") : trimmed.substr(0, slash + 1);
}

std::wstring CurrentDiskDir(const std::wstring& home, const std::wstring& currentDir)
{
    return JoinHomePath(home, currentDir);
}

bool ChangeVirtualDir(const xFolderScope& scope, const std::wstring& home, std::wstring& currentDir,
                      const std::wstring& path, int maxNewFolders)
{
    if (path == L".") {
        return true;
    }
    if (path == L"..") {
        currentDir = ParentVirtualDir(currentDir);
        return true;
    }
    std::wstring virtualDir;
    if (path.empty()) {
        virtualDir = currentDir;
    } else if (path.front() == L'/') {
        virtualDir = path;
    } else {
        if (currentDir.empty() || currentDir.back() != L'/') {
            currentDir += L'/';
        }
        virtualDir = currentDir + path;
    }
    const std::wstring diskDir = JoinHomePath(home, virtualDir);
    if (!MakeDirectoryTree(scope, diskDir, maxNewFolders)) {
        return false;
    }
    currentDir = virtualDir;
    return true;
}

bool IsGuidPath(const std::string& text)
{
    return text.find("/{") != std::string::npos || text.find("}/") != std::string::npos;
}

bool IsBareGuid(const std::string& text)
{
    return !text.empty() && text.find('/') == std::string::npos && text.front() == '{' &&
           text.back() == '}';
}

std::string CallStorageNameCallback(ZENDRO_OnGetFtpStoragedFileName callback, void* userData,
                                    unsigned kind, const std::string& guidText)
{
    if (callback == nullptr) {
        return std::string();
    }
    char buffer[kStorageNameBufferBytes] = {};
    if (callback(kind, guidText.c_str(), buffer, userData) == 0) {
        return std::string();
    }
    const std::string answer(buffer, ::strnlen(buffer, kMaxStorageNameBytes));
    return RemoveDotSegments(answer);
}

std::string AskHostStorageName(unsigned kind, const std::string& guidText)
{
    // The host may take its time, or look at the log.
    xLogBatch::FlushThisThread();
    const tagHostCallbacks callbacks = CFTPServiceThread::Instance().GetCallbacks();
    return CallStorageNameCallback(callbacks.onStorageName, callbacks.onStorageNameUserData, kind,
                                   guidText);
}

bool ParseGuidFilePath(const std::string& path, const StorageNameAsker& ask, tagGuidPathParts& parts)
{
    const int32_t open = StrFind(path, "/{");
    const int32_t close = StrFind(path, "}/");
    if (!HasGuidMarkers(open, close)) {
        ReadPlainPath(path, parts);
        return true;
    }
    return ParseTaggedPath(path, open, close, kStorageKindFile, ask,
                           "CFTPCmds::GetFileNameWithoutGUID TOLVA Device..", parts);
}

bool ParseGuidDirPath(const std::string& path, const StorageNameAsker& ask, tagGuidPathParts& parts)
{
    std::string text = path;
    int32_t close = StrFind(text, "}/");
    // "/1/{G}" is read as "/1/{G}/".
    if (close == -1 && text.find('}', 1) != std::string::npos) {
        text += '/';
        close = StrFind(text, "}/");
    }
    const int32_t open = StrFind(text, "/{");
    if (!HasGuidMarkers(open, close)) {
        ReadPlainPath(text, parts);
        return true;
    }
    return ParseTaggedPath(text, open, close, kStorageKindDirectory, ask,
                           "CFTPCmds::GetFileDirWithoutGUID TOLVA Device..", parts);
}
