// A plain blocking FTP client for the load generator, on 127.0.0.1 only.
//
// One object per control connection, used by one thread at a time; it holds
// no shared state. Replies are read whole, whatever their text: a multi-line
// reply ("123-" ... "123 ") counts as one, and a reply that arrives late (a
// 227 sent by another thread of the server) is simply waited for, up to the
// time limit. Every wait is bounded.
#pragma once

#include <cstdint>
#include <map>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

class FtpClient
{
public:
    explicit FtpClient(int timeoutMs) : nTimeoutMs(timeoutMs), bTls(TlsForAll()) {}
    // Every client made afterwards speaks FTPS (AUTH TLS after the
    // greeting, PBSZ 0 and PROT P after the login, TLS on each data
    // connection, resuming the control connection's session). Certificates
    // are not checked: the peers use a throw-away one.
    static void UseTlsForAll(bool on) { TlsForAll() = on; }
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Connections of this client leave from `address` (another loopback
    // address stands for another machine); the system's choice when empty.
    void SetSourceAddress(const std::string& address) { strSource = address; }
    bool Connect(uint16_t port);
    // Connect and read the greeting: true on a 2xx greeting.
    bool ConnectGreeted(uint16_t port);
    // Greeting, USER, PASS: true once logged in.
    bool Login(uint16_t port, const std::string& user, const std::string& password);
    // Sends one command line; the reply code, or 0 on a broken connection or a time-out.
    int Command(const std::string& line);
    // Sends one command line and reads nothing; false on a broken connection.
    bool Send(const std::string& line);
    // Reads the next whole reply; its code, or 0.
    int ReadReply();
    // PASV: the data port the reply names, or 0.
    uint16_t Passive();
    // PASV, the data connection, then the transfer command; the data socket
    // when the server answered 150 or 125, else -1.
    int OpenTransfer(const std::string& command);
    // A data connection of OpenTransfer: sends all bytes (through TLS when
    // on), receives some (0 at the end, -1 on error or time-out), and ends
    // it (after a close_notify with TLS; `halfClose` shuts the sending side
    // first, as an upload ends).
    bool DataSendAll(int fd, const char* data, size_t length, int timeoutMs);
    long DataReceive(int fd, char* buffer, size_t size, int timeoutMs);
    void DataClose(int fd, bool halfClose);
    // QUIT, its reply, then the server's close (bounded).
    bool Quit();
    void Close();
    // True while the connection is up: false once the server has closed it
    // (looked at without waiting; bytes waiting to be read stay).
    bool IsOpen();

    const std::string& LastReply() const { return strLastReply; }

    // Plain loopback connect with the client's time limit, from `source`
    // when it is given; -1 on failure.
    static int ConnectLoopback(uint16_t port, int timeoutMs, const std::string& source = std::string());
    // Sends every byte or fails; false on error or time-out.
    static bool SendAll(int fd, const char* data, size_t length, int timeoutMs);
    // Waits until `fd` is readable; false on time-out or error.
    static bool WaitReadable(int fd, int timeoutMs);

private:
    static bool& TlsForAll()
    {
        static bool on = false;
        return on;
    }
    bool StartTls(int fd, SSL*& ssl, SSL_SESSION* resume);
    bool ReadLine(std::string& line);

    int hSocket = -1;
    int nTimeoutMs;
    std::string strPending;    // bytes received after the last whole line
    std::string strLastReply;  // the last reply, all its lines
    std::string strSource;     // local address of the connection; empty: any
    bool bTls;
    SSL* pControlTls = nullptr;
    std::map<int, SSL*> dataTls;  // data sockets of OpenTransfer and their TLS
};
