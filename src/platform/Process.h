#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the process the library lives in is: its executable, its command line,
// the calling thread. Any thread; no state.

// Kernel id of the calling thread.
uint32_t CurrentThreadId();

// Full path of the host process's executable (never the library's file);
// empty when it cannot be read.
std::string ExecutablePath();

// The process's command line, one entry per argument, program path first.
std::vector<std::string> CommandLineArguments();

// True when standard output is the null device, where whatever is written
// is thrown away.
bool StandardOutputIsDiscarded();

// The calling thread's last system error code (errno).
int LastSystemError();

// System message for an errno value, without a trailing period; empty for a
// value the system has no message for.
std::string SystemErrorMessage(int errorCode);
