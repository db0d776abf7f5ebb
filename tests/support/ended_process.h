// The pid of a process that has ended and been reaped, for tests of what is
// left behind by processes that no longer run.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vornix::testsupport {

// nullopt in the rare case that the pid was taken again before this returns.
std::optional<pid_t> pidOfAnEndedProcess();

// `pattern` with "{ended}" replaced by `ended` and "{running}" by this
// process's pid: names of files left by such processes.
std::string withPids(std::string pattern, pid_t ended);

}  // namespace vornix::testsupport
