// libFuzzer target: any datagram through the RTP header parser. Besides
// memory errors (caught by the sanitizers) it traps when an accepted packet's
// parts do not add up to the datagram.

#include <cstddef>
#include <cstdint>

#include "rtp_header_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto view = vornix::rtp::parseRtpHeader({data, size});
  if (!view) return 0;
  if (view->payloadOffset + view->payloadBytes + view->paddingBytes != size) __builtin_trap();
  if (view->payloadOffset < vornix::rtp::kRtpFixedHeaderBytes + size_t{view->csrcCount} * 4) __builtin_trap();
  if (view->hasExtension && view->extensionOffset + view->extensionBytes > view->payloadOffset) __builtin_trap();
  return 0;
}
