// What a failed accept() means for the loop that called it.
#pragma once

namespace vornix::stub {

// A signal, or an error of that one queued connection (Linux passes pending
// network errors on through accept): each uses up its connection, so the
// caller may try the next at once without spinning. Not EPERM: a security
// module that refuses accept() leaves the connection queued, and trying
// again at once would spin on it.
bool acceptFailedForConnection(int error);

}  // namespace vornix::stub
