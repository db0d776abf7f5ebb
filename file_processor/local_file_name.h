// How the names of the command line reach FFmpeg. A name that is a file of
// this machine is handed over with the file protocol named, so that a colon
// in it ("take:2.wav") is never taken for a protocol and the file written is
// the file the program checked.
#pragma once

#include <optional>
#include <string>

namespace vornix {

// The file-system path that is opened for `name`: `name` itself when it
// exists, when its folder exists or when FFmpeg would read it as a plain
// path; the path after "file:" for a "file:" URL; nothing for a URL of
// another protocol.
std::optional<std::string> localPathOf(const std::string& name);

// The text to give FFmpeg for a local path.
std::string localFileUrl(const std::string& path);

}  // namespace vornix
