// A whole machine's snapshot, for images: the listing's layout and address
// base, records side by side, in a buffer as large as the machine needs (at
// least the listing's kSnapshotSize bytes, at most kMaxSnapshotSize; past
// that the fair cuts apply, as they do in vumo's own buffer).
#pragma once

#include <vector>

#include "platform/readings/readings.h"
#include "snapshot/sysstate.h"

// The machine's snapshot in *buffer, sized to it: kSnapshotSize bytes for a
// machine that fits vumo's buffer (the very bytes vumo's snapshot holds),
// else exactly as long as its records; with readings given, what an image
// keeps beside it too (platform/readings/readings.h). Returns what
// DosQuerySysState does.
APIRET wholeSysState(std::vector<unsigned char>* buffer, Readings* readings = nullptr);
