// Soak: mixed device traffic from many sessions for a bounded time against
// the library in a host process of its own, with throughput, errors and the
// host's resident memory sampled over time.
//
//   zendro_bench_soak [--sessions N] [--seconds S] [--sample S]
//                     [--host PROGRAM] [--library PATH]
//
// Each session loops: connect, USER/PASS, then rounds of PASV+STOR of a small
// file, PASV+LIST, PASV+RETR of that file (compared byte for byte), QUIT,
// and reconnect. Every reply that is not the expected one counts as an error.
// Memory is the host's Rss and Pss from /proc/<pid>/smaps_rollup; the run
// ends with a verdict on whether it stayed flat after the warm-up sample.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"

namespace
{
using Clock = std::chrono::steady_clock;
using testsupport::ControlClient;

struct Options
{
    std::string host = ZENDRO_TEST_HOST_PATH;
    std::string library = ZENDRO_LIBRARY_PATH;
    int sessions = 200;
    int seconds = 180;
    int sampleSeconds = 10;
};

struct Counters
{
    std::atomic<long> logins{0};
    std::atomic<long> uploads{0};
    std::atomic<long> lists{0};
    std::atomic<long> downloads{0};
    std::atomic<long> bytes{0};
    std::atomic<long> errors{0};
    std::mutex lock;
    std::vector<std::string> firstErrors;  // lock

    void Error(const std::string& what)
    {
        ++errors;
        std::lock_guard<std::mutex> hold(lock);
        if (firstErrors.size() < 10) {
            firstErrors.push_back(what);
        }
    }
};

// A data connection to 127.0.0.1:port with bounded waits.
class DataConnection
{
public:
    explicit DataConnection(uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~DataConnection()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool Ok() const { return fd >= 0; }
    bool SendAllAndClose(const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        ::close(fd);
        fd = -1;
        return true;
    }
    std::string ReceiveAll()
    {
        std::string data;
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }

private:
    int fd = -1;
};

uint16_t PortOf(const std::string& reply)
{
    unsigned a[4] = {};
    unsigned high = 0;
    unsigned low = 0;
    if (std::sscanf(reply.c_str(), "227 Entering Passive Mode(%u,%u,%u,%u,%u,%u).", &a[0], &a[1], &a[2], &a[3],
                    &high, &low) != 6) {
        return 0;
    }
    return static_cast<uint16_t>(high * 256 + low);
}

std::string Payload(size_t length, unsigned seed)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    }
    return data;
}

bool Expect(Counters& counters, const std::string& got, const std::string& wanted, const char* step)
{
    if (got.rfind(wanted, 0) == 0) {
        return true;
    }
    counters.Error(std::string(step) + ": " + (got.empty() ? "(no reply)" : got));
    return false;
}

// One connection's worth of rounds; false when it had to be abandoned.
bool RunConnection(uint16_t port, int index, unsigned& round, Counters& counters)
{
    ControlClient control(port);
    if (!Expect(counters, control.ReadLine(20000), "220 Welcome!", "greeting")) {
        return false;
    }
    control.Command("USER soak", 20000);
    if (!Expect(counters, control.Command("PASS pw", 20000), "230 ", "login")) {
        return false;
    }
    ++counters.logins;
    for (int r = 0; r < 3; ++r, ++round) {
        const std::string name = "s" + std::to_string(index) + "_" + std::to_string(round % 2) + ".bin";
        const std::string payload = Payload(1024 + (round * 7919 + static_cast<unsigned>(index) * 131) % 60000, round);
        {
            const uint16_t dataPort = PortOf(control.Command("PASV", 20000));
            DataConnection data(dataPort);
            if (dataPort == 0 || !data.Ok()) {
                counters.Error("upload data connection");
                return false;
            }
            control.SendLine("STOR " + name);
            if (!Expect(counters, control.ReadLine(20000), "150 ", "STOR 150") || !data.SendAllAndClose(payload) ||
                !Expect(counters, control.ReadLine(20000), "226 ", "STOR 226")) {
                return false;
            }
            ++counters.uploads;
            counters.bytes += static_cast<long>(payload.size());
        }
        {
            const uint16_t dataPort = PortOf(control.Command("PASV", 20000));
            DataConnection data(dataPort);
            if (dataPort == 0 || !data.Ok()) {
                counters.Error("list data connection");
                return false;
            }
            control.SendLine("LIST");
            if (!Expect(counters, control.ReadLine(20000), "150 ", "LIST 150")) {
                return false;
            }
            const std::string listing = data.ReceiveAll();
            if (!Expect(counters, control.ReadLine(20000), "226 ", "LIST 226")) {
                return false;
            }
            if (listing.find(name) == std::string::npos) {
                counters.Error("listing without " + name);
            }
            ++counters.lists;
        }
        {
            const uint16_t dataPort = PortOf(control.Command("PASV", 20000));
            DataConnection data(dataPort);
            if (dataPort == 0 || !data.Ok()) {
                counters.Error("download data connection");
                return false;
            }
            control.SendLine("RETR " + name);
            if (!Expect(counters, control.ReadLine(20000), "150 ", "RETR 150")) {
                return false;
            }
            const std::string got = data.ReceiveAll();
            if (!Expect(counters, control.ReadLine(20000), "226 ", "RETR 226")) {
                return false;
            }
            if (got != payload) {
                counters.Error("downloaded bytes differ for " + name);
            }
            ++counters.downloads;
            counters.bytes += static_cast<long>(got.size());
        }
    }
    control.SendLine("QUIT");
    control.WaitForClose(20000);
    if (control.Pending().find("220 GoodBye!") == std::string::npos) {
        counters.Error("QUIT: " + control.Pending());
    }
    return true;
}

struct Memory
{
    long rssKb = 0;
    long pssKb = 0;
};

