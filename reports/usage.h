// What each process and the machine consumed between two snapshots
// (vumo-diff --usage): a pure rule over the counters two snapshots keep,
// and its printed form. Nothing here knows where the counters came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A process's counters in one snapshot.
struct ProcessCounters {
    std::uint32_t pid = 0;
    std::uint64_t identity = 0;  // the kernel's, or 0
    std::uint64_t start = 0;     // clock ticks after boot
    std::string program;         // as the row names it
    std::uint64_t ticks = 0;     // user and system, every thread's
    bool ioKnown = false;
    std::uint64_t readBytes = 0, writeBytes = 0;  // from and to storage
};

// One snapshot's side of an interval.
struct UsageSide {
    bool kept = false;        // the snapshot keeps what was consumed
    std::string boot;         // its boot's id ("" unknown)
    std::string taken;        // when, as the facts say it
    std::uint64_t uptimeNanos = 0;  // on the boot's own clock; 0 unknown
    std::uint32_t ticksPerSecond = 100;
    std::uint64_t cpu[8] = {};      // user nice system idle iowait irq softirq steal, every processor
    std::uint64_t memTotal = 0, memAvailable = 0, swapIn = 0, swapOut = 0;
    std::uint64_t diskRead = 0, diskWritten = 0, netReceived = 0, netSent = 0;  // bytes
    std::vector<ProcessCounters> processes;
};

struct ProcessUse {
    std::uint32_t pid = 0;
    std::string program;
    double cpuSeconds = 0, cpuPercent = 0;
    bool ioKnown = false;
    std::uint64_t readBytes = 0, writeBytes = 0;
};

struct IntervalUse {
    enum State { kOk, kOldKeepsNone, kNewKeepsNone, kTwoBoots, kNoTime } state = kOk;
    double seconds = 0;
    double busy = 0, user = 0, system = 0, iowait = 0, steal = 0;  // percent of every processor's time
    std::uint64_t memUsed = 0, memAvailable = 0, swapIn = 0, swapOut = 0;
    std::uint64_t diskRead = 0, diskWritten = 0, netReceived = 0, netSent = 0;
    // The processes in both that consumed anything, the busiest first
    // (processor time, then PID), and the same by disk I/O; at most `top` each.
    std::vector<ProcessUse> byCpu, byIo;
};

// The interval from old to now: a process is one in both by PID and start
// (and the kernel's identity where both snapshots give one); counters that
// went back (a process that is not the same one after all) count nothing.
IntervalUse intervalUse(const UsageSide& old, const UsageSide& now, std::size_t top);

// Its printed form, under its title block (none with noTitles).
void printIntervalUse(const IntervalUse& use, const UsageSide& old, const UsageSide& now, int noTitles);
