#include "platform/windows/WindowsApi.h"

#include "foundation/StrUtils.h"

namespace winplatform
{

namespace
{
// Paths at or beyond this length take the "\\?\" form (MAX_PATH counts the
// terminating zero; CreateDirectoryW allows 12 characters less).
constexpr size_t kClassicPathLimit = MAX_PATH - 12;

bool IsDriveAbsolute(const std::wstring& path)
{
    return path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && path[2] == L'\\';
}
}  // namespace

bool EnsureWinsock()
{
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Text conversion is the library's own (Utf8ToWide), so that names that are
// not valid UTF-16 or UTF-8 come back the way they went in.
std::wstring ToSystemPath(const std::string& path)
{
    std::wstring wide = Utf8ToWide(path);
    for (wchar_t& unit : wide) {
        if (unit == L'/') {
            unit = L'\\';
        }
    }
    if (wide.size() >= kClassicPathLimit && wide.rfind(L"\\\\?\\", 0) != 0) {
        if (IsDriveAbsolute(wide)) {
            wide = L"\\\\?\\" + wide;
        } else if (wide.rfind(L"\\\\", 0) == 0) {
            wide = L"\\\\?\\UNC\\" + wide.substr(2);
        }
    }
    return wide;
}

std::string FromSystemPath(const std::wstring& path)
{
    std::string narrow = WideToUtf8(path);
    for (char& byte : narrow) {
        if (byte == '\\') {
            byte = '/';
        }
    }
    return narrow;
}

}  // namespace winplatform
