#include "foundation/ClientSocket.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "foundation/StrUtils.h"
#include "platform/File.h"
#include "platform/Network.h"
#include "platform/Process.h"
#include "platform/StreamSocket.h"

namespace
{
// How often a connect in progress looks at the shutdown flag.
constexpr int kConnectPollMs = 100;
// Encrypted bytes taken from the socket at once; a TLS record is at most
// 16 KiB and a little.
constexpr int32_t kTlsReceiveBytes = 32768;
// File bytes read and encrypted at once on a TLS connection.
constexpr int32_t kTlsFileBlockBytes = 65536;
}  // namespace

xClientSocket::xClientSocket() = default;

xClientSocket::xClientSocket(xSocketHandle acceptedSocket) : hSocket(acceptedSocket), bConnected(true)
{
    // A negative handle is left alone, and the object then simply holds no socket. When the mode
    // cannot be set, the error text is read before CloseSocket, whose own system calls could
    // replace the error code.
    if (hSocket >= 0 && !SetBlocking(hSocket, true)) {
        strLastError = LastErrorText();
        CloseSocket();
    }
}

xClientSocket::~xClientSocket()
{
    CloseSocket();
}

void xClientSocket::CloseSocket()
{
    // The TLS end goes first because it may still send on the open socket. It also runs outside
    // socketLock, so a send that blocks does not hold up a Shutdown() from another thread.
    EndTls();
    std::lock_guard<std::mutex> hold(socketLock);
    if (hSocket >= 0) {
        ::CloseSocket(hSocket);
        // Closed and cleared under one lock: otherwise Shutdown() could act on a handle number
        // that the system has already given to another connection.
        hSocket = kInvalidSocketHandle;
    }
    bConnected = false;
}

bool xClientSocket::Connect(const std::wstring& host, int32_t port)
{
    CloseSocket();
    // An address is taken as it stands (IPv4 or IPv6); a name resolves to
    // IPv4.
    const std::string text = WideToAnsi(host);
    const bool literal = IsIPv4Address(host) || IPAddressFamily(text) == 6;
    const std::string address = literal ? text : WideToAnsi(ResolveHost(host));
    // Every address that is not IPv6 gets an IPv4 socket.
    const xSocketHandle socket = CreateBlockingSocket(IPAddressFamily(address) == 6 ? 6 : 4);
    if (socket < 0) {
        strLastError = LastErrorText();
        return false;
    }
    {
        // The handle is published before the connect starts, so a Shutdown() during the connect
        // finds it. One that came earlier found no socket, but the flag it left is looked at next.
        std::lock_guard<std::mutex> hold(socketLock);
        hSocket = socket;
    }
    // Non-blocking mode lets WaitForConnect keep looking at the flag while the connect runs.
    // Blocking mode must be back before success is reported, since the sends and receives rely on
    // it.
    if (!IsShutDown() && SetBlocking(socket, false) &&
        StartConnect(socket, address, static_cast<uint16_t>(port)) && WaitForConnect(socket) &&
        SetBlocking(socket, true)) {
        bConnected = true;
        return true;
    }
    // After a Shutdown() the last error may be unrelated or zero, so the log text is made to say
    // that the connect was cancelled.
    if (IsShutDown()) {
        SetLastSocketError(CancelledSocketError());
    }
    strLastError = LastErrorText();
    CloseSocket();
    return false;
}

// Waits in short steps so that a Shutdown() from another thread ends the
// wait; the system's own connect time limit still applies.
bool xClientSocket::WaitForConnect(xSocketHandle socket)
{
    while (!IsShutDown()) {
        const ePollResult polled = PollSocket(socket, kConnectPollMs, true);
        if (polled == ePollResult::Failed) {
            return false;
        }
        if (polled == ePollResult::Ready) {
            // Ready only means that the connect has ended, well or badly. The pending error tells
            // which, and it is stored as the last socket error so that Connect can turn it into
            // text.
            const int error = PendingConnectError(socket);
            SetLastSocketError(error);
            return error == 0;
        }
    }
    return false;
}

