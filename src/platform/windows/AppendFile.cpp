#include "platform/AppendFile.h"

#include <algorithm>
#include <mutex>

#include "platform/windows/WindowsApi.h"

using namespace winplatform;

namespace
{
// Appends through one handle from several threads are not whole here (a
// file opened to be emptied writes at its position; Wine interleaves even
// pure appends), so the writes of all append files take turns.
std::mutex& AppendLock()
{
    static std::mutex lock;
    return lock;
}
}  // namespace

xAppendFile::~xAppendFile()
{
    Close();
}

// FILE_APPEND_DATA alone: every write lands at the end of the file. The
// sharing flags let other processes read, write and delete it meanwhile.
bool xAppendFile::Open(const std::string& path, bool truncate)
{
    Close();
    HANDLE file = ::CreateFileW(ToSystemPath(path).c_str(), FILE_APPEND_DATA | (truncate ? GENERIC_WRITE : 0),
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    hFile = FromHandle(file);
    LARGE_INTEGER size{};
    nSize = ::GetFileSizeEx(file, &size) ? static_cast<int64_t>(size.QuadPart) : 0;
    return true;
}

void xAppendFile::Close()
{
    if (IsOpen()) {
        ::CloseHandle(ToHandle(hFile));
        hFile = kInvalidFileHandle;
    }
    nSize = 0;
}

bool xAppendFile::Write(const char* data, size_t length)
{
    const std::lock_guard<std::mutex> turn(AppendLock());
    size_t done = 0;
    for (int attempt = 0; IsOpen() && done < length && attempt < 1000; ++attempt) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(length - done, 1u << 30));
        if (!::WriteFile(ToHandle(hFile), data + done, chunk, &written, nullptr)) {
            break;
        }
        done += written;
        nSize.fetch_add(written, std::memory_order_relaxed);
    }
    return done == length;
}
