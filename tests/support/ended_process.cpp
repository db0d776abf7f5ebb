/*
 * Produces a pid that no longer names a process, by forking a child that exits at once, and writes
 * such pids into text patterns.
 */
#include "support/ended_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vornix::testsupport {

std::optional<pid_t> pidOfAnEndedProcess() {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) ::_exit(0);
  int status = 0;
  // Until it is reaped, the zombie would still answer the probe below.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (::kill(pid, 0) == 0 || errno != ESRCH) return std::nullopt;
  return pid;
}

std::string withPids(std::string pattern, pid_t ended) {
  for (const auto& [mark, pid] : {std::pair<std::string, pid_t>{"{ended}", ended}, {"{running}", ::getpid()}}) {
    // Replaces the first occurrence of each mark; a pattern without it stays unchanged.
    if (const auto at = pattern.find(mark); at != std::string::npos) pattern.replace(at, mark.size(), std::to_string(pid));
  }
  return pattern;
}

}  // namespace vornix::testsupport
