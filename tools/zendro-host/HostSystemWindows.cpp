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
// std::filesystem::path does the conversion between UTF-16 and UTF-8 and keeps the characters as
// they are, so this and ToWide also serve text that is no path, such as arguments and error
// messages.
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

// Runs on the system's own thread beside the main thread. For Ctrl+C and Ctrl+Break it returns at
// once, and the TRUE keeps the default handler from ending the process; for the closing events it
// stays until StopFinished or the end of the grace time.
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
        // FALSE passes an event not known here to the next handler.
        return FALSE;
    }
    {
        // The name is stored before the event is set, so the thread that wakes finds the name of
        // this request and not an older one.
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
    // A static local is initialized once even when several threads arrive together. A failure is
    // kept as well: later calls return false without another try.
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
    // The argv of main is in the ANSI code page, so the wide command line is split anew. The
    // strings share one allocation with the list, which a single LocalFree releases.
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
    // The flag is only for absolute paths: with a relative one its behaviour is undefined. Without
    // it the usual search order applies.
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
    // 32768 characters hold the longest path Windows allows. A returned length equal to the buffer
    // size means the path was cut, which counts as failure here.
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
    // The null algorithm handle is allowed only together with the flag that picks the system's
    // preferred generator.
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// A plain bind: the library's listener holds its port for exclusive use, and
// connections in TIME_WAIT do not keep a port from being bound.
int PortBindError(uint16_t port)
{
    return PortBindError("", port);
}

int PortBindError(const std::string& addressText, uint16_t port)
{
    if (!StartWinsock()) {
        return WSANOTINITIALISED;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!addressText.empty() && ::inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) {
        return WSAEINVAL;
    }
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET) {
        return ::WSAGetLastError();
    }
    // The error is read before closesocket can replace it. As the probe closes right away, the
    // answer is only true for this moment.
    const int error = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ? ::WSAGetLastError() : 0;
    ::closesocket(probe);
    return error;
}

bool IsAddressInUse(int error)
{
    // Windows reports WSAEACCES instead of WSAEADDRINUSE when the socket that has the port took it
    // for exclusive use. The same code can also come from a port range the system keeps reserved.
    return error == WSAEADDRINUSE || error == WSAEACCES;
}

std::string HostNameAddress()
{
    char name[256] = {};
    if (!StartWinsock() || ::gethostname(name, sizeof(name) - 1) != 0) {
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool converted = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr;
    ::freeaddrinfo(found);
    return converted ? text : "";
}

std::string ErrorText(int error)
{
    LPWSTR text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the cast; LocalFree gives it back. IGNORE_INSERTS leaves
    // placeholders such as %1 as they are, since there are no arguments to fill them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        return "error " + std::to_string(error);
    }
    std::wstring message(text, length);
    ::LocalFree(text);
    // System messages end in a full stop and a line break; without them the text fits into a
    // one-line reason.
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                                message.back() == L'.')) {
        message.pop_back();
    }
    return ToUtf8(message);
}

std::tm LocalTime(std::time_t when)
{
    std::tm local{};
    // The Windows function takes the result first and the time second, the reverse of localtime_r.
    localtime_s(&local, &when);
    return local;
}

NewFile::~NewFile()
{
    if (handle != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    }
}

bool NewFile::Create(const std::string& path, int& error, bool /*ownerOnly*/)
{
    // CREATE_NEW fails when the file exists, in one step with creating it. FILE_SHARE_READ lets
    // others read the file while it is written, but not write to it, rename it or delete it.
    HANDLE file = ::CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // INVALID_HANDLE_VALUE has the value -1, the same mark IsOpen and the destructor use for no
    // file.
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
        // WriteFile counts in 32 bits, so a long buffer goes out in parts of at most 1 GiB: 2.5
        // GiB takes at least three calls.
        const auto chunk = static_cast<DWORD>(std::min<size_t>(length - written, 1u << 30));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle), data + written, chunk, &done, nullptr) || done == 0) {
            error = static_cast<int>(::GetLastError());
            return false;
        }
        written += done;
    }
    return true;
}

