#pragma once

#include <cstdint>
#include <string>

#include "platform/Handles.h"

// The calls that set up a listening TCP socket, one per step so that the
// caller can report each failure. Every function returns false (errno set) on
// failure. Any thread; no state. Close sockets with xCompletionPort::CloseSocket
// once a port has seen them.

// A non-blocking, close-on-exec stream socket of `family` (4 or 6), or
// kInvalidSocketHandle.
xSocketHandle CreateStreamSocket(int family = 4);
bool SetReuseAddress(xSocketHandle socket);
bool SetReceiveBufferSize(xSocketHandle socket, int bytes);
// Binds to every local IPv4 address (0.0.0.0) on `port`.
bool BindAnyAddress(xSocketHandle socket, uint16_t port);
// Binds to the dotted IPv4 `address` on `port`; an empty address is every
// local address. False (errno EINVAL) for text that is no IPv4 address.
bool BindAddress(xSocketHandle socket, const std::string& address, uint16_t port);
// Binds an IPv6 socket to every local IPv6 address ([::]) on `port`, for
// IPv6 only: IPv4 clients keep their own socket and their plain addresses.
bool BindAnyIPv6Address(xSocketHandle socket, uint16_t port);
bool ListenOn(xSocketHandle socket, int backlog);
// The port the socket is bound to, or 0.
uint16_t BoundPort(xSocketHandle socket);
// Shuts both directions down; then closes. For sockets no port knows.
void ShutdownSocketHandle(xSocketHandle socket);
void CloseSocketHandle(xSocketHandle socket);
// Number of processors, at least 1.
int ProcessorCount();
