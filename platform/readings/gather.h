// Gathering the readings (readings.h) during the host scan: what the scan
// calls, where, and for an image only.
#pragma once

#include <cstdint>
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

// Once the snapshot is written as the plan says: the readings in its own
// orders, leaving out what it left out; the boot's time and the owners' names
// as this machine gives them.
void finishReadings(const HostScan& scan, const SnapshotPlan& plan, Readings* out);

// What the machine consumed (MachineUsage), read from the proc root procFd
// and, where it is the kernel's own /proc, the unified control-group
// hierarchy, for the processes whose readings are given (their network
// namespaces and control groups).
void readMachineUsage(int procFd, bool kernelProc, const std::vector<Readings::Process>& processes, MachineUsage* out);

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
