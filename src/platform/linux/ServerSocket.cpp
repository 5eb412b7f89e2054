#include "platform/ServerSocket.h"

#include "platform/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

xSocketHandle CreateStreamSocket(int family)
{
    return ::socket(SystemFamily(family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

bool SetReuseAddress(xSocketHandle handle)
{
    const int socket = static_cast<int>(handle);
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool SetReceiveBufferSize(xSocketHandle handle, int bytes)
{
    const int socket = static_cast<int>(handle);
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
}

bool BindAnyAddress(xSocketHandle handle, uint16_t port)
{
    const int socket = static_cast<int>(handle);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool BindAddress(xSocketHandle handle, const std::string& addressText, uint16_t port)
{
    if (addressText.empty()) {
        return BindAnyAddress(handle, port);
    }
    const int socket = static_cast<int>(handle);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool BindAnyIPv6Address(xSocketHandle handle, uint16_t port)
{
    const int socket = static_cast<int>(handle);
    const int only = 1;
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only)) != 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool ListenOn(xSocketHandle handle, int backlog)
{
    const int socket = static_cast<int>(handle);
    return ::listen(socket, backlog) == 0;
}

uint16_t BoundPort(xSocketHandle handle)
{
    const int socket = static_cast<int>(handle);
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return SocketAddressPort(address);
}

void ShutdownSocketHandle(xSocketHandle handle)
{
    const int socket = static_cast<int>(handle);
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

void CloseSocketHandle(xSocketHandle handle)
{
    const int socket = static_cast<int>(handle);
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    }
}

int ProcessorCount()
{
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : static_cast<int>(count);
}
