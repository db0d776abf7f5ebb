/*
 * Turns an address text into an IPv4 address in network byte order, and such an address back into
 * dotted text. A text is tried as a decimal channel number first, then as a dotted address, and
 * last as a host name, so the blocking lookup runs only when the first two readings fail. Results
 * come back through reference parameters with a 0 or 1 status.
 */
#include "stream_processor/stream_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/logger.h"

namespace vornix {

namespace {

// A whole text of decimal digits as strtoul reads it (leading blanks and a
// sign accepted); false when anything follows or the reading fails.
bool readWholeNumber(const char* text, unsigned long& number) {
  // strtoul reports overflow through errno but never clears it, so a stale value would make a good
  // number look unreadable.
  errno = 0;
  char* end = nullptr;
  number = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

std::string dottedAddress(std::uint32_t addressNetworkOrder) {
  in_addr address{};
  address.s_addr = addressNetworkOrder;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

int resolveHostName(const char* name, std::uint32_t& addressNetworkOrder) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return 1;
  // The AF_INET hint is what makes this cast valid; the address is copied out before the list is
  // freed.
  addressNetworkOrder = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return 0;
}

int parseStreamAddress(const char* text, std::uint32_t& addressNetworkOrder, bool& isLivewire,
                       const char* label, std::vector<std::string>& deferredLines) {
  addressNetworkOrder = 0;
  isLivewire = false;
  if (text == nullptr || *text == '\0') return 0;

  // A plain decimal text is always a channel number, never a numeric address.
  unsigned long number = 0;
  if (readWholeNumber(text, number)) {
    if (number == 0) return 0;
    const auto channel = static_cast<std::uint32_t>(number);
    // The sum is made in host order so that carries run into the next octet: channel 1000 gives
    // 0xEFC003E8, which is 239.192.3.232.
    addressNetworkOrder = htonl(kLivewireBaseAddress + channel);
    isLivewire = true;
    if (label != nullptr) {
      deferredLines.push_back(std::string(label) + " " + dottedAddress(addressNetworkOrder) +
                              " (LW channel " + std::to_string(number) + ")");
    }
    return 0;
  }

  in_addr dotted{};
  // inet_aton also takes texts without a dot, such as 0x7f000001; the dot test sends those on to
  // the host-name lookup.
  if (std::strchr(text, '.') != nullptr && inet_aton(text, &dotted) != 0) {
    addressNetworkOrder = dotted.s_addr;
    if (label != nullptr) {
      deferredLines.push_back(std::string(label) + " (IP) " + dottedAddress(addressNetworkOrder));
    }
    return 0;
  }

  std::uint32_t resolved = 0;
  if (resolveHostName(text, resolved) != 0) {
    if (label != nullptr) VLOG(LogLevel::ERROR) << label << " '" << text << "' is invalid";
    return 1;
  }
  addressNetworkOrder = resolved;
  if (label != nullptr) {
    deferredLines.push_back(std::string(label) + " (hostname) " + text + " = " +
                            dottedAddress(addressNetworkOrder));
  }
  return 0;
}

}  // namespace vornix
