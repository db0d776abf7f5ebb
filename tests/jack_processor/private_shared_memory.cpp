#include "private_shared_memory.h"

#include <sched.h>
#include <sys/mount.h>

namespace vornix::test {

bool usePrivateSharedMemory() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Nothing mounted here may reach the rest of the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("vornix-jack-test", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=2g") == 0;
}

}  // namespace vornix::test
