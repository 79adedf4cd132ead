// The snapshots behind the committed test images (tests/images/*.img).
#pragma once

#include "tests/support.h"

// A small machine with a bit of everything, its address words written with `base`.
TestSnapshot sampleSnapshot(std::uint32_t base = kAddressBase);

// A machine with nothing in any section but the counts.
TestSnapshot emptySnapshot();
