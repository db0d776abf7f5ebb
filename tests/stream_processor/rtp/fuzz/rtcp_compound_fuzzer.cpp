// libFuzzer target: any datagram through the RTCP compound parser; every span
// of an accepted compound must lie inside the datagram, and a compound built
// from what was parsed must parse again.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rtcp_compound_builder.h"
#include "rtcp_compound_parser.h"

namespace {

void checkInside(std::span<const uint8_t> part, const uint8_t* data, size_t size) {
  if (part.empty()) return;
  if (part.data() < data || part.data() + part.size() > data + size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vornix::rtp;
  const auto compound = parseRtcpCompound({data, size});
  if (!compound) return 0;
  for (const auto& item : compound->sdesItems) checkInside(item.text, data, size);
  for (const auto& bye : compound->byes) checkInside(bye.reason, data, size);

  if (compound->reports.empty()) return 0;
  const RtcpReport& report = compound->reports.front();
  RtcpCompoundContent content;
  content.ssrc = report.senderSsrc;
  content.blocks = report.blocks;
  if (!compound->sdesItems.empty()) {
    const auto& text = compound->sdesItems.front().text;
    content.cname = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
  }
  content.bye = !compound->byes.empty();
  std::vector<uint8_t> rebuilt(2048);
  const size_t bytes = buildRtcpCompound(content, rebuilt);
  if (bytes == 0 || !parseRtcpCompound({rebuilt.data(), bytes})) __builtin_trap();
  return 0;
}
