// Hostile load: honest devices at work while attackers on another loopback
// address guess passwords, hold connections that never log in, flood PASV
// and LIST, and send deep CWDs. Measures the honest clients' login, upload
// and download times, the server's memory, and how fast the attackers can
// guess.
//
//   zendro_bench_hostile --port P --user U --password W [--server-pid PID]
//       [--seconds 20] [--solo-seconds 5] [--guessers 32] [--idlers 60]
//       [--flooders 4] [--cwders 4] [--honest 4] [--attacker 127.0.0.2]
//
// Phase 1 (--solo-seconds): one guesser alone on one connection (a new one
// whenever the server closes it): guesses per second of connection time.
// Phase 2 (--seconds): everything at once. Every loop is bounded by its
// phase's time and by a count. Prints RESULT lines like zendro_bench_load:
//   RESULT <tab> name <tab> value <tab> unit <tab> p50 ms <tab> p99 ms <tab> errors
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FtpClient.h"
#include "ServerProcess.h"

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int kControlTimeoutMs = 15000;
constexpr size_t kHonestFileBytes = 64 * 1024;
constexpr int kCwdDepth = 200;
constexpr int kListsPerPassive = 20;
constexpr long kMaxRounds = 10000000;

struct Options
{
    uint16_t port = 0;
    std::string user;
    std::string password;
    pid_t serverPid = 0;
    int seconds = 20;
    int soloSeconds = 5;
    int guessers = 32;
    int idlers = 60;
    int flooders = 4;
    int cwders = 4;
    int honest = 4;
    std::string attacker = "127.0.0.2";
};

double Seconds(Clock::duration span)
{
    return std::chrono::duration<double>(span).count();
}

double Milliseconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Times of one kind of honest operation, from every thread.
struct Latencies
{
    std::mutex lock;
    std::vector<double> ms;  // lock
    long errors = 0;         // lock

    void Add(const std::vector<double>& some, long failed)
    {
        std::lock_guard<std::mutex> hold(lock);
        ms.insert(ms.end(), some.begin(), some.end());
        errors += failed;
    }
};

