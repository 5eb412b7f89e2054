#include "platform/File.h"

#include <algorithm>

#include "platform/windows/WindowsApi.h"

using namespace winplatform;

namespace
{
// Largest single ReadFile / WriteFile.
constexpr size_t kMaxChunk = size_t{1} << 30;

struct OpenParameters
{
    DWORD access;
    DWORD disposition;
};

// FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end,
// as O_APPEND does.
OpenParameters ParametersOf(eFileMode mode)
{
    switch (mode) {
    case eFileMode::Read:
        return {GENERIC_READ, OPEN_EXISTING};
    case eFileMode::ReadWrite:
        return {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING};
    case eFileMode::CreateReadWrite:
        return {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS};
    case eFileMode::AppendReadWrite:
        return {GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS};
    case eFileMode::CreateNew:
        return {GENERIC_READ | GENERIC_WRITE, CREATE_NEW};
    }
    return {GENERIC_READ, OPEN_EXISTING};
}
}  // namespace

xFile::~xFile()
{
    Close();
}

// Shared for reading, writing and deleting, as files are on Linux: a device
// may fetch a file while another appends to it.
bool xFile::Open(const std::string& path, eFileMode mode)
{
    Close();
    const OpenParameters parameters = ParametersOf(mode);
    HANDLE file = ::CreateFileW(ToSystemPath(path).c_str(), parameters.access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                parameters.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    hFile = FromHandle(file);
    return IsOpen();
}

void xFile::Close()
{
    if (IsOpen()) {
        ::CloseHandle(ToHandle(hFile));
        hFile = kInvalidFileHandle;
    }
}

bool xFile::Seek(int64_t offset)
{
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    return IsOpen() && offset >= 0 && ::SetFilePointerEx(ToHandle(hFile), distance, nullptr, FILE_BEGIN) != 0;
}

int64_t xFile::Position() const
{
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!IsOpen() || !::SetFilePointerEx(ToHandle(hFile), zero, &position, FILE_CURRENT)) {
        return -1;
    }
    return static_cast<int64_t>(position.QuadPart);
}

int64_t xFile::Size() const
{
    LARGE_INTEGER size{};
    if (!IsOpen() || !::GetFileSizeEx(ToHandle(hFile), &size)) {
        return -1;
    }
    return static_cast<int64_t>(size.QuadPart);
}

bool xFile::Write(const char* data, size_t length)
{
    size_t done = 0;
    while (IsOpen() && done < length) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min(length - done, kMaxChunk));
        if (!::WriteFile(ToHandle(hFile), data + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return done == length;
}

int64_t xFile::Read(char* buffer, size_t length)
{
    DWORD got = 0;
    if (!IsOpen() ||
        !::ReadFile(ToHandle(hFile), buffer, static_cast<DWORD>(std::min(length, kMaxChunk)), &got, nullptr)) {
        return -1;
    }
    return static_cast<int64_t>(got);
}
