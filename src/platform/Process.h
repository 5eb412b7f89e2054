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

// True while the process ends with threads of the library still running:
// on Windows the system has ended them before the library's static objects go,
// so nothing may wait for them. Always false on Linux, where static objects
// go while every thread still runs.
bool ProcessIsExiting();

// Keeps the library loaded until the calling thread ends through
// EndThreadReleasingLibrary: on Windows a host's FreeLibrary meanwhile cannot
// unmap code that threads still run (and cannot wait for them under the
// loader lock). False when there is nothing to hold (Linux, or the code is
// linked into the program itself).
bool HoldLibraryLoaded();
// The calling thread's last act after HoldLibraryLoaded: gives the
// reference back and ends the thread. Never returns on Windows.
void EndThreadReleasingLibrary();

// True when standard output is the null device, where whatever is written
// is thrown away.
bool StandardOutputIsDiscarded();

// The calling thread's last system error code (errno).
int LastSystemError();

// Hands memory the heap holds free back to the system (pages of freed
// blocks, wherever they lie), after a burst of work freed much at once. Costs
// a walk over the heap: not for every free.
void ReleaseFreeHeapMemory();

// System message for an errno value, without a trailing period; empty for a
// value the system has no message for.
std::string SystemErrorMessage(int errorCode);
