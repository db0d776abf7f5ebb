/*
 * Neutralises chosen headers in a received head by overwriting one letter of each matching name,
 * so that no offset, length or budget charge moves.
 */
#include "web/http_connection.h"

#include <algorithm>
#include <cctype>

namespace vornix::stub {

void disableHeader(HttpConnection& connection, std::size_t headBytes, std::string_view lowerNameAndColon) {
  const std::string_view head = std::string_view(connection.received()).substr(0, headBytes);
  // Begins at the first CRLF, so the request line is never matched. The view survives the loop
  // because overwrite changes bytes in place.
  for (std::size_t start = head.find("\r\n"); start != std::string_view::npos && start + 2 < head.size();
       start = head.find("\r\n", start + 2)) {
    const std::string_view name = head.substr(start + 2, lowerNameAndColon.size());
    if (name.size() == lowerNameAndColon.size() &&
        std::equal(name.begin(), name.end(), lowerNameAndColon.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      connection.overwrite(start + 2, 'X');
    }
  }
}

}  // namespace vornix::stub
