// What goes into the snapshot when not everything fits, and who gives way:
// the plan that the host layer's writers follow (capacity.cpp says the rule).
#pragma once

#include <cstddef>
#include <string>

struct HostScan;

// What the snapshot keeps when not everything fits: the processes kept (every
// one, or each owner's within a share of the same number of bytes,
// ProcessEntry::kept) and every module their rows name; of the other
// modules, the semaphores, the shared-memory objects and the open files, the
// first `n` of each in its section's order.
struct SnapshotPlan {
    std::size_t processesCut = 0;  // processes left out: the section closes with a record that says so
    std::size_t otherModules = 0, semaphores = 0, sharedMemory = 0, files = 0;
    bool modulesCut = false, semaphoresCut = false, sharedMemoryCut = false, filesCut = false;
    // The bytes that the writers then take, from the buffer's start: what a
    // buffer made for the snapshot needs.
    std::uint64_t bytes = 0;
};

// Decides which processes go in, with the modules their rows name, fairly by
// owner in bytes. False only when not even the closing records fit.
bool planProcesses(HostScan* scan, SnapshotPlan* plan);
// The rest, in what planProcesses left: false when that is nothing at all.
bool planSnapshot(const HostScan* scan, SnapshotPlan* plan);

// The text of a cut section's closing record: "[N more WHAT not shown]".
std::string notShown(std::size_t n, const char* what);
