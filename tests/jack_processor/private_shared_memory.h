// JACK keeps its server registry, sockets, semaphores and metadata database
// in /dev/shm, shared by every server of the user: at most 8 servers at once,
// and a server that ends deletes the metadata database under the feet of the
// others (libdb then faults with SIGBUS). Each test process therefore gets a
// /dev/shm of its own when it may (root: a private mount namespace); the
// servers and programs it starts inherit it.
#pragma once

namespace vornix::test {

// Call first thing in main, while the process has one thread. True when the
// private /dev/shm is in place; false leaves the shared one.
bool usePrivateSharedMemory();

}  // namespace vornix::test
