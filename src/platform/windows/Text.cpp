#include "platform/Text.h"

#include "platform/windows/WindowsApi.h"

// CP_ACP with -1 lengths: both stop at the first zero, as the library's own
// conversions do. A system whose ANSI code page is UTF-8 uses those instead.
std::optional<std::string> WideToSystemNarrow(const std::wstring& text)
{
    if (::GetACP() == CP_UTF8) {
        return std::nullopt;
    }
    const int needed = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 1) {
        return needed == 1 ? std::string() : std::string(" ");
    }
    std::string out(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), needed, nullptr, nullptr);
    out.resize(static_cast<size_t>(needed) - 1);
    return out;
}

std::optional<std::wstring> SystemNarrowToWide(const std::string& text)
{
    if (::GetACP() == CP_UTF8) {
        return std::nullopt;
    }
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (needed <= 1) {
        return needed == 1 ? std::wstring() : std::wstring(L" ");
    }
    std::wstring out(static_cast<size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), needed);
    out.resize(static_cast<size_t>(needed) - 1);
    return out;
}
