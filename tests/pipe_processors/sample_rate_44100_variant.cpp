// Makes a variant of the stand-in library that reports 44100 Hz: the rate
// knob is set as the library is loaded, unless the test set it itself.
#include <cstdlib>

namespace {

struct ReportSampleRate44100 {
  ReportSampleRate44100() { ::setenv("VORNIX_STUB_SAMPLE_RATE", "44100", 0); }
};

const ReportSampleRate44100 reportSampleRate44100;

}  // namespace