namespace
{
// One argument as CommandLineToArgvW reads it back.
std::wstring QuotedArgument(const std::wstring& argument)
{
    // An empty argument needs its quotes: without them it would vanish from the command line and
    // the later ones would move up.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote, so they are held back until the next
        // character is known. Before a quote they are doubled and one more escapes the quote: one
        // backslash and a quote become three backslashes and a quote. Before another character
        // they go out unchanged, so C:\my dir keeps its single one.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // The closing quote follows, so backslashes at the end are doubled: "C:\my dir\" as an
    // argument ends in two, which read back as one and leave the quote to close the argument.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// This process's environment with `added` in place of the variables of the
// same names, as a block for CreateProcessW.
std::wstring EnvironmentBlock(const std::vector<std::string>& added)
{
    std::wstring block;
    LPWCH current = ::GetEnvironmentStringsW();
    // The block is a run of zero-terminated strings that ends with an empty one.
    for (LPWCH entry = current; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring line = entry;
        // The search for '=' starts at the second character because Windows keeps hidden entries
        // such as "=C:=C:\work", whose names begin with one; the name here is then "=C:=".
        const std::wstring name = line.substr(0, line.find(L'=', 1) + 1);
        bool replaced = false;
        for (const std::string& addition : added) {
            // Variable names ignore case on Windows, so an added "PATH=..." replaces "Path=...".
            // The compared length includes the '=', which keeps a longer name with the same start
            // from matching.
            replaced = replaced || _wcsnicmp(ToWide(addition).c_str(), name.c_str(), name.size()) == 0;
        }
        if (!replaced) {
            block.append(line).push_back(L'\0');
        }
    }
    if (current != nullptr) {
        ::FreeEnvironmentStringsW(current);
    }
    for (const std::string& addition : added) {
        block.append(ToWide(addition)).push_back(L'\0');
    }
    // The extra zero ends the block: it is the empty string after the last entry.
    block.push_back(L'\0');
    return block;
}
}  // namespace

CommandOutcome RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          unsigned timeoutSeconds)
{
    CommandOutcome outcome;
    if (argv.empty()) {
        outcome.text = "no command";
        return outcome;
    }
    std::wstring commandLine;
    for (const std::string& argument : argv) {
        // CreateProcessW takes one string, which the new program splits again; QuotedArgument sees
        // to it that the parts come out as they were. It never returns an empty string, so an
        // empty line marks just the first part.
        commandLine += (commandLine.empty() ? L"" : L" ") + QuotedArgument(ToWide(argument));
    }
    std::wstring block = EnvironmentBlock(environment);
    // A job object ends the command and whatever it started at the time limit.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last handle to the job ends whatever is still in it. Processes a command leaves
    // behind thus end with it here even after a normal exit, and also when the host itself ends.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != nullptr) {
        ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // The command starts suspended so that it is in the job before it runs its first instruction;
    // a process it started earlier would escape the job. The command line must be a writable
    // buffer, as CreateProcessW may change it, and the environment flag is needed because the
    // block is UTF-16.
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(), nullptr, &startup,
                          &process)) {
        // The error is read before CloseHandle, which could replace it.
        outcome.text = ErrorText(static_cast<int>(::GetLastError()));
        if (job != nullptr) {
            ::CloseHandle(job);
        }
        return outcome;
    }
    if (job != nullptr) {
        ::AssignProcessToJobObject(job, process.hProcess);
    }
    ::ResumeThread(process.hThread);
    ::CloseHandle(process.hThread);
    const DWORD waited = ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000);
    if (waited == WAIT_OBJECT_0) {
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        outcome.kind = CommandOutcome::Kind::Exited;
        // A crash also counts as Exited here, since Windows reports it as an exit code:
        // 0xC0000005, an access violation, becomes -1073741819. Kind::Ended is not used on this
        // system.
        outcome.exitCode = static_cast<int>(code);
    } else {
        // Ending the job takes the whole tree. The process is then ended by itself as well, for
        // the case that there is no job.
        if (job != nullptr) {
            ::TerminateJobObject(job, 1);
        }
        ::TerminateProcess(process.hProcess, 1);
        outcome.kind = CommandOutcome::Kind::TimedOut;
    }
    ::CloseHandle(process.hProcess);
    if (job != nullptr) {
        ::CloseHandle(job);
    }
    return outcome;
}

TcpListener::~TcpListener()
{
    Close();
}

bool TcpListener::Listen(const std::string& addressText, uint16_t port, std::string& error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (!StartWinsock() || ::inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) {
        error = "'" + addressText + "' is not a dotted IPv4 address";
        return false;
    }
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL on = TRUE;
    // Exclusive use has to be set before bind. It keeps another program from binding the same port
    // with SO_REUSEADDR, which on Windows would let it share a port already in use.
    if (listener == INVALID_SOCKET ||
        ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on)) !=
            0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 16) != 0) {
        error = "cannot listen on " + addressText + ":" + std::to_string(port) + ": " +
                ErrorText(::WSAGetLastError());
        if (listener != INVALID_SOCKET) {
            ::closesocket(listener);
        }
        return false;
    }
    handle = static_cast<std::intptr_t>(listener);
    return true;
}

