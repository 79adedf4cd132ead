// The replay layer: our DosQuerySysState served from an image file instead of
// the machine. The file is named once, before the driver runs.
#pragma once

void replaySetImage(const char* path);
