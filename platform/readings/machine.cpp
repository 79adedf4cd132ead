// What the whole machine consumed, read once a capture has read its
// processes: counters since boot from /proc (processors, memory, swap,
// pressure, disks, network interfaces of every namespace a process lives in)
// and from the unified control-group hierarchy for each group a process lives
// in. Every file is optional: what the kernel does not give is kept as
// absent, never as 0.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/readings/gather.h"

namespace {
// The lines of a text, each once.
template <class Each>
void lines(std::string_view text, Each each) {
    // Both steps are bounded by the text: "a\n\nb\n" gives "a", "" and "b", as the empty line in
    // the middle counts while the last line end opens no further line. The views handed to each
    // point into the text, so they hold only as long as the caller's string is left alone.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        each(text.substr(at, end - at));
        at = end + 1;
    }
}

// Whitespace-separated words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    // Only blanks and tabs part words, not a line end. A caller that passes a whole file, as for
    // loadavg, therefore gets the line end inside its last word.
    for (std::size_t at = 0; at < line.size();) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        // Blanks at the end of the line leave an empty stretch here, which is dropped, so no word
        // in the result is empty.
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// Reads digits up to the first other character, so "4096\n" gives 4096, and a word with no leading
// digit gives 0. It cannot tell a failed parse from a true 0; callers decide by the key beside the
// value whether it counts.
std::uint64_t number(std::string_view word) {
    std::uint64_t v = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// "0.52" as hundredths.
std::uint32_t hundredths(std::string_view word) {
    const std::size_t dot = word.find('.');
    // Without a dot, find gives npos and substr takes the whole word: "12" becomes 1200.
    std::uint64_t whole = number(word.substr(0, dot)), frac = 0;
    if (dot != std::string_view::npos) {
        const std::string_view f = word.substr(dot + 1, 2);
        // One digit after the dot stands for tenths: "1.5" is 100 + 5 * 10 = 150, while "0.52" is
        // 52. Further digits are dropped, not rounded, so "0.999" is 99.
        frac = number(f) * (f.size() == 1 ? 10 : 1);
    }
    // Capped rather than cast alone, so a huge figure stays at the top of 32 bits and does not
    // wrap to a small one.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(whole * 100 + frac, 0xFFFFFFFFu));
}

// Empties the string before each read, which lets the callers below use one string for file after
// file. False means that the file gave nothing to use.
bool readText(int dir, const char* name, std::string* text) {
    std::vector<char> io(16 * 1024);
    text->clear();
    return readWholeAt(dir, name, &io, text);
}

// "some avg10=0.00 avg60=0.00 avg300=0.00 total=0" and its "full" line.
PressureFacts pressure(std::string_view text) {
    PressureFacts p;
    lines(text, [&p](std::string_view line) {
        const std::vector<std::string_view> w = words(line);
        // The kind and its four figures make five words; a shorter line is skipped and its flag
        // stays false, so it is told apart from a pressure of 0.
        if (w.size() < 5) return;
        const bool some = w[0] == "some", full = w[0] == "full";
        if (!some && !full) return;
        std::uint32_t avg10 = 0;
        std::uint64_t total = 0;
        for (const std::string_view x : w) {
            // Figures are found by their prefix, not their place: avg10=1.25 is kept as 125, and
            // total as the kernel's count of microseconds.
            if (x.rfind("avg10=", 0) == 0) avg10 = hundredths(x.substr(6));
            if (x.rfind("total=", 0) == 0) total = number(x.substr(6));
        }
        (some ? p.some : p.full) = true;
        (some ? p.someAvg10 : p.fullAvg10) = avg10;
        (some ? p.someTotal : p.fullTotal) = total;
    });
    return p;
}

// The same bounds that checkMachine in readings.cpp sets for device names. A name let through here
// but refused there would make the whole image's readings fail their check.
bool shortName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxDeviceName && name.find('\0') == std::string_view::npos;
}