void PrintResult(const std::string& name, double value, const std::string& unit, const std::vector<double>* ms,
                 long errors)
{
    if (ms == nullptr || ms->empty()) {
        std::printf("RESULT\t%s\t%.2f\t%s\t-\t-\t%ld\n", name.c_str(), value, unit.c_str(), errors);
    } else {
        std::printf("RESULT\t%s\t%.2f\t%s\t%.2f\t%.2f\t%ld\n", name.c_str(), value, unit.c_str(),
                    Percentile(*ms, 0.5), Percentile(*ms, 0.99), errors);
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------- attackers
// Guesses passwords on one connection after another until `end`; adds the
// guesses answered and the seconds its connections were open.
void Guess(const Options& options, Clock::time_point end, std::atomic<long>& guesses,
           std::atomic<long>& connectionMs, std::atomic<long>& refused)
{
    long attempt = 0;
    for (long round = 0; round < kMaxRounds && Clock::now() < end; ++round) {
        FtpClient client(kControlTimeoutMs);
        client.SetSourceAddress(options.attacker);
        const auto opened = Clock::now();
        if (!client.ConnectGreeted(options.port) || client.Command("USER " + options.user) != 331) {
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        for (long tries = 0; tries < kMaxRounds && Clock::now() < end; ++tries) {
            if (client.Command("PASS wrong-" + std::to_string(++attempt)) != 530) {
                break;
            }
            ++guesses;
        }
        connectionMs += static_cast<long>(Milliseconds(opened, Clock::now()));
    }
}

// Holds `count` connections that never log in, opening a new one for each
// the server closes.
void HoldIdle(const Options& options, int count, Clock::time_point end, std::atomic<long>& opened)
{
    std::vector<std::unique_ptr<FtpClient>> held;
    for (long round = 0; round < kMaxRounds && Clock::now() < end; ++round) {
        held.erase(std::remove_if(held.begin(), held.end(), [](const auto& client) { return !client->IsOpen(); }),
                   held.end());
        while (static_cast<int>(held.size()) < count && Clock::now() < end) {
            auto client = std::make_unique<FtpClient>(kControlTimeoutMs);
            client->SetSourceAddress(options.attacker);
            if (!client->ConnectGreeted(options.port)) {
                break;
            }
            held.push_back(std::move(client));
            ++opened;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Logged in: PASV, then LISTs that never get a data connection, again and again.
void FloodPassiveAndList(const Options& options, Clock::time_point end, std::atomic<long>& commands)
{
    for (long round = 0; round < kMaxRounds && Clock::now() < end; ++round) {
        FtpClient client(kControlTimeoutMs);
        client.SetSourceAddress(options.attacker);
        if (!client.Login(options.port, options.user, options.password)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::string lists;
        for (int i = 0; i < kListsPerPassive; ++i) {
            lists += "LIST\r\n";
        }
        for (long flood = 0; flood < kMaxRounds && Clock::now() < end; ++flood) {
            if (client.Command("PASV") == 0) {
                break;
            }
            // The LISTs wait on the channel for a data connection that
            // never comes.
            if (!client.Send(lists.substr(0, lists.size() - 2))) {
                break;
            }
            commands += 1 + kListsPerPassive;
        }
    }
}

// Logged in: CWD into a new folder tree kCwdDepth levels deep, a little
// apart, again and again.
void DeepCwd(const Options& options, int index, Clock::time_point end, std::atomic<long>& commands)
{
    FtpClient client(kControlTimeoutMs);
    client.SetSourceAddress(options.attacker);
    if (!client.Login(options.port, options.user, options.password)) {
        return;
    }
    for (long round = 0; round < kMaxRounds && Clock::now() < end; ++round) {
        std::string path = "/deep-" + std::to_string(index) + "-" + std::to_string(round);
        for (int level = 0; level < kCwdDepth; ++level) {
            path += "/d" + std::to_string(level);
        }
        if (client.Command("CWD " + path) == 0) {
            break;
        }
        ++commands;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---------------------------------------------------------------- honest devices
bool Upload(FtpClient& client, const std::string& name, const std::string& bytes)
{
    const int data = client.OpenTransfer("STOR " + name);
    const bool sent = data >= 0 && FtpClient::SendAll(data, bytes.data(), bytes.size(), kControlTimeoutMs);
    if (data >= 0) {
        ::shutdown(data, SHUT_WR);
        ::close(data);
    }
    return sent && client.ReadReply() / 100 == 2;
}

bool Download(FtpClient& client, const std::string& name, size_t expected)
{
    const int data = client.OpenTransfer("RETR " + name);
    size_t received = 0;
    char buffer[65536];
    for (int reads = 0; data >= 0 && reads < 100000 && FtpClient::WaitReadable(data, kControlTimeoutMs); ++reads) {
        const ssize_t n = ::recv(data, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        received += static_cast<size_t>(n);
    }
    if (data >= 0) {
        ::close(data);
    }
    return data >= 0 && client.ReadReply() / 100 == 2 && received == expected;
}

// One device: log in, upload a file, download it, log out; again until `end`.
void Device(const Options& options, int index, Clock::time_point end, Latencies& logins, Latencies& uploads,
            Latencies& downloads)
{
    const std::string bytes(kHonestFileBytes, static_cast<char>('a' + index % 26));
    std::vector<double> loginMs, uploadMs, downloadMs;
    long loginErrors = 0, uploadErrors = 0, downloadErrors = 0;
    for (long round = 0; round < kMaxRounds && Clock::now() < end; ++round) {
        const std::string name = "honest-" + std::to_string(index) + "-" + std::to_string(round) + ".bin";
        FtpClient client(kControlTimeoutMs);
        auto begin = Clock::now();
        if (!client.Login(options.port, options.user, options.password) || client.Command("TYPE I") / 100 != 2) {
            ++loginErrors;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        loginMs.push_back(Milliseconds(begin, Clock::now()));
        begin = Clock::now();
        if (!Upload(client, name, bytes)) {
            ++uploadErrors;
            continue;
        }
        uploadMs.push_back(Milliseconds(begin, Clock::now()));
        begin = Clock::now();
        if (!Download(client, name, bytes.size())) {
            ++downloadErrors;
            continue;
        }
        downloadMs.push_back(Milliseconds(begin, Clock::now()));
        client.Command("DELE " + name);
        client.Quit();
    }
    logins.Add(loginMs, loginErrors);
    uploads.Add(uploadMs, uploadErrors);
    downloads.Add(downloadMs, downloadErrors);
}

// ---------------------------------------------------------------- phases
void SoloGuesser(const Options& options)
{
    std::atomic<long> guesses{0}, connectionMs{0}, refused{0};
    const auto start = Clock::now();
    Guess(options, start + std::chrono::seconds(options.soloSeconds), guesses, connectionMs, refused);
    const double wall = Seconds(Clock::now() - start);
    PrintResult("hostile-solo-guesses-per-connection",
                connectionMs.load() > 0 ? guesses.load() * 1000.0 / static_cast<double>(connectionMs.load()) : 0,
                "guesses/s", nullptr, refused.load());
    PrintResult("hostile-solo-guesses-per-address", guesses.load() / wall, "guesses/s", nullptr, refused.load());
}

void HostileLoad(const Options& options)
{
    const long baseKiB = options.serverPid > 0 ? TreePssKiB(options.serverPid) : 0;
    std::atomic<long> peakKiB{baseKiB};
    std::atomic<long> guesses{0}, connectionMs{0}, refused{0}, idleOpened{0}, floodCommands{0}, cwdCommands{0};
    Latencies logins, uploads, downloads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options.seconds);
    std::vector<std::thread> threads;
    constexpr int kIdleThreads = 4;
    for (int i = 0; i < kIdleThreads; ++i) {
        const int count = options.idlers / kIdleThreads + (i < options.idlers % kIdleThreads ? 1 : 0);
        threads.emplace_back([&, count] { HoldIdle(options, count, end, idleOpened); });
    }
    for (int i = 0; i < options.guessers; ++i) {
        threads.emplace_back([&] { Guess(options, end, guesses, connectionMs, refused); });
    }
    for (int i = 0; i < options.flooders; ++i) {
        threads.emplace_back([&] { FloodPassiveAndList(options, end, floodCommands); });
    }
    for (int i = 0; i < options.cwders; ++i) {
        threads.emplace_back([&, i] { DeepCwd(options, i, end, cwdCommands); });
    }
    // The devices start once the attack is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (int i = 0; i < options.honest; ++i) {
        threads.emplace_back([&, i] { Device(options, i, end, logins, uploads, downloads); });
    }
    std::thread sampler([&] {
        for (long round = 0; round < kMaxRounds && Clock::now() < end && options.serverPid > 0; ++round) {
            peakKiB = std::max(peakKiB.load(), TreePssKiB(options.serverPid));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    sampler.join();
    const double wall = Seconds(Clock::now() - start);
    const double honestSeconds = std::max(1.0, wall - 1.0);
    PrintResult("hostile-login", static_cast<double>(logins.ms.size()) / honestSeconds, "logins/s", &logins.ms,
                logins.errors);
    PrintResult("hostile-upload", static_cast<double>(uploads.ms.size()) / honestSeconds, "files/s", &uploads.ms,
                uploads.errors);
    PrintResult("hostile-download", static_cast<double>(downloads.ms.size()) / honestSeconds, "files/s",
                &downloads.ms, downloads.errors);
    PrintResult("hostile-guesses-per-connection",
                connectionMs.load() > 0 ? guesses.load() * 1000.0 / static_cast<double>(connectionMs.load()) : 0,
                "guesses/s", nullptr, refused.load());
    PrintResult("hostile-guesses-per-address", guesses.load() / wall, "guesses/s", nullptr, refused.load());
    PrintResult("hostile-server-pss-base", baseKiB / 1024.0, "MiB", nullptr, 0);
    PrintResult("hostile-server-pss-peak", peakKiB.load() / 1024.0, "MiB", nullptr, 0);
    std::fprintf(stderr, "idle connections opened %ld, flood commands %ld, deep CWDs %ld\n", idleOpened.load(),
                 floodCommands.load(), cwdCommands.load());
}

// The numeric options and the range each is kept to.
struct tagCountOption
{
    const char* flag;
    int Options::*field;
    int min;
    int max;
};
const tagCountOption kCountOptions[] = {
    {"--seconds", &Options::seconds, 2, 600},      {"--solo-seconds", &Options::soloSeconds, 0, 600},
    {"--guessers", &Options::guessers, 0, 2000},   {"--idlers", &Options::idlers, 0, 20000},
    {"--flooders", &Options::flooders, 0, 200},    {"--cwders", &Options::cwders, 0, 200},
    {"--honest", &Options::honest, 1, 200},
};

bool ParseOption(const std::string& flag, const std::string& value, Options& options)
{
    const int number = std::atoi(value.c_str());
    for (const tagCountOption& count : kCountOptions) {
        if (flag == count.flag) {
            options.*count.field = std::clamp(number, count.min, count.max);
            return true;
        }
    }
    if (flag == "--port") {
        options.port = static_cast<uint16_t>(number);
    } else if (flag == "--server-pid") {
        options.serverPid = static_cast<pid_t>(number);
    } else if (flag == "--user" || flag == "--password" || flag == "--attacker") {
        (flag == "--user" ? options.user : flag == "--password" ? options.password : options.attacker) = value;
    } else {
        return false;
    }
    return true;
}
}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!ParseOption(argv[i], argv[i + 1], options)) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (options.port == 0 || options.user.empty()) {
        std::fprintf(stderr, "usage: %s --port P --user U --password W [--server-pid PID] [--seconds N] ...\n",
                     argv[0]);
        return 2;
    }
    PrepareLoadProcess();
    if (options.soloSeconds > 0) {
        SoloGuesser(options);
    }
    HostileLoad(options);
    return 0;
}
