#include "support/ended_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vornix::testsupport {

std::optional<pid_t> pidOfAnEndedProcess() {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) ::_exit(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (::kill(pid, 0) == 0 || errno != ESRCH) return std::nullopt;
  return pid;
}

}  // namespace vornix::testsupport
