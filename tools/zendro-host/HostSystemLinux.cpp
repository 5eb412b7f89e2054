#include "HostSystem.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zendrohost::hostsystem
{
namespace
{
sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}
}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

void* OpenLibrary(const std::string& path, std::string& error)
{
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
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int error = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ? errno : 0;
    close(fd);
    return error;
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

bool NewFile::Create(const std::string& path, int& error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    error = fd < 0 ? errno : 0;
    handle = fd;
    return fd >= 0;
}

bool NewFile::Write(const char* data, size_t length, int& error)
{
    size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(static_cast<int>(handle), data + written, length - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

std::FILE* DuplicateStandardOutput()
{
    const int copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    std::FILE* stream = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (stream == nullptr && copy >= 0) {
        close(copy);
    }
    return stream;
}

void DiscardStandardOutput()
{
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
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
    signal(SIGPIPE, SIG_IGN);
}

std::string WaitForStopRequest()
{
    const sigset_t signals = StopSignals();
    int signalNumber = 0;
    while (sigwait(&signals, &signalNumber) != 0) {
    }
    return strsignal(signalNumber);
}

bool StopRequestedAgain(int ms)
{
    const sigset_t signals = StopSignals();
    const timespec pause{ms / 1000, (ms % 1000) * 1000L * 1000L};
    return sigtimedwait(&signals, nullptr, &pause) > 0;
}

void StopFinished() {}

void ExitNow(int code)
{
    _exit(code);
}

}  // namespace zendrohost::hostsystem