std::intptr_t TcpListener::Accept(int waitMs)
{
    WSAPOLLFD ready{static_cast<SOCKET>(handle), POLLRDNORM, 0};
    // WSAPoll limits the wait, as accept has no time limit of its own. The caller owns the
    // connection returned and ends it with CloseConnection.
    if (handle < 0 || ::WSAPoll(&ready, 1, waitMs) <= 0) {
        return -1;
    }
    const SOCKET connection = ::accept(static_cast<SOCKET>(handle), nullptr, nullptr);
    return connection == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(connection);
}

void TcpListener::Close()
{
    if (handle >= 0) {
        ::closesocket(static_cast<SOCKET>(handle));
        handle = -1;
    }
}

std::string TcpListener::ReceiveHead(std::intptr_t connection, size_t maxBytes, int waitMs)
{
    std::string head;
    char buffer[1024];
    // The search covers all that has come so far, so an end mark split over two reads is still
    // found. Bytes after the blank line may be part of the result, and a time-out returns what
    // there is.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < maxBytes) {
        WSAPOLLFD ready{static_cast<SOCKET>(connection), POLLRDNORM, 0};
        if (::WSAPoll(&ready, 1, waitMs) <= 0) {
            break;
        }
        const int n = ::recv(static_cast<SOCKET>(connection), buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        head.append(buffer, static_cast<size_t>(n));
    }
    return head;
}

bool TcpListener::SendAll(std::intptr_t connection, const std::string& data, int waitMs)
{
    size_t sent = 0;
    while (sent < data.size()) {
        WSAPOLLFD ready{static_cast<SOCKET>(connection), POLLWRNORM, 0};
        if (::WSAPoll(&ready, 1, waitMs) <= 0) {
            return false;
        }
        // send takes its length as an int, so each call gets at most 1 MiB; the loop advances by
        // what was taken, which may be less. Empty data sends nothing and counts as success.
        const int chunk = static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20));
        const int n = ::send(static_cast<SOCKET>(connection), data.data() + sent, chunk, 0);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

void TcpListener::CloseConnection(std::intptr_t connection)
{
    if (connection >= 0) {
        ::closesocket(static_cast<SOCKET>(connection));
    }
}

std::FILE* DuplicateStandardOutput()
{
    // The copy keeps leading to the present output after DiscardStandardOutput has redirected the
    // original, so it must be made first.
    const int copy = ::_dup(::_fileno(stdout));
    std::FILE* stream = copy >= 0 ? ::_fdopen(copy, "w") : nullptr;
    if (stream == nullptr && copy >= 0) {
        ::_close(copy);
    }
    return stream;
}

// _write holds the C runtime's lock of the descriptor for the whole call and
// turns line feeds into CR LF on a text-mode stream, as fwrite would.
bool WriteAtOnce(std::FILE* stream, const std::string& text)
{
    const int file = ::_fileno(stream);
    size_t written = 0;
    while (written < text.size()) {
        const int n = ::_write(file, text.data() + written, static_cast<unsigned>(text.size() - written));
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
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
    // The events are made before the handler is registered, since the handler may run at once and
    // uses both. The second argument picks the kind: FALSE resets the event with each wait it
    // ends, TRUE leaves it set.
    stopEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    finishedEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::string WaitForStopRequest()
{
    ::WaitForSingleObject(stopEvent, INFINITE);
    // The handler writes the name on another thread. Two requests before this wait give one
    // wake-up with the name of the later one.
    std::lock_guard<std::mutex> hold(requestLock);
    return lastRequest;
}

bool StopRequestedAgain(int ms)
{
    // The wait that ended WaitForStopRequest has reset the event, so only a newer request counts
    // here, including one that came before this call.
    return ::WaitForSingleObject(stopEvent, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void StopFinished()
{
    ::SetEvent(finishedEvent);
}

void ExitNow(int code)
{
    // TerminateProcess writes out no stdio buffers, so these two are flushed by hand; other open
    // streams are not.
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    // TerminateProcess is declared as a function that returns; the loop keeps the [[noreturn]]
    // promise.
    for (;;) {
    }
}

}  // namespace zendrohost::hostsystem
