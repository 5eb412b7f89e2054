#include "platform/Process.h"

#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

// Asked of the kernel once per thread: every log line and trace carries it.
uint32_t CurrentThreadId()
{
    thread_local const uint32_t threadId = static_cast<uint32_t>(::syscall(SYS_gettid));
    return threadId;
}

bool StandardOutputIsDiscarded()
{
    struct stat output{};
    struct stat null{};
    return ::fstat(STDOUT_FILENO, &output) == 0 && S_ISCHR(output.st_mode) && ::stat("/dev/null", &null) == 0 &&
           output.st_rdev == null.st_rdev;
}

std::string ExecutablePath()
{
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) {
        return {};
    }
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

std::vector<std::string> CommandLineArguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        arguments.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return arguments;
}

int LastSystemError()
{
    return errno;
}

std::string SystemErrorMessage(int errorCode)
{
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not be in `buffer`.
    const char* text = ::strerror_r(errorCode, buffer, sizeof(buffer));
    if (text == nullptr) {
        return {};
    }
    std::string message(text);
    if (message.rfind("Unknown error", 0) == 0) {
        return {};
    }
    return message;
}

bool ProcessIsExiting()
{
    return false;
}

// dlclose while threads run is handled by the static objects, which stop
// them before the code goes.
bool HoldLibraryLoaded()
{
    return false;
}

void EndThreadReleasingLibrary() {}

void ReleaseFreeHeapMemory()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}
