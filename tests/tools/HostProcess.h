#pragma once

// zendro-host run as a child process for tests: started in a folder of its
// own (its working directory, where its default folders go), standard output
// and error collected in a file there, stopped with a signal and reaped with
// bounded waits.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace hosttest
{

// A range of passive ports for one test program: below the ephemeral range,
// leased so that test programs running side by side never share a port.
inline std::pair<uint16_t, uint16_t> PassiveRange(uint16_t count = 40)
{
    static const uint16_t first = testsupport::ReservePortBlock();
    return {first, static_cast<uint16_t>(first + count - 1)};
}

class HostProcess
{
public:
    // Starts the program copied into `folder` (so its log lands there) with
    // `folder` as working directory.
    HostProcess(const std::string& folder, const std::vector<std::string>& options) : folder(folder)
    {
        const std::string program = testsupport::CopyProgram(ZENDRO_HOST_PROGRAM, folder, "zendro-host");
        std::vector<std::string> arguments{program, "--library", ZENDRO_LIBRARY_PATH};
        arguments.insert(arguments.end(), options.begin(), options.end());
        outputPath = folder + "/host-output.txt";
        pid = ::fork();
        if (pid == 0) {
            if (::chdir(folder.c_str()) != 0) {
                ::_exit(126);
            }
            std::FILE* out = std::freopen(outputPath.c_str(), "w", stdout);
            if (out == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
                ::_exit(126);
            }
            std::vector<char*> argv;
            for (auto& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~HostProcess()
    {
        if (pid > 0 && exitCode < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    std::string Output() const { return testsupport::ReadFile(outputPath); }

    bool WaitForOutput(const std::string& text, int limitMs = 10000) const
    {
        return testsupport::WaitUntil([&] { return Output().find(text) != std::string::npos; },
                                      std::chrono::milliseconds(limitMs));
    }

    // The password printed for the generated account, or empty.
    std::string GeneratedPassword() const
    {
        const std::string output = Output();
        const std::string marker = "password: ";
        const size_t at = output.find(marker);
        if (at == std::string::npos) {
            return {};
        }
        const size_t start = at + marker.size();
        return output.substr(start, output.find(' ', start) - start);
    }

    // Sends `signal` and waits up to `limitMs` for the exit; the exit code,
    // or -1 if the program still runs.
    int Stop(int signalNumber = SIGTERM, int limitMs = 10000)
    {
        ::kill(pid, signalNumber);
        return WaitForExit(limitMs);
    }

    int WaitForExit(int limitMs = 10000)
    {
        testsupport::WaitUntil(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return exitCode >= 0;
            },
            std::chrono::milliseconds(limitMs));
        return exitCode;
    }

    const std::string& Folder() const { return folder; }

private:
    std::string folder;
    std::string outputPath;
    pid_t pid = -1;
    int exitCode = -1;
};

}  // namespace hosttest
