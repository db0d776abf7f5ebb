// A TCP port of 127.0.0.1 that was free a moment ago: bound to port 0, read
// back and released. 0 when no socket could be bound.
#pragma once

#include <cstdint>

namespace vornix::testsupport {

std::uint16_t freeLoopbackTcpPort();

}  // namespace vornix::testsupport
