// What the web side takes from instances and parameters.
#include "common/instance_bridge.h"

#include <cstdlib>

#include "common/library_log.h"
#include "control/instance.h"
#include "control/json_control_client.h"

namespace vornix::stub {
namespace {

using Lookup = std::optional<std::string> (*)(const ParameterSnapshot*, const char*);

// An empty value counts as not set, so loginFrom() moves on to its next source instead of settling
// on an empty user.
std::optional<std::string> fromParameters(const ParameterSnapshot* parameters, const char* key) {
  if (parameters == nullptr) return std::nullopt;
  auto value = parameters->value(key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Same rule as for parameters. The first argument is unused and is there to fit the Lookup
// signature.
std::optional<std::string> fromEnvironment(const ParameterSnapshot*, const char* key) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The first source with a user wins, even when its secret is missing; a secret is never borrowed
// from another row. With ADMIN_SECRET in the parameters and only SETUP_USER in the environment,
// the result is SETUP_USER with an empty secret.
WebLogin loginFrom(const ParameterSnapshot* parameters) {
  struct Source {
    Lookup lookup;
    const char* userKey;
    const char* secretKey;
    const char* name;
  };
  // The order is the precedence: parameters before environment, with ADMIN first in the parameters
  // but SETUP first in the environment.
  const Source sources[] = {
      {fromParameters, "ADMIN_USER", "ADMIN_SECRET", "parameters"},
      {fromParameters, "SETUP_USER", "SETUP_SECRET", "parameters"},
      {fromEnvironment, "SETUP_USER", "SETUP_SECRET", "environment"},
      {fromEnvironment, "ADMIN_USER", "ADMIN_SECRET", "environment"},
  };
  WebLogin found;
  for (const auto& source : sources) {
    if (auto user = source.lookup(parameters, source.userKey)) {
      return WebLogin{*user, source.lookup(parameters, source.secretKey).value_or(""), source.userKey,
                      source.secretKey, source.name, {}};
    }
    // Remembers the first secret that has no user. It is returned only when no source names a
    // user, and feeds the warning below.
    if (found.secretWithoutUserKey.empty() && source.lookup(parameters, source.secretKey)) {
      found.secretWithoutUserKey = source.secretKey;
      found.source = source.name;
    }
  }
  return found;
}

}  // namespace

void warnAboutUnworkableLogin(const WebLogin& login) {
  if (login.enabled() && login.secret.empty()) {
    libraryLog(kWarn, "Web login: " + login.userKey + " is set without " + login.secretKey + " (" + login.source +
                          "): every web request will be refused");
  } else if (!login.enabled() && !login.secretWithoutUserKey.empty()) {
    libraryLog(kWarn, "Web login: " + login.secretWithoutUserKey + " is set without a user (" + login.source +
                          "): the web interface has no login");
  }
}

std::optional<JsonEndpoint> jsonEndpointFor(ProcessHandle instance) {
  const auto found = findInstance(instance);
  if (found == nullptr) return std::nullopt;
  // Shared by every request thread of the server, which answer at once.
  auto shared = std::make_shared<JsonControlClient>(found->control());
  // The endpoint owns the client, which was built from the control state and not from the
  // instance. An endpoint kept after exit therefore does not hold the instance itself.
  return JsonEndpoint([shared](const std::string& request) { return shared->answer(request); });
}

// For an unknown handle the parameters are null, so only the environment can supply a login.
WebLogin webLoginFor(ProcessHandle instance) {
  const auto found = findInstance(instance);
  return loginFrom(found == nullptr ? nullptr : &found->loginParameters());
}

WebLogin webLoginFor(ParametersHandle parameters) {
  const auto found = parameterRegistry().find(parameters);
  if (found == nullptr) return loginFrom(nullptr);
  // Kept in a local because loginFrom() takes a pointer, which must stay valid during the call.
  const ParameterSnapshot snapshot = found->snapshot();
  return loginFrom(&snapshot);
}

}  // namespace vornix::stub
