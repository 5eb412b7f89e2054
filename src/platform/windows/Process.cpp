#include "platform/Process.h"

#include <io.h>
#include <malloc.h>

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

namespace
{
// Texts for the socket errors, for systems whose message table lacks them
// (Wine has none for most WSA codes): a bind to a port in use must still
// say why it failed.
const char* SocketErrorFallback(int errorCode)
{
    struct Entry
    {
        int code;
        const char* text;
    };
    static constexpr Entry kEntries[] = {
        {WSAEINTR, "Interrupted system call"},
        {WSAEBADF, "Bad file descriptor"},
        {WSAEACCES, "Permission denied"},
        {WSAEFAULT, "Bad address"},
        {WSAEINVAL, "Invalid argument"},
        {WSAEMFILE, "Too many open files"},
        {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
        {WSAEINPROGRESS, "Operation now in progress"},
        {WSAEALREADY, "Operation already in progress"},
        {WSAENOTSOCK, "Socket operation on non-socket"},
        {WSAEDESTADDRREQ, "Destination address required"},
        {WSAEMSGSIZE, "Message too long"},
        {WSAEPROTOTYPE, "Protocol wrong type for socket"},
        {WSAENOPROTOOPT, "Protocol not available"},
        {WSAEPROTONOSUPPORT, "Protocol not supported"},
        {WSAESOCKTNOSUPPORT, "Socket type not supported"},
        {WSAEOPNOTSUPP, "Operation not supported"},
        {WSAEPFNOSUPPORT, "Protocol family not supported"},
        {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
        {WSAEADDRINUSE, "Address already in use"},
        {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
        {WSAENETDOWN, "Network is down"},
        {WSAENETUNREACH, "Network is unreachable"},
        {WSAENETRESET, "Network dropped connection on reset"},
        {WSAECONNABORTED, "Software caused connection abort"},
        {WSAECONNRESET, "Connection reset by peer"},
        {WSAENOBUFS, "No buffer space available"},
        {WSAEISCONN, "Transport endpoint is already connected"},
        {WSAENOTCONN, "Transport endpoint is not connected"},
        {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
        {WSAETOOMANYREFS, "Too many references"},
        {WSAETIMEDOUT, "Connection timed out"},
        {WSAECONNREFUSED, "Connection refused"},
        {WSAELOOP, "Too many levels of symbolic links"},
        {WSAENAMETOOLONG, "File name too long"},
        {WSAEHOSTDOWN, "Host is down"},
        {WSAEHOSTUNREACH, "No route to host"},
        {WSAENOTEMPTY, "Directory not empty"},
        {WSAEPROCLIM, "Too many processes"},
        {WSAEUSERS, "Too many users"},
        {WSAEDQUOT, "Disk quota exceeded"},
        {WSAESTALE, "Stale file handle"},
        {WSAEREMOTE, "Object is remote"},
        {WSASYSNOTREADY, "Network subsystem is unavailable"},
        {WSAVERNOTSUPPORTED, "Winsock version not supported"},
        {WSANOTINITIALISED, "Winsock not initialised"},
        {WSAEDISCON, "Graceful shutdown in progress"},
        {WSAHOST_NOT_FOUND, "Host not found"},
        {WSATRY_AGAIN, "Temporary failure in name resolution"},
        {WSANO_RECOVERY, "Non-recoverable failure in name resolution"},
        {WSANO_DATA, "No address associated with hostname"},
    };
    for (const Entry& entry : kEntries) {
        if (entry.code == errorCode) {
            return entry.text;
        }
    }
    return nullptr;
}
}  // namespace

// FormatMessageW's text for the code, without the line end and the final
// period it carries; for a socket error the system has no text for, the
// fallback above.
std::string SystemErrorMessage(int errorCode)
{
    LPWSTR text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(errorCode), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
        0, nullptr);
    if (length == 0 || text == nullptr) {
        const char* fallback = SocketErrorFallback(errorCode);
        return fallback != nullptr ? fallback : std::string();
    }
    std::wstring message(text, length);
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                                message.back() == L'.')) {
        message.pop_back();
    }
    return WideToUtf8(message);
}

void ReleaseFreeHeapMemory()
{
    ::_heapmin();
}
