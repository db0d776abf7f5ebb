#include "web/web_server.h"

#include <dlfcn.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/library_log.h"
#include "web/json_post_rule.h"
#include "web/tls_context.h"
#include "web/web_page.h"

namespace vornix::stub {

struct WebServer::Handling {
  JsonEndpoint endpoint;
  WebLoginCheck login;
  std::unique_ptr<FailedLoginReport> failedLogins = std::make_unique<FailedLoginReport>();
};

struct WebServer::Listener {
  std::unique_ptr<GuardedHttpServer> server;
  std::thread acceptThread;
  std::future<void> acceptEnded;

  // Waits as long as it takes; WebServer::stop bounds the wait before this.
  ~Listener() {
    if (!acceptThread.joinable()) return;
    while (acceptEnded.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) server->stopServing();
    acceptThread.join();
  }
};

namespace {

constexpr char kListenAddress[] = "0.0.0.0";
// A short keep-alive keeps a stop from waiting long on an idle browser
// connection. Reads and writes are bounded by GuardedHttpServer itself.
constexpr time_t kKeepAliveSeconds = 1;

std::string errorAnswer(const std::string& reason) {
  return nlohmann::json{{"error", reason}}.dump();
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Only SO_REUSEADDR: httplib's default SO_REUSEPORT would let a second server
// bind a port that is already serving, and the status would then lie.
void reuseAddressOnly(int socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void refuseLogin(const httplib::Request& request, httplib::Response& response, FailedLoginReport& failedLogins) {
  // Only the peer address: the path and the offered credentials come from
  // the client and have no place in the log.
  if (logEnabled(kVerb)) libraryLog(kVerb, "Web login refused for a request from " + request.remote_addr);
  // Without credentials it is a browser's first request, asking for the login.
  if (request.has_header("Authorization")) failedLogins.note(request.remote_addr);
  response.status = 401;
  response.set_header("WWW-Authenticate", "Basic realm=\"VORNIX.ZQ\", charset=\"UTF-8\"");
  response.set_content("Login required\n", "text/plain");
}

void refuseJsonPost(const JsonPostRefusal& refusal, const httplib::Request& request, httplib::Response& response) {
  if (logEnabled(kVerb)) libraryLog(kVerb, "Web request refused (" + refusal.reason + ") from " + request.remote_addr);
  response.status = refusal.status;
  response.set_header("Cache-Control", "no-store");
  response.set_header("Connection", "close");
  response.set_content(errorAnswer(refusal.reason), "application/json");
}

void configure(GuardedHttpServer& server, const std::shared_ptr<const WebServer::Handling>& handling, bool secure) {
  server.set_socket_options(reuseAddressOnly);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_payload_max_length(WebServer::kMaxRequestBytes);

  // Why a request is refused from its head alone (nullopt: it is taken).
  const auto refusalOf = [handling, secure](const httplib::Request& request) -> std::optional<JsonPostRefusal> {
    if (!handling->login.admits(request.get_header_value("Authorization"))) return JsonPostRefusal{401, {}};
    // httplib would read (and drop) an oversized body before refusing it.
    if (request.get_header_value<std::uint64_t>("Content-Length") > WebServer::kMaxRequestBytes) {
      return JsonPostRefusal{413, "request too large"};
    }
    if (request.method == "POST" && request.path == "/json") {
      return refusalOfJsonPost(request, secure, handling->login.mode() != WebLoginCheck::Mode::kOpen);
    }
    return std::nullopt;
  };
  // Runs before the body is read: refused requests cost no upload.
  server.set_pre_routing_handler([refusalOf, handling](const httplib::Request& request, httplib::Response& response) {
    const auto refusal = refusalOf(request);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    if (refusal->status == 401) {
      refuseLogin(request, response, *handling->failedLogins);
    } else {
      refuseJsonPost(*refusal, request, response);
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for leave to send its body is refused before it is
  // invited to upload for nothing.
  server.setContinueScreen([refusalOf](const httplib::Request& head) { return !refusalOf(head); });

  const auto servePage = [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::string(webPageHtml()), "text/html; charset=utf-8");
  };
  server.Get("/", servePage);
  server.Get("/index.html", servePage);

  server.Post("/json", [handling](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    if (request.body.size() > WebServer::kMaxRequestBytes) {
      response.status = 413;
      response.set_content(errorAnswer("request too large"), "application/json");
      return;
    }
    response.set_content(handling->endpoint(request.body), "application/json");
  });

  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    response.status = 500;
    response.set_content(errorAnswer("internal error"), "application/json");
  });
}

// The HTTPS server, or null (with the reason logged) when no usable
// certificate and key are configured.
std::unique_ptr<GuardedHttpServer> makeSecureServer(int port, const WebRequestLimits& limits) {
  const std::string certificatePath = environment("SSL_CERTIFICATE_PATH");
  const std::string keyPath = environment("SSL_PRIVATE_PATH");
  if (certificatePath.empty() || keyPath.empty()) {
    libraryLog(kWarn, "HTTPS port " + std::to_string(port) +
                          " not served: SSL_CERTIFICATE_PATH and SSL_PRIVATE_PATH must both be set");
    return nullptr;
  }
  auto tls = loadTlsContext(certificatePath, keyPath);
  if (!tls) {
    libraryLog(kError, "HTTPS port " + std::to_string(port) + " not served: cannot load certificate '" +
                           certificatePath + "' with key '" + keyPath + "'");
    return nullptr;
  }
  return std::make_unique<GuardedHttpServer>(std::move(tls), limits);
}

// Threads left to end in the background run this library's code: it must not
// be unloaded under them by a host that closes it right after the stop.
void keepLibraryLoaded() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&keepLibraryLoaded), &self) == 0 || self.dli_fname == nullptr) return;
  // The handle is deliberately never closed.
  ::dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

void waitUntilAccepting(const GuardedHttpServer& server, const std::future<void>& acceptEnded) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!server.serving() && std::chrono::steady_clock::now() < deadline) {
    if (acceptEnded.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return;
  }
}

}  // namespace

