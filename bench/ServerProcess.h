// What the load generators share: what they read about the server under
// test (its processes and their memory, from /proc), the percentiles of
// measured times, and the set-up of their own process. No state; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The fields of /proc/<pid>/stat after the command name (from the state on);
// empty when the process is gone.
std::string StatFieldsAfterName(pid_t pid);
// The server process and all its descendants.
std::vector<pid_t> ProcessTree(pid_t root);
// Proportional set size of one process, in KiB; 0 when it is gone.
long PssKiB(pid_t pid);
// The same summed over the process and its descendants.
long TreePssKiB(pid_t root);

// The value below which `fraction` of `values` lie; -1 for none.
double Percentile(std::vector<double> values, double fraction);

// The load generator's own process: SIGPIPE ignored (a closed connection is
// an error to count, not the end), descriptors raised to the hard limit.
void PrepareLoadProcess();
