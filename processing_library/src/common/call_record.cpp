#include "call_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "test_knobs.h"

namespace vornix::stub {

void recordCall(std::string_view call, std::string_view arguments) {
  const auto path = knob("CALL_LOG");
  if (!path) return;
  std::string line(call);
  if (!arguments.empty()) {
    line += ' ';
    line += arguments;
  }
  line += '\n';
  // One write() of the whole line on an O_APPEND descriptor keeps lines from
  // several threads and processes whole without a lock of our own.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace vornix::stub
