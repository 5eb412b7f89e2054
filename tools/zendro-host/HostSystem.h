#pragma once

// Everything zendro-host asks of the operating system, in one place: loading
// the library, randomness, the port probe, local time, spool files, standard
// output, the stop requests (signals on Linux, console control events on
// Windows), running the upload hook and the metrics endpoint's socket. HostSystemLinux.cpp and HostSystemWindows.cpp implement it; the
// rest of the program is the same on both. Any thread unless a function says
// otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace zendrohost::hostsystem
{

// The program's arguments after its name, as UTF-8 (on Windows from the
// wide command line, so names outside the ANSI code page survive).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Paths held as UTF-8 text, the way the library takes them.
inline std::filesystem::path PathFromUtf8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string PathToUtf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The library file, loaded (dlopen, LoadLibraryW); null with a one-line
// reason in `error`.
void* OpenLibrary(const std::string& path, std::string& error);
void* LibraryFunction(void* library, const char* name);
void CloseLibrary(void* library);

// True where paths may start with a drive letter ("C:\ftp"): Windows.
bool PathsHaveDriveLetters();

// Folder of this program's executable, or empty.
std::string ExecutableFolder();

// `count` bytes from the system's random source; false when it cannot give
// them.
bool RandomBytes(unsigned char* bytes, size_t count);

// 0 when `port` can be bound on every address now (with address reuse, so
// connections in TIME_WAIT do not count); otherwise the system's error code.
int PortBindError(uint16_t port);
// The same for one local address (dotted IPv4; empty: every address).
int PortBindError(const std::string& address, uint16_t port);
bool IsAddressInUse(int error);
// The first IPv4 address this machine's host name resolves to, in dotted
// text (what the library announces when no address is given); empty when
// the name does not resolve.
std::string HostNameAddress();
// Text of a system error code from the calls of this file.
std::string ErrorText(int error);

std::tm LocalTime(std::time_t when);

// A spool file created only when absent, written without buffering in this
// process. Used by one thread at a time.
class NewFile
{
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // False with the system's error code when the file exists or cannot be
    // made. `ownerOnly`: no one but its owner may read it (mode 0600 on
    // Linux; on Windows the folder's own permissions apply).
    bool Create(const std::string& path, int& error, bool ownerOnly = false);
    bool IsOpen() const { return handle != -1; }
    // False with the error code when not everything could be written.
    bool Write(const char* data, size_t length, int& error);

private:
    std::intptr_t handle = -1;
};

// What became of a command RunCommand ran.
struct CommandOutcome
{
    enum class Kind
    {
        Exited,      // exitCode holds its status
        Ended,       // ended by a signal; text names it
        TimedOut,    // killed at the time limit, with what it started
        NotStarted,  // text says why
    };
    Kind kind = Kind::NotStarted;
    int exitCode = 0;
    std::string text;
};

// Runs argv[0] (looked up in PATH when it holds no separator) with the
// arguments argv, without a shell, with `environment` ("NAME=value") added to
// this process's environment (replacing variables of those names), standard
// input from the null device and the usual signal handling; waits for it.
// Past `timeoutSeconds` it is killed with everything it started (its process
// group; its job object on Windows). Any thread; runs may overlap.
CommandOutcome RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          unsigned timeoutSeconds);

// A listening TCP socket on one IPv4 address, and the connections it
// accepts, for the metrics endpoint. Used by one thread; Close from another
// only once that thread has ended.
class TcpListener
{
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // False with a one-line reason.
    bool Listen(const std::string& address, uint16_t port, std::string& error);
    // A connection that came within `waitMs`, or -1.
    std::intptr_t Accept(int waitMs);
    void Close();

    // Reads until a blank line ends an HTTP request head, `maxBytes`, the
    // end of the stream or `waitMs` without data.
    static std::string ReceiveHead(std::intptr_t connection, size_t maxBytes, int waitMs);
    // False when the peer does not take it all within `waitMs` per write.
    static bool SendAll(std::intptr_t connection, const std::string& data, int waitMs);
    static void CloseConnection(std::intptr_t connection);

private:
    std::intptr_t handle = -1;
};

// A stream onto where standard output goes now, for the program's own lines;
// null when none can be made.
std::FILE* DuplicateStandardOutput();
// Points standard output (the library's echo) at the null device.
void DiscardStandardOutput();
// Writes `text` to the stream's file in one system write where it can (a
// short write is continued), so that lines written this way by several
// threads at once stay whole without a lock of ours. False on an error.
bool WriteAtOnce(std::FILE* stream, const std::string& text);

// Stop requests: SIGINT and SIGTERM on Linux; Ctrl+C, Ctrl+Break and the
// console's close, log-off and shut-down events on Windows.
// Main thread, before any other thread exists: takes them over.
void CatchStopRequests();
// Main thread: waits for one; returns what it was ("Interrupt", ...).
std::string WaitForStopRequest();
// True when another request came within `ms`.
bool StopRequestedAgain(int ms);
// The program is done: a console that is closing may end it now.
void StopFinished();
// Leaves at once with `code`, running nothing else.
[[noreturn]] void ExitNow(int code);

}  // namespace zendrohost::hostsystem
