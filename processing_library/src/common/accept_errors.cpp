/*
 * Picks out the accept() errno values put down to a connection or the network.
 */
#include "common/accept_errors.h"

#include <cerrno>

namespace vornix::stub {

bool acceptFailedForConnection(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    // EMFILE or EBADF, for example, ends up here.
    default:
      return false;
  }
}

}  // namespace vornix::stub
