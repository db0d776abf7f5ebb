// Records the library calls a program makes, one line per call, into the file
// named by VORNIX_STUB_CALL_LOG, so tests can check call order across
// processes. Per-chunk audio calls and conversions are not recorded: they
// would swamp the record and put file I/O on the audio path.
#pragma once

#include <string_view>

namespace vornix::stub {

// Appends "<call>" or "<call> <arguments>" as one line. Secrets never go in
// the arguments: callers pass keys, not values, for parameters.
void recordCall(std::string_view call, std::string_view arguments = {});

}  // namespace vornix::stub
