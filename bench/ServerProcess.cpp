#include "ServerProcess.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

std::string StatFieldsAfterName(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 > stat.size() ? std::string() : stat.substr(close + 2);
}

long PssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) {
            return std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return 0;
}

std::vector<pid_t> ProcessTree(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    DIR* proc = ::opendir("/proc");
    for (dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr; entry != nullptr; entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        const std::string stat = StatFieldsAfterName(pid);
        if (stat.empty()) {
            continue;
        }
        std::istringstream fields(stat);
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        children[parent].push_back(pid);
    }
    if (proc != nullptr) {
        ::closedir(proc);
    }
    std::vector<pid_t> tree = {root};
    for (size_t i = 0; i < tree.size() && i < 100000; ++i) {
        for (const pid_t child : children[tree[i]]) {
            tree.push_back(child);
        }
    }
    return tree;
}

long TreePssKiB(pid_t root)
{
    long total = 0;
    for (const pid_t pid : ProcessTree(root)) {
        total += PssKiB(pid);
    }
    return total;
}

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[at];
}

void PrepareLoadProcess()
{
    ::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}
