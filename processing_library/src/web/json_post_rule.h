// Which POST /json requests are taken. A page on another site can make a
// browser send a "simple" cross-site POST (text/plain, form types) with the
// browser's cached Basic login and without asking first; only
// application/json is taken, which a browser sends cross-site only after a
// preflight this server never grants, and a request that names an Origin
// must name this server's own host as the client addressed it. Clients that
// are not browsers send no Origin and are not affected.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

namespace vornix::stub {

struct JsonPostRefusal {
  int status;
  std::string reason;
};

// nullopt when the request may reach the JSON endpoint. secure: the request
// came in on the HTTPS port.
std::optional<JsonPostRefusal> refusalOfJsonPost(const httplib::Request& request, bool secure);

}  // namespace vornix::stub
