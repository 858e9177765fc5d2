// Hand-written SSE2 reference loops for the sample converters, the yardstick
// the driver's loops are measured against: for every table entry, a loop
// over whole spans (equal channel counts) that gives the same bytes, written
// directly in SSE2 intrinsics, four samples a step, without the driver's
// structure. x86-64 baseline only (no -march flags).
#pragma once

#include <cstddef>

#include "converters.h"

namespace reference {

// The loop that does the work of entry's Mix (mix true) or Convert over
// samples whole samples of equal-channel frames. Null when this machine has
// no SSE2.
using SpanLoop = void (*)(UCHAR* destination, const UCHAR* source, size_t samples);
SpanLoop Sse2Loop(ULONG entry, bool mix);

}  // namespace reference
