// Which POST /json requests are taken. A page on another site can make a
// browser send a "simple" cross-site POST (text/plain, form types) with the
// browser's cached Basic login and without asking first; only
// application/json is taken, which a browser sends cross-site only after a
// preflight this server never grants, and a request that names an Origin
// must name this server's own host as the client addressed it. Clients that
// are not browsers send no Origin and are not affected. Without a login, the
// Host must also be an address, localhost or one of this machine's names, so
// that a foreign name re-pointed at this machine cannot pass as its origin.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace vornix::stub {

struct JsonPostRefusal {
  int status;
  std::string reason;
};

inline constexpr std::string_view kForeignHostReason =
    "host name refused without a login: open the page by the server's address or configure a login";

// nullopt when the request may reach the JSON endpoint. secure: the request
// came in on the HTTPS port; loginRequired: the server asks for a login.
std::optional<JsonPostRefusal> refusalOfJsonPost(const httplib::Request& request, bool secure,
                                                 bool loginRequired);

}  // namespace vornix::stub
