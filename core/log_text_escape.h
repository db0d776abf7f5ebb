// Text from outside (preset and host names, file tags, library messages) is
// logged as it came; escaped here, it can neither end a log line early nor
// send a terminal its own colour or cursor commands.
#pragma once

#include <string>
#include <string_view>

namespace vornix {

// Appends `text` with every control character written out: "\n", "\r" and
// "\t" as those two characters, any other C0 control and DEL as "\x" and two
// hexadecimal digits, and a UTF-8 encoded C1 control (U+0080 to U+009F, which
// terminals may take as a command) as "\u" and four digits. Everything else,
// other UTF-8 included, is kept byte for byte.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace vornix
