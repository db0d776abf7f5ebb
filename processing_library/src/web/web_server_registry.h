// The library's running web servers by id. Ids count up from 1 and are never
// reused, so a stale id held by a host cannot reach a newer server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "web/web_server.h"

namespace vornix::stub {

class WebServerRegistry {
 public:
  static WebServerRegistry& instance();

  int64_t add(std::unique_ptr<WebServer> server);
  // The status bits, or 0 for an unknown id.
  int status(int64_t id) const;
  // Removes the id and stops its server (its ports close at once): 0, or -1
  // for an unknown id.
  int stop(int64_t id, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;  // guards the map and the id counter
  std::map<int64_t, std::unique_ptr<WebServer>> servers_;
  int64_t nextId_ = 1;
};

}  // namespace vornix::stub