// The unified hierarchy's mount point, from the capture's own mount table.
UniqueFd cgroupRoot(int procFd) {
    std::string text;
    if (!readText(procFd, "self/mountinfo", &text)) return UniqueFd(-1);
    std::string point;
    lines(text, [&point](std::string_view line) {
        // The optional fields before " - " vary in number, so the line is split there: the file
        // system type is the first word after it, and the mount point the fifth word before it. In
        // "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" those are cgroup2 and
        // /sys/fs/cgroup.
        const std::size_t dash = line.find(" - ");
        if (!point.empty() || dash == std::string_view::npos) return;
        const std::vector<std::string_view> after = words(line.substr(dash + 3));
        const std::vector<std::string_view> before = words(line.substr(0, dash));
        // The kernel writes blanks and the like in a mount point as octal escapes. These are not
        // undone here, so such a line is passed over and a later cgroup2 mount may still be taken.
        if (after.empty() || after[0] != "cgroup2" || before.size() < 5 || before[4].find('\\') != std::string_view::npos) return;
        point.assign(before[4]);
    });
    if (point.empty()) return UniqueFd(-1);
    return UniqueFd(open(point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A group's folder below the root: never through a link, never onto another
// mount, never above the root, whatever the path holds.
UniqueFd groupFolder(int root, const std::string& path) {
    // Zeroed as a whole because openat2 refuses a mode other than 0 when no file is to be created.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    // The leading slash has to go, as RESOLVE_BENEATH refuses absolute paths: "/a/b" is opened as
    // "a/b", and the root group "/" as ".".
    const std::string relative = path.size() > 1 ? path.substr(1) : ".";
    // A kernel without openat2 fails the call like a missing folder does: the result is -1, and
    // the caller leaves the group out.
    return UniqueFd(static_cast<int>(syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
}

// The control group's counters (MachineUsage::Group's values, in order).
void readGroup(int dir, MachineUsage::Group* g) {
    std::string text;
    // Value and known bit are set together, so an absent figure differs from a counted 0. The
    // index is part of the stored format: readings.cpp writes the values by rising bit.
    auto set = [g](int i, std::uint64_t v) {
        g->values[i] = v;
        g->known = static_cast<std::uint16_t>(g->known | (1u << i));
    };
    if (readText(dir, "cpu.stat", &text))
        lines(text, [&](std::string_view line) {
            const std::vector<std::string_view> w = words(line);
            if (w.size() != 2) return;
            if (w[0] == "usage_usec") set(0, number(w[1]));
            if (w[0] == "user_usec") set(1, number(w[1]));
            if (w[0] == "system_usec") set(2, number(w[1]));
        });
    if (readText(dir, "memory.current", &text) && !text.empty()) set(3, number(text));
    if (readText(dir, "io.stat", &text)) {
        // io.stat has a line for each device, and the group's figure is their sum: rbytes=100 on
        // one and rbytes=50 on another give 150. A file that can be read but lists no device
        // counts as a known 0.
        std::uint64_t rbytes = 0, wbytes = 0;
        lines(text, [&](std::string_view line) {
            for (const std::string_view x : words(line)) {
                if (x.rfind("rbytes=", 0) == 0) rbytes += number(x.substr(7));
                if (x.rfind("wbytes=", 0) == 0) wbytes += number(x.substr(7));
            }
        });
        set(4, rbytes);
        set(5, wbytes);
    }
    const char* const files[3] = {"cpu.pressure", "memory.pressure", "io.pressure"};
    for (int i = 0; i < 3; ++i)
        if (readText(dir, files[i], &text)) {
            const PressureFacts p = pressure(text);
            // The totals of processor, memory and I/O pressure take places 6, 7 and 8, so the
            // order of the file names above is fixed by the format.
            if (p.some) set(6 + i, p.someTotal);
        }
}
}  // namespace

void readMachineUsage(int procFd, bool kernelProc, const std::vector<Readings::Process>& processes, MachineUsage* out) {
    *out = MachineUsage{};
    std::string text;
    // The stat file is the one that must be there: without it, or without its "cpu" line,
    // out->read stays false and nothing else is gathered.
    if (!readText(procFd, "stat", &text)) return;
    bool cpuSeen = false;
    lines(text, [&](std::string_view line) {
        const std::vector<std::string_view> w = words(line);
        if (w.size() < 2) return;
        if (w[0] == "cpu") {
            cpuSeen = true;
            // Bounded by the words too, as a line may have fewer columns than kCpuStates; those it
            // lacks stay 0.
            for (std::size_t i = 0; i < kCpuStates && i + 1 < w.size(); ++i) out->cpuTotal[i] = number(w[i + 1]);
        } else if (w[0].size() > 3 && w[0].rfind("cpu", 0) == 0) {
            const std::uint64_t n = number(w[0].substr(3));
            if (n > 65535) return;  // no machine has so many; a line that says so is none of the kernel's
            // The list is indexed by the processor's own number: "cpu3" alone makes four entries,
            // and the ones with no line of their own stay all 0.
            if (out->cpus.size() <= n) out->cpus.resize(n + 1, std::array<std::uint64_t, kCpuStates>{});
            for (std::size_t i = 0; i < kCpuStates && i + 1 < w.size(); ++i) out->cpus[n][i] = number(w[i + 1]);
        } else if (w[0] == "ctxt") {
            out->contextSwitches = number(w[1]);
        } else if (w[0] == "processes") {
            out->forks = number(w[1]);
        } else if (w[0] == "procs_running") {
            out->running = number(w[1]);
        } else if (w[0] == "procs_blocked") {
            out->blocked = number(w[1]);
        }
    });
    if (!cpuSeen) return;
    // From here on a file that cannot be read leaves its fields at their defaults, and the rest is
    // still gathered.
    out->read = true;
    // The moment, on the clock that counts the processes' starts (time since
    // boot, suspended time included): where the tree is not the kernel's, none.
    timespec now{};
    // The clock is that of the running machine, so it says nothing about a proc tree that came
    // from elsewhere; there the value stays as it was reset.
    if (kernelProc && clock_gettime(CLOCK_BOOTTIME, &now) == 0)
        out->uptimeNanos = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
    if (readText(procFd, "loadavg", &text)) {
        const std::vector<std::string_view> w = words(text);
        for (std::size_t i = 0; i < 3 && i < w.size(); ++i) out->load[i] = hundredths(w[i]);
    }
    if (readText(procFd, "meminfo", &text)) {
        // This order is that of out->memory, and thereby of the stored image. The colon is part of
        // each key, and the whole word must match, so "SwapCached:" is not taken for "Cached:".
        const char* const keys[9] = {"MemTotal:", "MemFree:", "MemAvailable:", "Buffers:", "Cached:",
                                     "SwapTotal:", "SwapFree:", "Shmem:", "Slab:"};
        lines(text, [&](std::string_view line) {
            const std::vector<std::string_view> w = words(line);
            if (w.size() < 2) return;
            // The kernel gives these in units of 1,024 bytes, and bytes are kept: 16 becomes
            // 16384.
            for (int i = 0; i < 9; ++i)
                if (w[0] == keys[i]) out->memory[i] = number(w[1]) * 1024;
        });
    }
    if (readText(procFd, "vmstat", &text))
        lines(text, [&](std::string_view line) {
            const std::vector<std::string_view> w = words(line);
            if (w.size() != 2) return;
            if (w[0] == "pswpin") out->swapIn = number(w[1]);
            if (w[0] == "pswpout") out->swapOut = number(w[1]);
            if (w[0] == "pgmajfault") out->majorFaults = number(w[1]);
        });
    const char* const pressures[3] = {"pressure/cpu", "pressure/memory", "pressure/io"};
    for (int i = 0; i < 3; ++i)
        if (readText(procFd, pressures[i], &text)) out->pressure[i] = pressure(text);
    // Whole disks alone (a partition's I/O is its disk's too), and only
    // those that did any.
    UniqueFd block(kernelProc ? open("/sys/block", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    if (readText(procFd, "diskstats", &text)) {
        // A map, so that names come out rising and once each, which is the order checkMachine
        // demands; of two lines with one name the first stays.
        std::map<std::string, MachineUsage::Disk> disks;
        lines(text, [&](std::string_view line) {
            const std::vector<std::string_view> w = words(line);
            // The name is looked up below /sys/block next, so one with a slash, which would lead
            // into a subfolder, is left out first.
            if (w.size() < 14 || !shortName(w[2]) || w[2].find('/') != std::string_view::npos) return;
            const std::string name(w[2]);
            struct stat st;
            // Whole disks have an entry in /sys/block and partitions do not. Only the entry's
            // presence is asked, without following its link. Where the folder was not opened, no
            // name is dropped by this test.
            if (block.fd >= 0 && fstatat(block.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            MachineUsage::Disk d;
            d.name = name;
            // After the device numbers and the name come reads, merged reads, sectors read and
            // read time, then the same four for writes, the I/O in flight and the time spent on
            // I/O; hence the places 3, 5, 7, 9 and 12.
            d.reads = number(w[3]);
            d.readSectors = number(w[5]);
            d.writes = number(w[7]);
            d.writeSectors = number(w[9]);
            d.ioMillis = number(w[12]);
            if (d.reads == 0 && d.writes == 0) return;
            disks.emplace(name, std::move(d));
        });
        for (auto& [name, d] : disks) out->disks.push_back(std::move(d));
    }
    // Each network namespace a process lives in, through a process in it.
    std::map<std::uint64_t, std::uint32_t> spaces;  // namespace, a PID in it
    for (const Readings::Process& p : processes)
        if (p.facts.known && p.facts.namespaces[kNetNamespace] != 0) spaces.emplace(p.facts.namespaces[kNetNamespace], p.pid);
    for (const auto& [netns, pid] : spaces) {
        char name[48];
        std::snprintf(name, sizeof name, "%u/net/dev", pid);
        // The process may have ended since it was read; its namespace then gives no interfaces.
        if (!readText(procFd, name, &text)) continue;
        std::map<std::string, MachineUsage::Interface> found;
        lines(text, [&](std::string_view line) {
            // Split at the colon, since a counter may follow it without a blank. The two heading
            // lines have no colon and fall out here.
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) return;
            const std::vector<std::string_view> head = words(line.substr(0, colon));
            const std::vector<std::string_view> w = words(line.substr(colon + 1));
            if (head.size() != 1 || !shortName(head[0]) || w.size() < 10) return;
            MachineUsage::Interface n;
            n.netns = netns;
            n.name.assign(head[0]);
            n.rxBytes = number(w[0]);
            n.rxPackets = number(w[1]);
            // Eight columns for receiving come first, so the sent bytes and packets are the ninth
            // and tenth.
            n.txBytes = number(w[8]);
            n.txPackets = number(w[9]);
            // The key is copied before the value is moved from, as a pair builds its first member
            // first.
            found.emplace(n.name, std::move(n));
        });
        for (auto& [n, i] : found) out->interfaces.push_back(std::move(i));
    }
    // Each control group a process lives in, in the unified hierarchy.
    if (!kernelProc) return;
    // A set, so that a group shared by many processes is read once and the groups come out by
    // rising path, as checkMachine demands.
    std::set<std::string> paths;
    for (const Readings::Process& p : processes) {
        // A list that was cut may end in the middle of a path, which would then name another
        // group.
        if (!p.facts.known || !p.facts.cgroupsRead || p.facts.cgroupsCut) continue;
        lines(p.facts.cgroups, [&paths](std::string_view line) {
            // "0::" marks the unified hierarchy's line: "0::/user.slice" gives "/user.slice", its
            // slash kept. Longer paths than kMaxExactText would be refused by checkMachine.
            if (line.rfind("0::/", 0) == 0 && line.size() - 3 <= kMaxExactText) paths.emplace(line.substr(3));
        });
    }
    if (paths.empty()) return;
    const UniqueFd root = cgroupRoot(procFd);
    if (root.fd < 0) return;
    for (const std::string& path : paths) {
        const UniqueFd dir = groupFolder(root.fd, path);
        if (dir.fd < 0) continue;
        MachineUsage::Group g;
        g.path = path;
        readGroup(dir.fd, &g);
        // A group whose folder opened but gave no figure is left out.
        if (g.known != 0) out->groups.push_back(std::move(g));
    }
}