bool xClientSocket::ConnectWithRetry(const std::wstring& host, int32_t port)
{
    // The pause follows the last failure too: three failed connects without a Shutdown() take
    // three pauses, 15 seconds in all, besides the connect times.
    for (int attempt = 0; attempt < kConnectAttempts && !IsShutDown(); ++attempt) {
        if (Connect(host, port)) {
            return true;
        }
        RetryPause();
    }
    return false;
}

void xClientSocket::RetryPause()
{
    std::unique_lock<std::mutex> hold(socketLock);
    // The flag is tested under socketLock before sleeping and after each wake-up, so an earlier
    // Shutdown() ends the pause at once and a chance wake-up does not shorten it.
    wakeSignal.wait_for(hold, std::chrono::milliseconds(kRetryPauseMs), [this] { return bShutdown.load(); });
}

int32_t xClientSocket::SendAll(const char* data, int32_t length)
{
    if (!pTls) {
        return SendPlain(data, length);
    }
    strLastError.clear();
    if (length <= 0) {
        return 0;
    }
    if (pTls->Write(data, static_cast<size_t>(length)) != eTlsStatus::Ok) {
        strLastError = Utf8ToWide("TLS: " + pTls->LastError());
        return 0;
    }
    // Over TLS the result is all or nothing: if the flush fails part of the way, 0 is returned
    // even though some encrypted bytes have left.
    return FlushTls() ? length : 0;
}

int32_t xClientSocket::SendPlain(const char* data, int32_t length)
{
    strLastError.clear();
    int32_t sent = 0;
    while (sent < length) {
        // A send may take only part of the data. Of 10,000 bytes, if the first call takes 6,000,
        // the next starts at offset 6,000 with 4,000 left.
        const int64_t count = SendSome(hSocket, data + sent, static_cast<size_t>(length - sent));
        if (count <= 0) {
            strLastError = LastErrorText();
            return sent;
        }
        sent += static_cast<int32_t>(count);
    }
    return sent;
}

bool xClientSocket::FlushTls()
{
    strTlsOut.clear();
    // Having nothing to send counts as success.
    if (!pTls->TakeOutput(strTlsOut)) {
        return true;
    }
    const auto length = static_cast<int32_t>(strTlsOut.size());
    return SendPlain(strTlsOut.data(), length) == length;
}

bool xClientSocket::StartServerTls(const std::shared_ptr<xTlsServerContext>& context, const std::string& sessionTag,
                                   int timeoutMs)
{
    pTls = std::make_unique<xTlsStream>(context);
    if (!pTls->IsValid()) {
        pTls.reset();
        strLastError = L"TLS: no stream";
        return false;
    }
    pTls->SetSessionTag(sessionTag);
    pTls->IssueNoTickets();
    std::vector<char> input(kTlsReceiveBytes);
    const int32_t savedTimeout = nReceiveTimeoutMs;
    // ReceivePlain reads its limit from this field, so the handshake limit is swapped in for the
    // loop and the caller's limit is put back after it, whichever way the loop ends. It applies to
    // each receive.
    nReceiveTimeoutMs = timeoutMs;
    eTlsStatus status = pTls->Handshake();
    while (status == eTlsStatus::WantInput) {
        // Our part of the handshake must go out before waiting, or both sides would wait for each
        // other.
        if (!FlushTls()) {
            break;
        }
        bool timedOut = false;
        const int32_t count = ReceivePlain(input.data(), kTlsReceiveBytes, timedOut);
        if (count <= 0) {
            strLastError = timedOut ? L"TLS: no handshake in time" : L"TLS: the connection ended in the handshake";
            break;
        }
        pTls->FeedInput(input.data(), static_cast<size_t>(count));
        status = pTls->Handshake();
    }
    nReceiveTimeoutMs = savedTimeout;
    // The last handshake call can leave output behind, so success also needs this flush.
    if (status == eTlsStatus::Ok && FlushTls()) {
        return true;
    }
    if (status == eTlsStatus::Failed) {
        // The alert tells the client why.
        FlushTls();
        strLastError = Utf8ToWide("TLS: " + pTls->LastError());
    }
    // Without the stream IsTls() is false again; the socket itself stays open.
    pTls.reset();
    return false;
}

