#include "HostConsole.h"

#include <fcntl.h>
#include <unistd.h>

namespace zendrohost
{

HostConsole::HostConsole()
{
    std::fflush(stdout);
    const int copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    out = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (out == nullptr) {
        if (copy >= 0) {
            close(copy);
        }
        out = stdout;
    }
}

HostConsole::~HostConsole()
{
    if (out != stdout) {
        std::fclose(out);
    }
}

void HostConsole::SilenceLibraryEcho()
{
    std::lock_guard<std::mutex> hold(lock);
    if (out == stdout) {
        return;  // no separate stream: silencing would silence us too
    }
    std::fflush(stdout);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
}

void HostConsole::Line(const std::string& text)
{
    std::lock_guard<std::mutex> hold(lock);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

void HostConsole::Error(const std::string& text)
{
    std::lock_guard<std::mutex> hold(lock);
    std::fprintf(stderr, "zendro-host: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace zendrohost
