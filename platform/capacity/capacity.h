// Who gives way when a machine's state does not fit the buffer: the fair cut,
// a pure rule over plain figures (owners, sizes, starts). It reads nothing
// from the machine and knows nothing of the scan; the host layer
// (platform/host/plan.cpp) gives it the figures and follows what it keeps.
//
// The rule, as vumo(1) states it:
// - Every row is charged to an owner: a process (its record and threads) to
//   the user responsible for it, together with the name its row needs (its
//   program's module); the open files its processes hold and the modules
//   they map to that user too; an IPC object to its maker. (Who is
//   responsible for what is the host layer's to tell: platform/host/plan.cpp
//   and vumo(1) say how.) What several owners' processes share (a library,
//   a file) is charged to each of them: one owner's use of it never takes it
//   from another's share.
// - Each owner keeps its things in its own order: its processes oldest first
//   (by start, then PID), each whole with its row's name; then the files they
//   hold and the modules they map, each once, in the same order; then its
//   semaphores and shared-memory objects in their sections' order.
// - The owners take turns by what each would then hold in all, the smaller
//   step first among equals, while the next step fits; the first that does
//   not ends the plan. So what one owner keeps never takes from what an owner
//   that lost something would hold with it, and every owner keeps whole what
//   fits within an equal share (the room divided by the number of owners),
//   whatever the others hold: no one's flood of anything can cut another's
//   row that fits within that share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What cannot be kept at all (a module whose file was not read): never
// charged, never kept.
inline constexpr std::uint64_t kCannotKeep = ~std::uint64_t{0};

struct CutInput {
    // What the owners' rows may take in all (the buffer less what every
    // snapshot holds and the room of the closing records).
    std::uint64_t room = 0;
    struct Process {
        std::uint32_t owner = 0;  // the user responsible for it
        std::uint64_t start = 0;  // when it started (clock ticks after boot)
        std::uint32_t pid = 0;
        std::uint64_t bytes = 0;  // its record with its ids and threads
        // Its module names (its program's first) and open files: ranges of
        // modulesOf and filesOf.
        std::uint32_t firstModule = 0, moduleCount = 0, firstFile = 0, fileCount = 0;
    };
    std::vector<Process> processes;
    std::vector<std::uint32_t> modulesOf, filesOf;  // indices into moduleBytes and fileBytes
    std::vector<std::uint64_t> moduleBytes, fileBytes;  // each record's bytes, or kCannotKeep
    struct Owned {
        std::uint32_t owner = 0;
        std::uint64_t bytes = 0;
    };
    std::vector<Owned> semaphores, sharedMemory;  // in their sections' order
};

struct CutResult {
    std::vector<bool> processes, modules, files, semaphores, sharedMemory;  // kept
    std::uint64_t charged = 0;  // what the kept steps were charged in all (at least what they take)
};

// The fair cut of everything in `in` (see above). Linear in what it is given
// but for sorting: n log n in the steps of all owners.
CutResult planCut(const CutInput& in);

// What goes into the snapshot when not everything fits: how many records of
// each section were left out (each cut section closes with a record that
// says so), and the bytes the writers then take from the buffer's start.
struct SnapshotPlan {
    std::size_t processesCut = 0, modulesCut = 0, semaphoresCut = 0, sharedMemoryCut = 0, filesCut = 0;
    std::uint64_t bytes = 0;
};

// The text of a cut section's closing record: "[N more WHAT not shown]".
std::string notShown(std::size_t n, const char* what);