void xClientSocket::EndTls()
{
    if (!pTls) {
        return;
    }
    // A close_notify, so the client sees an orderly end and not a cut;
    // best effort, one send.
    if (pTls->IsHandshakeDone() && !IsShutDown() && hSocket >= 0) {
        pTls->Close();
        strTlsOut.clear();
        if (pTls->TakeOutput(strTlsOut)) {
            SendSome(hSocket, strTlsOut.data(), strTlsOut.size());
        }
    }
    pTls.reset();
}

int32_t xClientSocket::SendFileBlock(xFileHandle file, int32_t length, bool& endOfFile)
{
    strLastError.clear();
    endOfFile = false;
    // A block is at most 64 KiB: 150,000 bytes go as 65,536, 65,536 and 18,928.
    if (pTls) {
        // No file-to-socket call through TLS: read, encrypt, send.
        std::vector<char> block(static_cast<size_t>(std::min(length, kTlsFileBlockBytes)));
        xFile view;
        view.Adopt(file);
        int32_t sent = 0;
        while (sent < length) {
            const int64_t count = view.Read(block.data(), static_cast<size_t>(std::min<int64_t>(
                                                              length - sent, static_cast<int64_t>(block.size()))));
            if (count <= 0) {
                endOfFile = count == 0;
                break;
            }
            // A block that was not sent whole is not counted, although the file position has
            // already moved past it.
            if (SendAll(block.data(), static_cast<int32_t>(count)) != count) {
                break;
            }
            sent += static_cast<int32_t>(count);
        }
        // The view only borrows the caller's handle and must give it up before it is destroyed, so
        // that the file stays open for the caller.
        view.Release();
        return sent;
    }
    int32_t sent = 0;
    while (sent < length) {
        const int64_t count = SendFileSome(hSocket, file, static_cast<size_t>(length - sent));
        if (count == 0) {
            endOfFile = true;
            return sent;
        }
        if (count < 0) {
            strLastError = LastErrorText();
            return sent;
        }
        sent += static_cast<int32_t>(count);
    }
    return sent;
}

int32_t xClientSocket::SendFileThrough(xFile& file, char* buffer, int32_t length, bool& endOfFile)
{
    int32_t read = 0;
    int64_t count = 0;
    // Reads may come up short, so the buffer is filled by repeated reads until it holds `length`
    // bytes, the file ends or a read fails.
    while (read < length && (count = file.Read(buffer + read, static_cast<size_t>(length - read))) > 0) {
        read += static_cast<int32_t>(count);
    }
    // Set only when a read returned nothing. A file that ends exactly at `length` bytes is
    // reported as ended by the next call.
    endOfFile = count == 0;
    // The text is taken now because the send below changes the last error. What was read before
    // the failure is still sent.
    const std::wstring readError = count < 0 ? LastErrorText() : std::wstring();
    const int32_t sent = read > 0 ? SendAll(buffer, read) : 0;
    if (count < 0) {
        strLastError = L"file read: " + readError;
    }
    return sent;
}

int32_t xClientSocket::Receive(char* buffer, int32_t size, bool& timedOut)
{
    return pTls ? ReceiveTls(buffer, size, timedOut) : ReceivePlain(buffer, size, timedOut);
}

// Decrypted bytes, 0 at the client's close_notify or when the plain receive
// gave 0 (close or time limit), negative on a TLS or socket error.
int32_t xClientSocket::ReceiveTls(char* buffer, int32_t size, bool& timedOut)
{
    timedOut = false;
    std::vector<char> input;
    for (;;) {
        size_t got = 0;
        const eTlsStatus status = pTls->Read(buffer, static_cast<size_t>(size < 0 ? 0 : size), got);
        if (status == eTlsStatus::Ok) {
            // One record is at most 16 KiB: the records already received
            // fill the rest of the buffer, without another wait.
            size_t total = got;
            while (total < static_cast<size_t>(size) &&
                   pTls->Read(buffer + total, static_cast<size_t>(size) - total, got) == eTlsStatus::Ok) {
                total += got;
            }
            return static_cast<int32_t>(total);
        }
        if (status == eTlsStatus::Closed) {
            return 0;
        }
        if (status == eTlsStatus::Failed) {
            strLastError = Utf8ToWide("TLS: " + pTls->LastError());
            return -1;
        }
        // The stream needs more input. Its own pending output goes first, as the client may be
        // waiting for it before it sends more.
        if (!FlushTls()) {
            return -1;
        }
        // Allocated only once a wait is needed, so a call served from records already received
        // costs no buffer.
        if (input.empty()) {
            input.resize(kTlsReceiveBytes);
        }
        const int32_t count = ReceivePlain(input.data(), kTlsReceiveBytes, timedOut);
        if (count <= 0) {
            return count;
        }
        // The bytes may hold only part of a record, so the loop tries the read again and receives
        // more if needed.
        pTls->FeedInput(input.data(), static_cast<size_t>(count));
    }
}

