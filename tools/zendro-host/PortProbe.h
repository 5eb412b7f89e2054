#pragma once

// Whether a TCP port already has a listener on this machine. Any thread.
#include <cstdint>

namespace zendrohost
{

// 0 when `port` could be listened on now; otherwise the errno of a bind to
// it with address reuse (EADDRINUSE: a listener holds it; connections in
// TIME_WAIT do not count).
int PortBindError(uint16_t port);

}  // namespace zendrohost
