#include "platform/Process.h"

#include <io.h>

#include <atomic>
#include <cstdio>

#include "foundation/StrUtils.h"
#include "platform/windows/WindowsApi.h"

#include <shellapi.h>  // after windows.h, which it needs

using namespace winplatform;

namespace
{
std::atomic<bool> processExiting{false};

// The module this code is in: zendro.dll, or the program when the core is
// linked into it (tests).
HMODULE ThisModule()
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}
}  // namespace

// The C runtime calls this before it destroys the library's static objects.
// A detach with lpReserved set is the process ending: ExitProcess has ended
// every other thread already.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        processExiting = true;
    }
    return TRUE;
}

bool ProcessIsExiting()
{
    return processExiting.load();
}

bool HoldLibraryLoaded()
{
    HMODULE module = ThisModule();
    if (module == nullptr || module == ::GetModuleHandleW(nullptr)) {
        return false;
    }
    HMODULE held = nullptr;
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThisModule),
                                &held) != 0;
}

// FreeLibraryAndExitThread: the reference goes and the thread ends without
// returning into code that may be unmapped by then.
void EndThreadReleasingLibrary()
{
    ::FreeLibraryAndExitThread(ThisModule(), 0);
}

uint32_t CurrentThreadId()
{
    thread_local const uint32_t threadId = static_cast<uint32_t>(::GetCurrentThreadId());
    return threadId;
}

// The handle behind the C library's stdout, where the echo goes.
bool StandardOutputIsDiscarded()
{
    const auto output = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdout)));
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return true;
    }
    DWORD mode = 0;
    return ::GetFileType(output) == FILE_TYPE_CHAR && !::GetConsoleMode(output, &mode);
}

// GetModuleFileNameW with no module: the host's executable, never this DLL.
std::string ExecutablePath()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            if (buffer.rfind(L"\\\\?\\", 0) == 0) {
                buffer.erase(0, 4);
            }
            return FromSystemPath(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

// CommandLineToArgvW applies the system's quoting rules, as the C runtime's
// own argv does.
std::vector<std::string> CommandLineArguments()
{
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (list == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(WideToUtf8(list[i]));
    }
    ::LocalFree(list);
    return arguments;
}

int LastSystemError()
{
    return static_cast<int>(::GetLastError());
}

// FormatMessageW's text for the code, without the line end and the final
// period it carries.
std::string SystemErrorMessage(int errorCode)
{
    LPWSTR text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(errorCode), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
        0, nullptr);
    if (length == 0 || text == nullptr) {
        return {};
    }
    std::wstring message(text, length);
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                                message.back() == L'.')) {
        message.pop_back();
    }
    return WideToUtf8(message);
}
