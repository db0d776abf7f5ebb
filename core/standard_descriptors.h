#pragma once

namespace vornix {

// Opens /dev/null onto each of standard input, output and error that is
// closed, so that none of them can be taken by a descriptor opened later (an
// event descriptor of the library read as audio input, a socket written to
// as the log). Standard input then reads as empty. Every program calls it
// first thing in main; the descriptors stay open for the process's life.
void openClosedStandardDescriptors();

}  // namespace vornix
