// What the web servers need from the instance side of the library. The control
// side (src/control) implements these; the web side (src/web) only calls them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vornix.h"

namespace vornix::stub {

// Answers one JSON control request (one compact JSON text in, one out), as a
// JSON client of the instance would. Safe to call from any thread; it keeps
// the instance's control state alive by itself, and once the instance has been
// exited it answers with an error instead of touching freed memory.
using JsonEndpoint = std::function<std::string(const std::string& request)>;

// Web login. Empty user = login disabled. A user with an empty secret admits
// nobody.
struct WebLogin {
  std::string user;
  std::string secret;
  // Where the user and the secret were looked for, for messages about a
  // login that cannot work ("ADMIN_USER" and "ADMIN_SECRET" of the
  // parameters, ...); never the values.
  std::string userKey;
  std::string secretKey;
  std::string source;  // "parameters" or "environment"
  // A secret set where no user is (and no user found anywhere): its key.
  std::string secretWithoutUserKey;
  bool enabled() const { return !user.empty(); }
};

// WARN lines, at a web server's start, for a login that cannot work: a user
// without a secret (every request refused), a secret without a user (no
// login at all).
void warnAboutUnworkableLogin(const WebLogin& login);

// The JSON endpoint of a live instance; nullopt for a null or stale handle.
std::optional<JsonEndpoint> jsonEndpointFor(ProcessHandle instance);

// The login for a web server: the parameters ADMIN_USER/ADMIN_SECRET, then
// SETUP_USER/SETUP_SECRET, then the environment's SETUP_USER/SETUP_SECRET,
// then ADMIN_USER/ADMIN_SECRET; the secret always comes from the same pair as
// the user. A null handle looks at the environment only.
WebLogin webLoginFor(ProcessHandle instance);
WebLogin webLoginFor(ParametersHandle parameters);

}  // namespace vornix::stub
