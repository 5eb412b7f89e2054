#include "platform/Console.h"

#include <io.h>

#include <cstdio>

#include "platform/windows/WindowsApi.h"

namespace
{
// A console takes wide text (WriteConsoleW), so it shows the bytes in the
// code page they are written in whatever its own output code page is.
bool WriteToConsole(const std::string& text, unsigned codePage)
{
    // The handle behind the C library's stdout, which a host may have
    // pointed elsewhere (a file, the null device) after start.
    const auto output = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdout)));
    DWORD mode = 0;
    if (output == nullptr || output == INVALID_HANDLE_VALUE || !::GetConsoleMode(output, &mode)) {
        return false;
    }
    const UINT from = codePage == 0 ? CP_ACP : codePage;
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(from, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        return false;
    }
    std::wstring wide(static_cast<size_t>(needed), L'\0');
    ::MultiByteToWideChar(from, 0, text.data(), length, wide.data(), needed);
    DWORD written = 0;
    return ::WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
}
}  // namespace

// Elsewhere (a file, a pipe) the bytes go to the handle as they are: the C
// library's text mode would turn each "\n" into "\r\n", and log lines end in
// "\r\n" already. What the host printed before is flushed first, so lines
// keep their order.
void WriteStandardOutput(const std::string& text, unsigned codePage)
{
    std::fflush(stdout);
    if (WriteToConsole(text, codePage)) {
        return;
    }
    const auto output = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdout)));
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return;
    }
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!::WriteFile(output, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

std::string ConsoleBytes(const std::string& text, unsigned /*codePage*/)
{
    return text;
}