Memory ReadMemory(pid_t pid)
{
    Memory memory;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            memory.rssKb = std::atol(line.c_str() + 4);
        } else if (line.rfind("Pss:", 0) == 0) {
            memory.pssKb = std::atol(line.c_str() + 4);
        }
    }
    return memory;
}

size_t CountEntries(const std::string& folder)
{
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

// `count` free ports below the ephemeral range, consecutive; 0 when none.
uint16_t FreePortRange(int count)
{
    for (int first = 20000; first + count < 32768; first += count) {
        bool free = true;
        for (int port = first; free && port < first + count; ++port) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            ::close(fd);
        }
        if (free) {
            return static_cast<uint16_t>(first);
        }
    }
    return 0;
}

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--sessions") {
            options.sessions = std::atoi(value.c_str());
        } else if (name == "--seconds") {
            options.seconds = std::atoi(value.c_str());
        } else if (name == "--sample") {
            options.sampleSeconds = std::atoi(value.c_str());
        } else if (name == "--host") {
            options.host = value;
        } else if (name == "--library") {
            options.library = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(2);
        }
    }
    return options;
}
}  // namespace

int main(int argc, char** argv)
{
    const Options options = ParseOptions(argc, argv);
    testsupport::TempDir home;
    testsupport::TempDir hostFolder;
    const std::string stopFile = hostFolder / "stop";
    const int portCount = options.sessions * 2;
    const uint16_t firstPassive = FreePortRange(portCount);
    const uint16_t port = testsupport::FreeLoopbackPort();
    if (firstPassive == 0) {
        std::fprintf(stderr, "no free range of %d ports below 32768\n", portCount);
        return 1;
    }
    const std::string program = testsupport::CopyProgram(options.host, hostFolder.Path(), "zendro_soak_host");
    const std::vector<std::string> arguments = {
        program,
        options.library,
        "user:soak:pw:" + home.Path(),
        "ports:" + std::to_string(firstPassive) + ":" + std::to_string(firstPassive + portCount - 1),
        "maxsession:" + std::to_string(options.sessions * 2),
        "start:" + std::to_string(port) + ":127.0.0.1",
        "until:" + stopFile + ":" + std::to_string((options.seconds + 120) * 1000),
        "close"};
    const pid_t host = ::fork();
    if (host == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        std::vector<char*> argvOut;
        for (const auto& argument : arguments) {
            argvOut.push_back(const_cast<char*>(argument.c_str()));
        }
        argvOut.push_back(nullptr);
        ::execv(argvOut[0], argvOut.data());
        ::_exit(127);
    }
    if (!testsupport::WaitForListening(port, 10000)) {
        std::fprintf(stderr, "the host did not start\n");
        ::kill(host, SIGKILL);
        return 1;
    }

    Counters counters;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(options.seconds);
    std::vector<std::thread> sessions;
    for (int i = 0; i < options.sessions; ++i) {
        sessions.emplace_back([&, i] {
            unsigned round = 0;
            while (Clock::now() < deadline) {
                if (!RunConnection(port, i, round, counters)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            }
        });
    }

    std::printf("%8s %8s %8s %8s %8s %8s %7s %9s %9s %7s %5s\n", "seconds", "logins", "STOR", "LIST", "RETR",
                "MB/s", "errors", "RSS kB", "PSS kB", "threads", "fds");
    std::vector<Memory> samples;
    long lastBytes = 0;
    auto lastSample = start;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(options.sampleSeconds));
        const auto now = Clock::now();
        const Memory memory = ReadMemory(host);
        samples.push_back(memory);
        const long bytes = counters.bytes.load();
        const double seconds = std::chrono::duration<double>(now - lastSample).count();
        std::printf("%8.0f %8ld %8ld %8ld %8ld %8.2f %7ld %9ld %9ld %7zu %5zu\n",
                    std::chrono::duration<double>(now - start).count(), counters.logins.load(),
                    counters.uploads.load(), counters.lists.load(), counters.downloads.load(),
                    static_cast<double>(bytes - lastBytes) / seconds / 1e6, counters.errors.load(), memory.rssKb,
                    memory.pssKb, CountEntries("/proc/" + std::to_string(host) + "/task"),
                    CountEntries("/proc/" + std::to_string(host) + "/fd"));
        std::fflush(stdout);
        lastBytes = bytes;
        lastSample = now;
    }
    for (auto& session : sessions) {
        session.join();
    }
    const double trafficSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    testsupport::WriteFile(stopFile, "");
    const auto closing = Clock::now();
    int status = 0;
    ::waitpid(host, &status, 0);
    std::printf("traffic ended after %.1f s; the host closed and unloaded in %.1f s\n", trafficSeconds,
                std::chrono::duration<double>(Clock::now() - closing).count());

    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("\nsessions %d, %.0f s: %ld logins, %ld uploads, %ld listings, %ld downloads, %.1f MB moved, "
                "%ld errors; host exit %d\n",
                options.sessions, elapsed, counters.logins.load(), counters.uploads.load(), counters.lists.load(),
                counters.downloads.load(), static_cast<double>(counters.bytes.load()) / 1e6, counters.errors.load(),
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    for (const auto& error : counters.firstErrors) {
        std::printf("  error: %s\n", error.c_str());
    }
    // Flat: after the first (warm-up) sample, RSS grows by less than 10%.
    bool flat = true;
    if (samples.size() >= 3) {
        const long warm = samples[1].rssKb;
        const long last = samples.back().rssKb;
        flat = last <= warm + warm / 10;
        std::printf("RSS after warm-up %ld kB, at the end %ld kB: %s\n", warm, last,
                    flat ? "flat" : "GROWING");
    }
    return counters.errors.load() == 0 && flat ? 0 : 1;
}