int32_t xClientSocket::ReceivePlain(char* buffer, int32_t size, bool& timedOut)
{
    strLastError.clear();
    // An orderly close sets no error, so without this a result of 0 would be logged with the text
    // of some older failure.
    SetLastSocketError(0);
    const size_t length = static_cast<size_t>(size < 0 ? 0 : size);
    int64_t count = 0;
    if (nReceiveTimeoutMs > 0) {
        count = ReceiveSomeWithin(hSocket, buffer, length, nReceiveTimeoutMs, timedOut);
        if (timedOut) {
            return 0;
        }
    } else {
        count = ReceiveSome(hSocket, buffer, length);
    }
    if (count > 0) {
        return static_cast<int32_t>(count);
    }
    strLastError = LastErrorText();
    return static_cast<int32_t>(count);
}

int32_t xClientSocket::ReceiveNow(char* buffer, int32_t size, bool& wouldBlock)
{
    strLastError.clear();
    SetLastSocketError(0);
    const int64_t count = ReceiveSomeNow(hSocket, buffer, static_cast<size_t>(size < 0 ? 0 : size), wouldBlock);
    if (count < 0) {
        strLastError = LastErrorText();
    }
    return static_cast<int32_t>(count);
}

bool xClientSocket::WaitForData(bool& timedOut)
{
    timedOut = false;
    strLastError.clear();
    SetLastSocketError(0);
    const ePollResult polled = PollSocket(hSocket, nReceiveTimeoutMs > 0 ? nReceiveTimeoutMs : -1);
    if (polled == ePollResult::Ready) {
        return true;
    }
    timedOut = polled == ePollResult::TimedOut;
    if (!timedOut) {
        strLastError = LastErrorText();
    }
    return false;
}

bool xClientSocket::OpenReceivePipe(xSocketToFilePipe& pipe, int32_t capacity)
{
    // A pipe moves raw socket bytes, which over TLS would put encrypted data into the file.
    return !pTls && hSocket != kInvalidSocketHandle && pipe.Open(hSocket, capacity, nReceiveTimeoutMs);
}

xSocketToFilePipe::eMoveResult xClientSocket::ReceiveIntoFile(xSocketToFilePipe& pipe, xFileHandle file,
                                                              int64_t& moved)
{
    strLastError.clear();
    SetLastSocketError(0);
    const xSocketToFilePipe::eMoveResult result = pipe.Move(hSocket, file, moved);
    // Only a socket failure gets a text here; for other results strLastError stays empty and the
    // caller goes by the result.
    if (result == xSocketToFilePipe::eMoveResult::SocketFailed) {
        strLastError = LastErrorText();
    }
    return result;
}

bool xClientSocket::HasPeerClosedSilently() const
{
    return hSocket != kInvalidSocketHandle && PeerClosedWithNothingUnread(hSocket);
}

std::wstring xClientSocket::LastErrorText()
{
    // Must run before another system call changes the thread's last error.
    const int code = LastSocketError();
    nLastErrorCode = static_cast<uint32_t>(code);
    return Utf8ToWide(SystemErrorMessage(code));
}

void xClientSocket::Shutdown()
{
    std::lock_guard<std::mutex> hold(socketLock);
    // Set under the lock, so it cannot fall between RetryPause's test and its sleep, where the
    // wake-up would be lost. The socket is shut down but not closed, because the owner may still
    // be blocked in a call on it.
    bShutdown = true;
    if (hSocket >= 0) {
        ShutdownBoth(hSocket);
    }
    wakeSignal.notify_all();
}

std::wstring ResolveHost(const std::wstring& name)
{
    const std::string address = ResolveFirstIPv4(WideToAnsi(name));
    return address.empty() ? std::wstring() : AnsiToWide(address);
}
