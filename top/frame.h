// What vumo-top shows of one snapshot: the machine over the interval that
// ends at it (where the snapshot before it is of the same boot) and one row
// per process, as plain figures and texts (texts as the machine gave them:
// cleaned where printed). A frame comes from an image and the image before
// it, or from a database's rows of the same.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TopProcess {
    std::uint32_t pid = 0, ppid = 0;
    std::string user, program, args, unit;
    char state = 0;        // 0: not known
    std::string started;   // UTC, as 2026-12-17T01:33:50Z; empty: not known
    bool rssKnown = false;
    std::uint64_t rssKiB = 0;
    bool cpuKnown = false;  // it was there at the snapshot before, of one boot
    double cpuPercent = 0;  // of one processor over the interval
    bool ioKnown = false;
    double readRate = 0, writeRate = 0;  // bytes a second over the interval
    bool active() const { return cpuKnown && (cpuPercent > 0 || readRate > 0 || writeRate > 0); }
};

// A control group a process lives in, as the kernel counts it.
struct TopGroup {
    std::string name;  // its unit or container, else its path
    bool cpuKnown = false;
    double cpuPercent = 0;  // of one processor, over the interval
    bool memoryKnown = false;
    std::uint64_t memory = 0;  // bytes in use
    bool ioKnown = false;
    double readRate = 0, writeRate = 0;
};

struct TopFrame {
    std::string host, boot, taken;
    bool interval = false;  // a snapshot before it, of the same boot, with the figures of both
    double seconds = 0;
    bool machineKnown = false;  // the snapshot keeps the machine's figures
    double busy = 0, user = 0, system = 0, iowait = 0;  // percent, over the interval
    std::uint64_t memTotal = 0, memAvailable = 0, swapTotal = 0, swapFree = 0;
    double load[3] = {};
    bool pressureKnown = false;
    double cpuPressure = 0, memoryPressure = 0, ioPressure = 0;  // percent of the interval stalled
    double diskRead = 0, diskWrite = 0, netReceived = 0, netSent = 0;  // bytes a second
    std::vector<TopProcess> processes;
    std::vector<TopGroup> groups;  // empty: the snapshot keeps no control group's figures
    std::vector<std::string> listeners;  // "tcp 0.0.0.0:8080 500 /usr/sbin/app", one a listening socket
    // A process's detail: its exact arguments, open files, mapped modules,
    // sockets, namespaces and control groups, a line each (empty where not kept).
    std::function<std::vector<std::string>(std::uint32_t pid)> detail;
};
