// One POST /json of a normal client, timed, over HTTP or HTTPS (no
// certificate check) to 127.0.0.1.
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>

namespace vornix::stub {

// Its duration, or nullopt when it was not answered 200.
inline std::optional<std::chrono::milliseconds> timedPost(int port, bool secure, std::chrono::seconds timeout) {
  const auto started = std::chrono::steady_clock::now();
  const auto post = [&](auto& client) {
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    return client.Post("/json", R"({"get":null})", "application/json");
  };
  httplib::Result result = [&] {
    if (secure) {
      httplib::SSLClient client("127.0.0.1", port);
      client.enable_server_certificate_verification(false);
      return post(client);
    }
    httplib::Client client("127.0.0.1", port);
    return post(client);
  }();
  if (!result || result->status != 200) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

}  // namespace vornix::stub
