// The replay layer: our DosQuerySysState served from an image file instead of
// the machine. The file is named once, before the driver runs.
#pragma once

#include <vector>

#include "snapshot/records.h"
#include "snapshot/sysstate.h"

void replaySetImage(const char* path);
// The image named, and why it could not be read (an errno, or
// kImageNotRegular; 0 when it was read, or was not asked for yet).
const char* replayImage();
int replayReadError();

// The named image's snapshot, checked, where the listings read it (an image
// of a whole machine may be larger than the listing's buffer); it stays
// there for the rest of the run.
APIRET replaySnapshot(const QTOPLEVEL** top);
