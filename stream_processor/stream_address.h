#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornix {

// The first Livewire channel group: channel N is 239.192.0.0 + N.
inline constexpr std::uint32_t kLivewireBaseAddress = 0xEFC00000u;  // host byte order

// Reads a source, destination or bind address of the stream processor: a
// Livewire channel number (any plain decimal text but 0), a dotted IPv4
// address (only texts with a ".") or a host name. `addressNetworkOrder` is the
// IPv4 address in network byte order (0 = 0.0.0.0 for an empty text or "0").
// Both outputs are cleared first, so a failure leaves 0.0.0.0 and false.
// With a label (environment values) a success appends one explanatory line to
// `deferredLines` and a failure logs ERROR "<label> '<text>' is invalid".
// Returns 0 on success, 1 when the text is none of the three forms.
// Main thread, start-up only: the host-name lookup may block.
int parseStreamAddress(const char* text, std::uint32_t& addressNetworkOrder, bool& isLivewire,
                       const char* label, std::vector<std::string>& deferredLines);

// The first IPv4 address of a host-name lookup (network byte order): 0, or 1
// when the lookup gives none.
int resolveHostName(const char* name, std::uint32_t& addressNetworkOrder);

// The dotted text of an address in network byte order.
std::string dottedAddress(std::uint32_t addressNetworkOrder);

}  // namespace vornix
