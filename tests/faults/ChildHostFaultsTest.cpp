// Faults that need the library in a host process of its own: a descriptor
// limit the service runs into, and a host that unloads the library right
// after closing the service while data channels are still ending.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "faults/FaultFixture.h"

namespace faults
{
namespace
{
using dctest::DataClient;
using dctest::Pattern;
using testsupport::ReadFile;

// zendro_test_host with the library, run in the background with its output
// in a file and, when given, a descriptor limit.
class ChildHost
{
public:
    ChildHost(const TempDir& folder, const std::vector<std::string>& steps, rlim_t descriptorLimit = 0)
        : outputPath(folder / "host_output.txt")
    {
        const std::string program =
            testsupport::CopyProgram(ZENDRO_TEST_HOST_PATH, folder.Path(), "zendro_test_host");
        std::vector<std::string> arguments = {program, ZENDRO_LIBRARY_PATH};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
        if (descriptorLimit != 0) {
            StarveSanitizerProbesQuietly(folder, environment);
        }
        // Built before the fork: the child of a threaded process only execs.
        std::vector<char*> argv = Pointers(arguments);
        std::vector<char*> envp = Pointers(environment);
        pid = ::fork();
        if (pid == 0) {
            if (descriptorLimit != 0) {
                const rlimit limit{descriptorLimit, descriptorLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(output, 1);
            ::dup2(output, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~ChildHost()
    {
        if (pid > 0 && exitCode < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The exit code once it ended within the limit; -1 otherwise.
    int WaitForExit(std::chrono::milliseconds limit = 20s)
    {
        WaitUntil(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) != pid) {
                    return false;
                }
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return exitCode;
    }

    // What the host printed, and any sanitizer report it wrote to a file.
    std::string Output() const { return ReadFile(outputPath) + testsupport::SanitizerReportOf(pid); }

private:
    // UndefinedBehaviorSanitizer checks a vtable pointer's memory through a
    // pipe; with no descriptor free that probe fails and the check reports a
    // valid object as "invalid vptr" with "<memory cannot be printed>". Its
    // suppressions are not consulted for such a report, so the starved child
    // does not halt on it (vptr is the one check built recoverable; every
    // other check still aborts), and the demangling buffer the report leaves
    // behind is not counted as a leak (matching it needs the full malloc
    // stack). RuntimeErrorsBesidesStarvedProbes() lets the test fail on any
    // other runtime error. Only the child's environment changes.
    static void StarveSanitizerProbesQuietly(const TempDir& folder, std::vector<std::string>& environment)
    {
        const std::string ubsanSuppressions = folder / "ubsan.supp";
        testsupport::WriteFile(ubsanSuppressions, "vptr_check:*\n");
        const std::string lsanSuppressions = folder / "lsan.supp";
        testsupport::WriteFile(lsanSuppressions, "leak:__cxa_demangle\n");
        const char* asan = std::getenv("ASAN_OPTIONS");
        SetVariable(environment, "UBSAN_OPTIONS",
                    "print_stacktrace=1:halt_on_error=0:suppressions=" + ubsanSuppressions);
        SetVariable(environment, "LSAN_OPTIONS", "suppressions=" + lsanSuppressions);
        SetVariable(environment, "ASAN_OPTIONS",
                    std::string(asan != nullptr ? asan : "") + ":fast_unwind_on_malloc=0");
    }

    static void SetVariable(std::vector<std::string>& environment, const std::string& name, const std::string& value)
    {
        const std::string prefix = name + "=";
        std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
        environment.push_back(prefix + value);
    }

    // The strings as the null-terminated array exec takes.
    static std::vector<char*> Pointers(std::vector<std::string>& strings)
    {
        std::vector<char*> pointers;
        for (std::string& text : strings) {
            pointers.push_back(text.data());
        }
        pointers.push_back(nullptr);
        return pointers;
    }

    std::string outputPath;
    pid_t pid = -1;
    int exitCode = -1;
};

// The sanitizer's runtime errors in `output` other than the vptr probe that
// a starved process cannot make (see ChildHost), one per line. Such a report
// names the object's address, and its notes (which other threads' lines may
// separate from it) say "invalid vptr" for that address and that the memory
// cannot be printed.
std::string RuntimeErrorsBesidesStarvedProbes(const std::string& output)
{
    const bool unreadable = output.find("<memory cannot be printed>") != std::string::npos;
    std::string unexplained;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        if (line.find("runtime error:") == std::string::npos) {
            continue;
        }
        const size_t at = line.find("address 0x");
        const std::string address =
            at == std::string::npos ? std::string() : line.substr(at + 8, line.find(' ', at + 8) - (at + 8));
        const bool starvedProbe = unreadable && !address.empty() &&
                                  line.find("which does not point to an object of type") != std::string::npos &&
                                  output.find(address + ": note: object has invalid vptr") != std::string::npos;
        if (!starvedProbe) {
            unexplained += line + "\n";
        }
    }
    return unexplained;
}

// A device session against a host process: login, PASV, one upload.
std::string Upload(uint16_t port, const std::string& name, const std::string& payload)
{
    ControlClient client(port);
    if (client.ReadLine() != "220 Welcome!") {
        return "no greeting";
    }
    client.Command("USER fault");
    if (client.Command("PASS pw") != "230 User sucessfully logged in.") {
        return "no login";
    }
    DataClient data;
    const std::string announced = client.Command("PASV");
    if (PortOf(announced) == 0 || !data.Connect(PortOf(announced))) {
        return "no data connection: " + announced;
    }
    client.SendLine("STOR " + name);
    if (client.ReadLine() != "150 Opening BINARY mode data connection for file transfer.") {
        return "no 150";
    }
    data.SendAll(payload);
    data.Close();
    const std::string done = client.ReadLine();
    return done == "226 Transfer complete " + std::to_string(payload.size()) + " bytes recived." ? "" : done;
}

class ChildHostFaultTest : public ::testing::Test
{
protected:
    std::vector<std::string> ServiceSteps()
    {
        static const uint16_t block = testsupport::ReservePortBlock();
        uint16_t next = block;
        const uint16_t first = FreePortBelowEphemeral(next);
        uint16_t last = first;
        for (int i = 0; i < 3; ++i) {
            last = FreePortBelowEphemeral(next);
        }
        port = testsupport::FreeLoopbackPort();
        return {"user:fault:pw:" + home.Path(), "ports:" + std::to_string(first) + ":" + std::to_string(last),
                "maxsession:500", "start:" + std::to_string(port) + ":127.0.0.1"};
    }

    TempDir home;
    TempDir hostFolder;
    uint16_t port = 0;
};

TEST_F(ChildHostFaultTest, DescriptorLimitReachedThenServingAgain)
{
    std::vector<std::string> steps = ServiceSteps();
    const std::string stop = hostFolder / "stop";
    steps.insert(steps.end(), {"until:" + stop + ":30000", "close"});
    ChildHost host(hostFolder, steps, 48);
    ASSERT_TRUE(testsupport::WaitForListening(port));

    // A logged-in device, then a crowd that uses up the descriptors.
    ControlClient device(port);
    ASSERT_EQ(device.ReadLine(), "220 Welcome!");
    device.Command("USER fault");
    ASSERT_EQ(device.Command("PASS pw"), "230 User sucessfully logged in.");
    std::vector<std::unique_ptr<ControlClient>> crowd;
    for (int i = 0; i < 80; ++i) {
        crowd.push_back(std::make_unique<ControlClient>(port));
    }
    // Out of descriptors, the device still gets an answer to what needs one.
    const std::string passive = device.Command("PASV");
    EXPECT_TRUE(passive == "425 Can't open data connection." || PortOf(passive) != 0) << passive;
    EXPECT_EQ(device.Command("NOOP"), "220 OK");

    // A device that connects while no descriptor is free waits in the
    // backlog; once descriptors free up it is greeted without anybody else
    // connecting after it.
    ControlClient waiter(port);
    crowd.clear();
    EXPECT_EQ(waiter.ReadLine(5000), "220 Welcome!");
    waiter.Close();
    device.Close();
    for (int i = 0; i < 3; ++i) {
        const std::string name = "after_limit_" + std::to_string(i) + ".bin";
        EXPECT_EQ(Upload(port, name, Pattern(70000)), "") << name;
        EXPECT_EQ(ReadFile(home / name), Pattern(70000));
    }
    testsupport::WriteFile(stop, "");
    EXPECT_EQ(host.WaitForExit(), 0) << host.Output().substr(0, 4000);
    EXPECT_EQ(RuntimeErrorsBesidesStarvedProbes(host.Output()), "");
}

TEST_F(ChildHostFaultTest, UnloadRightAfterCloseWithChannelsEnding)
{
    testsupport::WriteFile(home / "big.bin", Pattern(8 * 1024 * 1024));
    std::vector<std::string> steps = ServiceSteps();
    const std::string stop = hostFolder / "stop";
    steps.insert(steps.end(), {"until:" + stop + ":30000", "close"});
    ChildHost host(hostFolder, steps);
    ASSERT_TRUE(testsupport::WaitForListening(port));

    // An upload still sending, a download nobody reads, a channel still
    // listening, an idle session.
    std::vector<std::unique_ptr<ControlClient>> devices;
    std::vector<std::unique_ptr<DataClient>> data;
    const char* commands[] = {"STOR busy.bin", "RETR big.bin", nullptr, nullptr};
    for (const char* command : commands) {
        devices.push_back(std::make_unique<ControlClient>(port));
        ControlClient& device = *devices.back();
        ASSERT_EQ(device.ReadLine(), "220 Welcome!");
        device.Command("USER fault");
        ASSERT_EQ(device.Command("PASS pw"), "230 User sucessfully logged in.");
        if (devices.size() == 4) {
            break;
        }
        const uint16_t dataPort = PortOf(device.Command("PASV"));
        ASSERT_NE(dataPort, 0);
        if (command == nullptr) {
            continue;
        }
        data.push_back(std::make_unique<DataClient>());
        ASSERT_TRUE(data.back()->Connect(dataPort));
        device.SendLine(command);
        ASSERT_EQ(device.ReadLine(), "150 Opening BINARY mode data connection for file transfer.");
    }
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const std::string block = Pattern(16384);
        while (sending && data[0]->SendAll(block)) {
        }
    });
    std::this_thread::sleep_for(100ms);  // the upload is under way
    testsupport::WriteFile(stop, "");
    const int exitCode = host.WaitForExit();
    sending = false;
    ::shutdown(data[0]->fd, SHUT_RDWR);  // ends a send still blocked
    sender.join();
    data[0]->Reset();
    EXPECT_EQ(exitCode, 0) << host.Output().substr(0, 4000);
    const std::string output = host.Output();
    for (const char* report : {"Sanitizer", "runtime error"}) {
        const size_t at = output.find(report);
        EXPECT_EQ(at, std::string::npos) << output.substr(at < 2000 ? 0 : at - 2000, 6000);
    }
    for (auto& device : devices) {
        EXPECT_TRUE(device->WaitForClose());
    }
}

}  // namespace
}  // namespace faults
