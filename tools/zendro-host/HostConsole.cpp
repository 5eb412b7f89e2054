#include "HostConsole.h"

#include "HostSystem.h"

namespace zendrohost
{

HostConsole::HostConsole()
{
    std::fflush(stdout);
    out = hostsystem::DuplicateStandardOutput();
    if (out == nullptr) {
        out = stdout;
    }
}

HostConsole::~HostConsole()
{
    // If no duplicate could be made, out is stdout itself, which is not this object's to close.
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
    // Flushed first, so text already buffered still reaches the old destination.
    std::fflush(stdout);
    hostsystem::DiscardStandardOutput();
}

// No lock: a line per upload start and end from every worker would queue
// the workers on it while each write is under way.
void HostConsole::Line(const std::string& text)
{
    if (out == stdout) {
        std::fflush(out);  // the library's echo may have left lines in its buffer
    }
    hostsystem::WriteAtOnce(out, text + '\n');
}

void HostConsole::Error(const std::string& text)
{
    std::lock_guard<std::mutex> hold(lock);
    std::fprintf(stderr, "zendro-host: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace zendrohost
