#include <gtest/gtest.h>

#include "private_shared_memory.h"

int main(int argc, char** argv) {
  // Before gtest or libjack start any thread: a mount namespace can only be
  // left by a process with one thread.
  vornix::test::usePrivateSharedMemory();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
