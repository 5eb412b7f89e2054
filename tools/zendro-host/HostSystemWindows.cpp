#include "HostSystem.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <mutex>

namespace zendrohost::hostsystem
{
namespace
{
std::string ToUtf8(const std::wstring& text)
{
    return PathToUtf8(std::filesystem::path(text));
}

std::wstring ToWide(const std::string& text)
{
    return PathFromUtf8(text).wstring();
}

// Stop requests arrive on a thread the system makes for the console event.
HANDLE stopEvent = nullptr;      // auto-reset: one signal per request
HANDLE finishedEvent = nullptr;  // manual-reset: set once the program is done
std::mutex requestLock;
std::string lastRequest;  // requestLock

// How long a closing console waits for the stop: the system ends the
// process some 5 s after the event whatever the handler does.
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    const char* name = "Interrupt";
    switch (event) {
    case CTRL_C_EVENT:
        name = "Ctrl+C";
        break;
    case CTRL_BREAK_EVENT:
        name = "Ctrl+Break";
        break;
    case CTRL_CLOSE_EVENT:
        name = "console closed";
        break;
    case CTRL_LOGOFF_EVENT:
        name = "log-off";
        break;
    case CTRL_SHUTDOWN_EVENT:
        name = "shut-down";
        break;
    default:
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> hold(requestLock);
        lastRequest = name;
    }
    ::SetEvent(stopEvent);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Returning lets the system end the process at once: give the stop
        // its time first.
        ::WaitForSingleObject(finishedEvent, kCloseGraceMs);
    }
    return TRUE;
}

bool StartWinsock()
{
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
}  // namespace

std::vector<std::string> ProgramArguments(int, char**)
{
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (list == nullptr) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(ToUtf8(list[i]));
    }
    ::LocalFree(list);
    return arguments;
}

void* OpenLibrary(const std::string& path, std::string& error)
{
    // With a full path, the DLLs the library needs are looked for beside it.
    const std::wstring widePath = ToWide(path);
    HMODULE library = ::LoadLibraryExW(widePath.c_str(), nullptr,
                                       PathFromUtf8(path).is_absolute() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (library == nullptr) {
        error = "cannot load the library " + path + ": " + ErrorText(static_cast<int>(::GetLastError()));
    }
    return reinterpret_cast<void*>(library);
}

void* LibraryFunction(void* library, const char* name)
{
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library)
{
    ::FreeLibrary(static_cast<HMODULE>(library));
}

bool PathsHaveDriveLetters()
{
    return true;
}

std::string ExecutableFolder()
{
    std::wstring buffer(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) {
        return {};
    }
    buffer.resize(length);
    return PathToUtf8(std::filesystem::path(buffer).parent_path());
}

bool RandomBytes(unsigned char* bytes, size_t count)
{
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// A plain bind: the library's listener holds its port for exclusive use, and
// connections in TIME_WAIT do not keep a port from being bound.
int PortBindError(uint16_t port)
{
    if (!StartWinsock()) {
        return WSANOTINITIALISED;
    }
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET) {
        return ::WSAGetLastError();
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int error = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ? ::WSAGetLastError() : 0;
    ::closesocket(probe);
    return error;
}

bool IsAddressInUse(int error)
{
    return error == WSAEADDRINUSE || error == WSAEACCES;
}

std::string ErrorText(int error)
{
    LPWSTR text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        return "error " + std::to_string(error);
    }
    std::wstring message(text, length);
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                                message.back() == L'.')) {
        message.pop_back();
    }
    return ToUtf8(message);
}

std::tm LocalTime(std::time_t when)
{
    std::tm local{};
    localtime_s(&local, &when);
    return local;
}

NewFile::~NewFile()
{
    if (handle != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    }
}

bool NewFile::Create(const std::string& path, int& error)
{
    HANDLE file = ::CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = static_cast<int>(::GetLastError());
        return false;
    }
    error = 0;
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool NewFile::Write(const char* data, size_t length, int& error)
{
    size_t written = 0;
    while (written < length) {
        DWORD done = 0;
        const auto chunk = static_cast<DWORD>(std::min<size_t>(length - written, 1u << 30));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle), data + written, chunk, &done, nullptr) || done == 0) {
            error = static_cast<int>(::GetLastError());
            return false;
        }
        written += done;
    }
    return true;
}

std::FILE* DuplicateStandardOutput()
{
    const int copy = ::_dup(::_fileno(stdout));
    std::FILE* stream = copy >= 0 ? ::_fdopen(copy, "w") : nullptr;
    if (stream == nullptr && copy >= 0) {
        ::_close(copy);
    }
    return stream;
}

void DiscardStandardOutput()
{
    const int nul = ::_open("NUL", _O_WRONLY);
    if (nul >= 0) {
        ::_dup2(nul, ::_fileno(stdout));
        ::_close(nul);
    }
}

void CatchStopRequests()
{
    stopEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    finishedEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::string WaitForStopRequest()
{
    ::WaitForSingleObject(stopEvent, INFINITE);
    std::lock_guard<std::mutex> hold(requestLock);
    return lastRequest;
}

bool StopRequestedAgain(int ms)
{
    return ::WaitForSingleObject(stopEvent, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void StopFinished()
{
    ::SetEvent(finishedEvent);
}

void ExitNow(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    for (;;) {
    }
}

}  // namespace zendrohost::hostsystem
