#include "HostSystem.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

// POSIX leaves it to the program to declare this variable; MergedEnvironment walks it.
extern char** environ;

namespace zendrohost::hostsystem
{
namespace
{
// Blocking and waiting must use the same set: a signal that is waited for but not blocked could
// arrive between two waits and end the process by its default action.
sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}
}  // namespace

// Needs an argc of at least 1, since the range starts after the program's name. The bytes are
// taken as they come, without conversion.
std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

void* OpenLibrary(const std::string& path, std::string& error)
{
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // and not a later call. RTLD_LOCAL keeps its symbols out of the lookup for other libraries;
    // LibraryFunction gets at them through the handle.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = "cannot load the library: " + std::string(reason != nullptr ? reason : path);
    }
    return library;
}

void* LibraryFunction(void* library, const char* name)
{
    return dlsym(library, name);
}

void CloseLibrary(void* library)
{
    dlclose(library);
}

bool PathsHaveDriveLetters()
{
    return false;
}

std::string ExecutableFolder()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

bool RandomBytes(unsigned char* bytes, size_t count)
{
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it goes on until the buffer is full. On
    // false the buffer may be partly filled and must not be used.
    while (got < count) {
        const ssize_t n = read(fd, bytes + got, count - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == count;
}

int PortBindError(uint16_t port)
{
    return PortBindError("", port);
}

int PortBindError(const std::string& addressText, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Text that is not dotted IPv4 gives EINVAL, so a caller sees it as an error code like those
    // of bind. Empty text keeps INADDR_ANY.
    if (!addressText.empty() && inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) {
        return EINVAL;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // errno is saved before close can change it. The answer holds for this moment only: the port
    // is free again after close and another process may take it.
    const int error = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ? errno : 0;
    close(fd);
    return error;
}

std::string HostNameAddress()
{
    char name[256] = {};
    // One byte less than the buffer: a name cut short may come without its terminator, and the
    // last zero byte then ends it.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // With a socket type given, getaddrinfo does not list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool converted = inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr;
    freeaddrinfo(found);
    return converted ? text : "";
}

bool IsAddressInUse(int error)
{
    return error == EADDRINUSE;
}

std::string ErrorText(int error)
{
    return std::strerror(error);
}

std::tm LocalTime(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

NewFile::~NewFile()
{
    if (handle != -1) {
        close(static_cast<int>(handle));
    }
}

bool NewFile::Create(const std::string& path, int& error, bool ownerOnly)
{
    // O_EXCL makes the check for an existing file and its creation one step, so two writers can't
    // both get the same name. The umask may take further bits off the mode.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0640);
    error = fd < 0 ? errno : 0;
    handle = fd;
    return fd >= 0;
}

namespace
{
// All of `length` bytes, a short write continued; 0 or the error code.
int WriteAll(int file, const char* data, size_t length)
{
    size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(file, data + written, length - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        written += static_cast<size_t>(n);
    }
    return 0;
}
}  // namespace

bool NewFile::Write(const char* data, size_t length, int& error)
{
    error = WriteAll(static_cast<int>(handle), data, length);
    return error == 0;
}

namespace
{
// The host blocks SIGINT and SIGTERM in every thread and ignores SIGPIPE; a
// command starts with the usual handling, in a process group of its own (so
// that a time-out ends what it started too), reading nothing.
class SpawnSettings
{
public:
    SpawnSettings()
    {
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, so without this a command would inherit the
        // host's ignored SIGPIPE and a pipeline in it might not end when its reader does.
        for (const int number : {SIGPIPE, SIGINT, SIGTERM}) {
            sigaddset(&defaults, number);
        }
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // Group 0 means a new group whose id is the child's own pid, which is what lets RunCommand
        // address the group by that pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        // The values set above take effect only with their flags.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ~SpawnSettings()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

// This process's environment with `added` in place of the variables of the
// same names.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& added)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string line = *entry;
        // The name keeps its '=', so that only whole names match: an added "PATH=/opt" replaces
        // "PATH=/bin" but leaves "PATH_INFO=x" alone.
        const std::string name = line.substr(0, line.find('=') + 1);
        bool replaced = false;
        for (const std::string& addition : added) {
            replaced = replaced || addition.rfind(name, 0) == 0;
        }
        if (!replaced) {
            merged.push_back(line);
        }
    }
    merged.insert(merged.end(), added.begin(), added.end());
    return merged;
}

// Builds the null-terminated pointer array that exec-style calls take. The pointers lead into the
// strings of `texts`, which must stay alive and unchanged while the array is in use.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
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
    std::vector<std::string> arguments = argv;
    std::vector<std::string> variables = MergedEnvironment(environment);
    const std::vector<char*> argumentPointers = Pointers(arguments);
    const std::vector<char*> variablePointers = Pointers(variables);
    SpawnSettings settings;
    pid_t child = -1;
    const int spawnError = posix_spawnp(&child, argumentPointers[0], &settings.actions, &settings.attributes,
                                        argumentPointers.data(), variablePointers.data());
    if (spawnError != 0) {
        outcome.text = std::strerror(spawnError);
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    // The child is polled every 20 ms, since waitpid itself has no time limit; an exit may be
    // noticed that much late. The exit is checked before the deadline, so a command that has just
    // finished in time is not reported as timed out.
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The negative pid reaches the whole process group. The child has not been reaped yet,
            // so its pid can't belong to another process; the waitpid after it reaps the child,
            // which would otherwise remain as a zombie.
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            outcome.kind = CommandOutcome::Kind::TimedOut;
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFSIGNALED(status)) {
        outcome.kind = CommandOutcome::Kind::Ended;
        outcome.text = strsignal(WTERMSIG(status));
        return outcome;
    }
    outcome.kind = CommandOutcome::Kind::Exited;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    if (inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) {
        error = "'" + addressText + "' is not a dotted IPv4 address";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
        // The reason is built before close, which could change errno. `handle` is set only on
        // success, so a failed Listen leaves nothing for Close to do.
        error = "cannot listen on " + addressText + ":" + std::to_string(port) + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    handle = fd;
    return true;
}

std::intptr_t TcpListener::Accept(int waitMs)
{
    pollfd ready{static_cast<int>(handle), POLLIN, 0};
    // poll puts the time limit on the wait, as accept alone has none. A time-out, an error and a
    // listener that is not open all give -1.
    if (handle < 0 || poll(&ready, 1, waitMs) <= 0) {
        return -1;
    }
    return accept4(static_cast<int>(handle), nullptr, nullptr, SOCK_CLOEXEC);
}

void TcpListener::Close()
{
    if (handle >= 0) {
        close(static_cast<int>(handle));
        handle = -1;
    }
}

std::string TcpListener::ReceiveHead(std::intptr_t connection, size_t maxBytes, int waitMs)
{
    std::string head;
    char buffer[1024];
    // The limit is checked before each read and not within it: with maxBytes 4096 and 4095 bytes
    // held, another 1024 may still be added, giving 5119. The wait starts afresh with each read,
    // and what came before a time-out is returned, so the caller has to check that the head is
    // complete.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < maxBytes) {
        pollfd ready{static_cast<int>(connection), POLLIN, 0};
        if (poll(&ready, 1, waitMs) <= 0) {
            break;
        }
        const ssize_t n = recv(static_cast<int>(connection), buffer, sizeof(buffer), 0);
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
        pollfd ready{static_cast<int>(connection), POLLOUT, 0};
        if (poll(&ready, 1, waitMs) <= 0) {
            return false;
        }
        // send may take only part of the data; the loop goes on from there. MSG_NOSIGNAL turns a
        // connection closed by the peer into an error return instead of SIGPIPE.
        const ssize_t n = send(static_cast<int>(connection), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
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
        close(static_cast<int>(connection));
    }
}

std::FILE* DuplicateStandardOutput()
{
    // The lowest number allowed is 3, so the copy never lands on a closed standard descriptor and
    // gets used as input or error output.
    const int copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    std::FILE* stream = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (stream == nullptr && copy >= 0) {
        close(copy);
    }
    return stream;
}

bool WriteAtOnce(std::FILE* stream, const std::string& text)
{
    return WriteAll(fileno(stream), text.data(), text.size()) == 0;
}

void DiscardStandardOutput()
{
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        // Replaces the descriptor beneath stdout, so the library's prints need no change. The new
        // descriptor 1 is not close-on-exec: commands started later write to the null device as
        // well.
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
}

// Blocked before any thread exists, so every library thread inherits the
// mask and the signals are taken only by sigwait.
void CatchStopRequests()
{
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a connection or pipe whose reader has gone then fails with EPIPE instead of
    // ending the host.
    signal(SIGPIPE, SIG_IGN);
}

std::string WaitForStopRequest()
{
    const sigset_t signals = StopSignals();
    int signalNumber = 0;
    // A request that came before this call is still pending, as the signals are blocked, and is
    // returned at once.
    while (sigwait(&signals, &signalNumber) != 0) {
    }
    return strsignal(signalNumber);
}

bool StopRequestedAgain(int ms)
{
    const sigset_t signals = StopSignals();
    // The nanoseconds must stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    const timespec pause{ms / 1000, (ms % 1000) * 1000L * 1000L};
    return sigtimedwait(&signals, nullptr, &pause) > 0;
}

// Nothing to do here: no handler holds the process open for the stop, as the console handler does
// on Windows.
void StopFinished() {}

void ExitNow(int code)
{
    // Skips exit handlers and static destructors, which could wait on threads that are stuck. Text
    // still buffered in stdio streams is not written, so flush first what must be seen.
    _exit(code);
}

}  // namespace zendrohost::hostsystem
