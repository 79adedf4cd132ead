// The readings of a version-4 image, in the form every reader knows.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/readings/readings.h"

// The process flag of a reading taken from an older image (ProcessFacts::older).
inline constexpr unsigned char kProcessReadOlder = 1 | 4;

// Checks version-4 readings against their snapshot (each belongs to a record
// that is no closing one, in order, once; descriptors and mappings follow
// their processes' order and name a process that was read, a file record and
// a module record) and lays them out as version 5 does in *out, which then
// passes checkReadings with older set. False for anything else.
bool convertReadings4(const unsigned char* bytes, std::size_t size, const SnapshotOutline& outline,
                      std::vector<unsigned char>* out);
