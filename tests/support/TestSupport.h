#pragma once

// Small helpers shared by the test programs: temporary folders, child
// processes, bounded polling, whole-file reads.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace testsupport
{

// A fresh folder below /tmp, removed with everything in it on destruction.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/zendro-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path; }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Every regular file below `root`, recursively, sorted.
inline std::vector<std::string> FilesBelow(const std::string& root)
{
    std::vector<std::string> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file()) {
            files.push_back(it->path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Polls `condition` every 10 ms until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A block of kPortBlockSize TCP ports below the ephemeral range that no
// other test program running at the same time holds: each block is leased
// with an exclusive lock on a file of its own, kept until this process ends.
// Returns the first port of the block, 0 when every block is taken.
constexpr uint16_t kPortBlockSize = 128;
inline uint16_t ReservePortBlock()
{
    constexpr uint16_t kFirstPort = 20000;
    constexpr int kBlocks = (32768 - kFirstPort) / kPortBlockSize;
    static int nextBlock = 0;
    for (; nextBlock < kBlocks; ++nextBlock) {
        const std::string lease = "/tmp/zendro-test-ports-" + std::to_string(nextBlock) + ".lock";
        const int fd = ::open(lease.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return static_cast<uint16_t>(kFirstPort + kPortBlockSize * nextBlock++);  // fd stays open
        }
        ::close(fd);
    }
    return 0;
}

// A port at or above `next`, below the ephemeral range, that can be bound
// now (pool ports inside that range could be taken by the clients' own
// sockets); `next` moves past it. 0 when none is left.
inline uint16_t FreePortBelowEphemeral(uint16_t& next)
{
    for (; next < 32768; ++next) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(next);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (free) {
            return next++;
        }
    }
    return 0;
}

// The port of a 227 reply; 0 when the text is not one.
inline uint16_t PortOf(const std::string& reply)
{
    unsigned address[4] = {};
    unsigned high = 0;
    unsigned low = 0;
    if (std::sscanf(reply.c_str(), "227 Entering Passive Mode(%u,%u,%u,%u,%u,%u).", &address[0], &address[1],
                    &address[2], &address[3], &high, &low) != 6) {
        return 0;
    }
    return static_cast<uint16_t>(high * 256 + low);
}

struct ProcessResult
{
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs a program with arguments and waits for it; the output is collected
// through a pipe.
inline ProcessResult RunProcessOnce(const std::vector<std::string>& arguments)
{
    ProcessResult result;
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return result;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], 1);
        ::dup2(pipeEnds[1], 2);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], buffer, sizeof(buffer))) > 0) {
        result.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// As RunProcessOnce, but a child that ThreadSanitizer could not run to the
// end (its shadow memory mapping failed, which happens now and then on some
// kernels, at start or when a thread is made) is started again, at most
// twice. `beforeRetry` undoes what the failed run left behind.
inline ProcessResult RunProcess(const std::vector<std::string>& arguments,
                                const std::function<void()>& beforeRetry = {})
{
    ProcessResult result = RunProcessOnce(arguments);
    for (int retry = 0; retry < 2 && result.exitCode != 0 &&
                        result.output.find("ThreadSanitizer failed to allocate") != std::string::npos;
         ++retry) {
        if (beforeRetry) {
            beforeRetry();
        }
        result = RunProcessOnce(arguments);
    }
    return result;
}

// Copies a program into `folder`, so that "the host's folder" is one the
// test owns; returns the copy's path.
inline std::string CopyProgram(const std::string& program, const std::string& folder,
                               const std::string& name)
{
    const std::string target = folder + "/" + name;
    std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target;
}

}  // namespace testsupport
