/*
 * Writes whole lines to a duplicate of standard output, so that standard output itself can be
 * discarded without losing them; one mutex orders Line, Error and the silencing.
 */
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
