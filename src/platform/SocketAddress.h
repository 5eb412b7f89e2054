#pragma once

// Socket addresses to and from text, for the socket calls of both systems.
// Included only by src/platform; no state, any thread.
#include <cstdint>
#include <string>

#if defined(_WIN32)
#include "platform/windows/WindowsApi.h"
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

// The system's family of 4 (IPv4) or 6 (IPv6).
inline int SystemFamily(int family)
{
    return family == 6 ? AF_INET6 : AF_INET;
}

// Fills `address` for dotted IPv4 or IPv6 text and a port; the length to
// pass to the system, or 0 for text that is neither.
socklen_t ToSocketAddress(const std::string& ip, uint16_t port, sockaddr_storage& address);
// The address's text ("127.0.0.1", "::1"), without the port; empty for
// another family.
std::string SocketAddressText(const sockaddr_storage& address);
// The port of an IPv4 or IPv6 address; 0 for another family.
uint16_t SocketAddressPort(const sockaddr_storage& address);
