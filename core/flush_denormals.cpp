// Linked into every program as an object file, so its initializer runs before
// main: denormal floats are flushed to zero (FTZ, MXCSR bit 15) and read as
// zero (DAZ, bit 6). Threads created later inherit the setting, and the
// processing never pays the cost of denormal arithmetic.
#include <xmmintrin.h>

namespace {

constexpr unsigned kFlushToZeroAndDenormalsAreZero = 0x8040;

struct FlushDenormals {
  FlushDenormals() { _mm_setcsr(_mm_getcsr() | kFlushToZeroAndDenormalsAreZero); }
};

const FlushDenormals flushDenormalsBeforeMain;

}  // namespace
