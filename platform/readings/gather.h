// Gathering the readings (readings.h) during the host scan: what the scan
// calls, where, and for an image only.
#pragma once

#include <cstdint>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/host/host.h"
#include "platform/procfs.h"

// A worker, for one process that it reads (the folder pidDir, whose stat line
// s it has read): its owners, start, identity (only where the tree is the
// kernel's own /proc), memory and command line.
void stageProcessFacts(int pidDir, long long pid, bool kernelProc, const ProcStat& s, ProcessFacts* out);

// The merge, for the process just added to scan->processList: its facts and
// its descriptors with their files (what it maps, the merge keeps for all).
void noteReadings(HostScan* scan, const StagedProcess& p);

// The sockets that the processes read hold, read from the kernel's tables by
// a thread of their own while the rest of the machine is scanned and written
// (they depend on nothing else): started once the processes are read, with
// copies of what it needs, and joined (however the scan ends) before the
// readings are finished.
struct SocketRead {
    std::thread thread;
    std::vector<SocketFacts> found;  // by inode rising
    std::uint32_t exhausted = 0;     // what the reading ran out of: the snapshot's failure
    SocketRead() = default;
    SocketRead(const SocketRead&) = delete;
    SocketRead& operator=(const SocketRead&) = delete;
    ~SocketRead() { join(); }
    void join() {
        if (thread.joinable()) thread.join();
    }
};
void startSocketRead(const HostScan& scan, SocketRead* out);

// Once the snapshot is written as the plan says: the readings in its own
// orders, leaving out what it left out; the boot's time and the owners' names
// as this machine gives them; the sockets that the processes kept hold, of
// those read (joined first).
void finishReadings(const HostScan& scan, const SnapshotPlan& plan, SocketRead* sockets, Readings* out);

// A network namespace (its inode) and a process in it, through whose /proc
// folder it is entered or read.
struct NetSpace {
    std::uint64_t netns;
    long long pid;
};
using WantedSockets = std::unordered_set<std::uint64_t>;  // socket inodes that processes hold
// The facts of the sockets wanted, from the tables of the namespaces given
// (each once), by inode rising; a socket in no table read is kept by its
// inode alone (kFamilyUnknown).
std::vector<SocketFacts> readSockets(int procFd, const std::vector<NetSpace>& spaces, const WantedSockets& wanted);
// The same from the /proc/PID/net tables of one namespace alone, as read
// where it may not be entered: no unix peers, an abstract name's NULs as '@',
// and a unix name only up to a line end in it (the table is a line a socket).
std::vector<SocketFacts> readProcSockets(int procFd, const NetSpace& space, const WantedSockets& wanted);
