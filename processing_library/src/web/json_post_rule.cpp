#include "web/json_post_rule.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <string_view>

namespace vornix::stub {
namespace {

std::string lowercase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool isJsonMediaType(const std::string& contentType) {
  const std::string_view value = contentType;
  return lowercase(trimmed(value.substr(0, value.find(';')))) == "application/json";
}

// host[:port] in lower case, without the scheme's default port, so that
// "Host: Example:80" and "Origin: http://example" name the same place.
std::string normalAuthority(std::string_view authority, bool secure) {
  std::string normal = lowercase(authority);
  const std::string defaultPort = secure ? ":443" : ":80";
  if (normal.size() > defaultPort.size() && normal.ends_with(defaultPort)) {
    normal.resize(normal.size() - defaultPort.size());
  }
  return normal;
}

bool originIsThisServer(const std::string& origin, const std::string& host, bool secure) {
  const std::string_view scheme = secure ? "https://" : "http://";
  const std::string lowerOrigin = lowercase(origin);
  if (host.empty() || !lowerOrigin.starts_with(scheme)) return false;
  const std::string_view authority = std::string_view(origin).substr(scheme.size());
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return false;
  return normalAuthority(authority, secure) == normalAuthority(trimmed(host), secure);
}

// The host part of a Host header value, in lower case and without a port or
// a final dot; nullopt when the value is not host[:port] or [v6]:port.
std::optional<std::string> hostOfHeader(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  std::string name = lowercase(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

bool isAddress(const std::string& host) {
  unsigned char address[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
  }
  return ::inet_pton(AF_INET, host.c_str(), address) == 1;
}

std::string shortName(const std::string& name) { return name.substr(0, name.find('.')); }

// This machine's names: its host name, and the fully qualified name the
// resolver gives for it. The lookup may be slow, so it is made once per host
// name (and only for a Host that is none of the cheap cases).
class MachineNames {
 public:
  bool contains(const std::string& host) {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return false;
    const std::string hostName = lowercase(buffer);
    if (hostName.empty()) return false;
    if (host == hostName || host == shortName(hostName)) return true;
    std::lock_guard lock(mutex_);
    if (hostName != lookedUpFor_) {
      canonicalName_ = canonicalNameOf(hostName);
      lookedUpFor_ = hostName;
    }
    return !canonicalName_.empty() && (host == canonicalName_ || host == shortName(canonicalName_));
  }

 private:
  static std::string canonicalNameOf(const std::string& hostName) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0) return {};
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    if (found == nullptr || found->ai_canonname == nullptr) return {};
    std::string name = lowercase(found->ai_canonname);
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    return name;
  }

  std::mutex mutex_;
  std::string lookedUpFor_;
  std::string canonicalName_;
};

// Without a login, a page of any site whose name is pointed at this machine
// (DNS rebinding) would be same-origin with the server and pass the Origin
// rule. Such a name is none of these. No Host at all comes from no browser.
bool hostIsThisMachine(const httplib::Request& request) {
  const std::string value(trimmed(request.get_header_value("Host")));
  if (value.empty()) return true;
  const auto host = hostOfHeader(value);
  if (!host) return false;
  if (*host == "localhost" || isAddress(*host)) return true;
  // Never destroyed: request threads may outlive the library's static data.
  static MachineNames& machineNames = *new MachineNames;
  return machineNames.contains(*host);
}

}  // namespace

std::optional<JsonPostRefusal> refusalOfJsonPost(const httplib::Request& request, bool secure,
                                                 bool loginRequired) {
  if (!loginRequired && !hostIsThisMachine(request)) {
    return JsonPostRefusal{403, std::string(kForeignHostReason)};
  }
  if (request.has_header("Origin") &&
      !originIsThisServer(request.get_header_value("Origin"), request.get_header_value("Host"), secure)) {
    return JsonPostRefusal{403, "cross-site request refused"};
  }
  if (!isJsonMediaType(request.get_header_value("Content-Type"))) {
    return JsonPostRefusal{415, "Content-Type must be application/json"};
  }
  return std::nullopt;
}

}  // namespace vornix::stub
