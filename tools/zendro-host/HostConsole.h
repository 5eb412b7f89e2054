#pragma once

// The program's own output lines. The library echoes its log to standard
// output too; with --quiet that echo is sent to the null device while these lines
// keep going to the original standard output through a stream of their own.
// Any thread may call Line and Error. A line goes out in one system write,
// which keeps it whole among other threads' lines; `lock` keeps the
// silencing and the error lines apart.
#include <cstdio>
#include <mutex>
#include <string>

namespace zendrohost
{

class HostConsole
{
public:
    HostConsole();
    ~HostConsole();
    HostConsole(const HostConsole&) = delete;
    HostConsole& operator=(const HostConsole&) = delete;

    // Points standard output (the library's echo) at the null device; this
    // console keeps writing where standard output went before.
    void SilenceLibraryEcho();

    void Line(const std::string& text);
    void Error(const std::string& text);  // "zendro-host: " + text, on standard error

private:
    std::mutex lock;
    FILE* out = nullptr;  // set at construction; a duplicate of standard output, written unbuffered
};

}  // namespace zendrohost
