#pragma once

#include <cstdint>

// The calls that set up a listening TCP socket, one per step so that the
// caller can report each failure. Every function returns false (errno set) on
// failure. Any thread; no state. Close sockets with xCompletionPort::CloseSocket
// once a port has seen them.

// A non-blocking, close-on-exec IPv4 stream socket, or -1.
int CreateStreamSocket();
bool SetReuseAddress(int socket);
bool SetReceiveBufferSize(int socket, int bytes);
// Binds to every local IPv4 address (0.0.0.0) on `port`.
bool BindAnyAddress(int socket, uint16_t port);
bool ListenOn(int socket, int backlog);
// The port the socket is bound to, or 0.
uint16_t BoundPort(int socket);
// Shuts both directions down; then closes. For sockets no port knows.
void ShutdownSocketHandle(int socket);
void CloseSocketHandle(int socket);
// Number of processors, at least 1.
int ProcessorCount();
