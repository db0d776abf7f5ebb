// The web user interface: one self-contained page (no external resources)
// that talks to the processor only through JSON control requests POSTed to
// /json.
#pragma once

#include <string_view>

namespace vornix::stub {

std::string_view webPageHtml();

}  // namespace vornix::stub
