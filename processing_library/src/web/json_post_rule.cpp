#include "web/json_post_rule.h"

#include <algorithm>
#include <cctype>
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

}  // namespace

std::optional<JsonPostRefusal> refusalOfJsonPost(const httplib::Request& request, bool secure) {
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