WebServer::WebServer(JsonEndpoint endpoint, WebLoginCheck login, WebServerPorts ports, WebRequestLimits limits)
    : handling_(std::make_shared<const Handling>(Handling{std::move(endpoint), std::move(login)})),
      limits_(limits) {
  if (ports.httpPort != 0) startListener(ports.httpPort, false, ports.httpKeptClosed);
  if (ports.httpsPort != 0) startListener(ports.httpsPort, true, ports.httpsKeptClosed);
}

WebServer::~WebServer() { stop(std::chrono::seconds(10)); }

void WebServer::startListener(int port, bool secure, bool keptClosed) {
  const char* scheme = secure ? "HTTPS" : "HTTP";
  const std::string portText = std::to_string(port);
  if (keptClosed) {
    libraryLog(kWarn, std::string("Web server not listening on ") + scheme + " port " + portText +
                          " (VORNIX_STUB_WEB_NO_LISTEN)");
    return;
  }
  if (port < 0 || port > 65535) {
    libraryLog(kError, std::string("Web server failed to listen on ") + scheme + " port " + portText +
                           ": not a port number");
    return;
  }
  std::unique_ptr<GuardedHttpServer> server =
      secure ? makeSecureServer(port, limits_) : std::make_unique<GuardedHttpServer>(nullptr, limits_);
  if (!server) return;
  configure(*server, handling_, secure);
  if (!server->bindWithBacklog(kListenAddress, port)) {
    libraryLog(kError, std::string("Web server failed to listen on ") + scheme + " port " + portText);
    return;
  }

  auto listener = std::make_unique<Listener>();
  std::promise<void> acceptEnded;
  listener->acceptEnded = acceptEnded.get_future();
  listener->acceptThread = std::thread([raw = server.get(), ended = std::move(acceptEnded)]() mutable {
    raw->serve();
    ended.set_value();
  });
  listener->server = std::move(server);
  waitUntilAccepting(*listener->server, listener->acceptEnded);
  const bool accepting = listener->acceptEnded.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  listeners_.push_back(std::move(listener));
  if (!accepting) {
    libraryLog(kError, std::string("Web server failed to listen on ") + scheme + " port " + portText);
    return;
  }

  status_ |= secure ? kHttpsListening : kHttpListening;
  libraryLog(kInfo, std::string("Web server listening on ") + scheme + " port " + portText);
}

bool WebServer::stop(std::chrono::milliseconds timeout) {
  if (listeners_.empty()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto ended = [](const std::unique_ptr<Listener>& listener) {
    return listener->acceptEnded.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  bool allEnded = false;
  for (;;) {
    allEnded = true;
    for (auto& listener : listeners_) {
      if (ended(listener)) continue;
      listener->server->stopServing();
      allEnded = false;
    }
    if (allEnded || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  status_ = 0;
  if (!allEnded) {
    libraryLog(kVerb, "Web server request threads still busy after " + std::to_string(timeout.count()) +
                          " ms; they end in the background");
    keepLibraryLoaded();
    // The listeners' destructors wait for their threads.
    std::thread([listeners = std::move(listeners_)]() mutable { listeners.clear(); }).detach();
  }
  listeners_.clear();
  return allEnded;
}

}  // namespace vornix::stub
