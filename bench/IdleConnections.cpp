// Idle control connections: the server's proportional set size per idle,
// logged-out connection, and the connect-greeting-close rate.
//
//   zendro_bench_idle [--host PROGRAM] [--library PATH] [--connections N,N,...]
//                     [--rate-seconds S]
//
// The server runs in a host process of its own (the test host loading the
// library with dlopen); this program opens the connections from outside and
// reads the host's PSS from /proc/<pid>/smaps_rollup.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Options
{
    std::string host = ZENDRO_TEST_HOST_PATH;
    std::string library = ZENDRO_LIBRARY_PATH;
    std::vector<int> counts = {500, 10000};
    int rateSeconds = 5;
};

long PssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) {
            return std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return -1;
}

uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

int ConnectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until CR LF or the time limit; true when a line starting "220" came.
bool ReadGreeting(int fd, int timeoutMs)
{
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.find("\r\n") == std::string::npos) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd waiter{fd, POLLIN, 0};
        if (left <= 0 || poll(&waiter, 1, left) <= 0) {
            return false;
        }
        char buffer[256];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return false;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got.rfind("220", 0) == 0;
}

bool WaitForListening(uint16_t port)
{
    for (int i = 0; i < 500; ++i) {
        const int fd = ConnectLoopback(port);
        if (fd >= 0) {
            ReadGreeting(fd, 2000);
            close(fd);
            return true;
        }
        usleep(10000);
    }
    return false;
}

pid_t StartHost(const Options& options, uint16_t port)
{
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
        const std::string start = "start:" + std::to_string(port);
        execl(options.host.c_str(), options.host.c_str(), options.library.c_str(), "maxsession:65535",
              start.c_str(), "wait:3600000", static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void MeasureIdle(pid_t host, uint16_t port, int count)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = PssKiB(host);
    std::vector<int> sockets;
    int greeted = 0;
    const auto started = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = ConnectLoopback(port);
        if (fd < 0) {
            break;
        }
        sockets.push_back(fd);
        greeted += ReadGreeting(fd, 10000) ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = PssKiB(host);
    const double perConnection = greeted > 0 ? (after - before) * 1024.0 / greeted : 0;
    std::printf("| %6d | %6d | %8ld | %8ld | %8.0f | %6.1f |\n", count, greeted, before, after,
                perConnection, seconds);
    for (const int fd : sockets) {
        close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void MeasureRate(uint16_t port, int seconds)
{
    long done = 0;
    long failed = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const int fd = ConnectLoopback(port);
        if (fd < 0) {
            ++failed;
            continue;
        }
        if (ReadGreeting(fd, 5000)) {
            ++done;
        } else {
            ++failed;
        }
        close(fd);
    }
    std::printf("\nconnect-greeting-close: %.0f per second over %d s, %ld failed\n",
                static_cast<double>(done) / seconds, seconds, failed);
}
}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--host") {
            options.host = argv[i + 1];
        } else if (flag == "--library") {
            options.library = argv[i + 1];
        } else if (flag == "--connections") {
            options.counts.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) {
                options.counts.push_back(std::atoi(item.c_str()));
            }
        } else if (flag == "--rate-seconds") {
            options.rateSeconds = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    const uint16_t port = FreePort();
    const pid_t host = StartHost(options, port);
    if (!WaitForListening(port)) {
        std::fprintf(stderr, "the server did not start\n");
        kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
        return 1;
    }
    std::printf("| connections | greeted | PSS before KiB | PSS after KiB | bytes per connection | seconds |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const int count : options.counts) {
        MeasureIdle(host, port, count);
    }
    MeasureRate(port, options.rateSeconds);
    kill(host, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    return 0;
}
