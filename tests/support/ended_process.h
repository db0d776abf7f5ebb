// The pid of a process that has ended and been reaped, for tests of what is
// left behind by processes that no longer run.
#pragma once

#include <sys/types.h>

#include <optional>

namespace vornix::testsupport {

// nullopt in the rare case that the pid was taken again before this returns.
std::optional<pid_t> pidOfAnEndedProcess();

}  // namespace vornix::testsupport
