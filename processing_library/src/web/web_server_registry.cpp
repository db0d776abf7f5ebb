#include "web/web_server_registry.h"

namespace vornix::stub {

WebServerRegistry& WebServerRegistry::instance() {
  // Never destroyed: a host may stop its server from a static destructor.
  static auto* registry = new WebServerRegistry;
  return *registry;
}

int64_t WebServerRegistry::add(std::unique_ptr<WebServer> server) {
  const std::lock_guard lock(mutex_);
  const int64_t id = nextId_++;
  servers_.emplace(id, std::move(server));
  return id;
}

int WebServerRegistry::status(int64_t id) const {
  const std::lock_guard lock(mutex_);
  const auto found = servers_.find(id);
  return found == servers_.end() ? 0 : found->second->status();
}

int WebServerRegistry::stop(int64_t id, std::chrono::milliseconds timeout) {
  std::unique_ptr<WebServer> server;
  {
    const std::lock_guard lock(mutex_);
    const auto found = servers_.find(id);
    if (found == servers_.end()) return -1;
    server = std::move(found->second);
    servers_.erase(found);
  }
  // Stopped outside the lock: other ids stay usable meanwhile. The ports are
  // closed at once; request threads still busy after the timeout (an idle
  // browser connection lingers up to the one-second keep-alive) end in the
  // background, so the stop itself has succeeded.
  server->stop(timeout);
  return 0;
}

}  // namespace vornix::stub
