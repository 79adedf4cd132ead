// The interval between two snapshots: a rule over plain counters.
#include "reports/usage.h"

#include <algorithm>
#include <cstdio>

#include "platform/safetext.h"

namespace {
// Turns two snapshots' running counters into what was consumed between them, and prints it.
// intervalUse first settles whether the pair can be compared and records the answer in the state;
// only for kOk does it fill the figures, from differences of counters and a merge of the two
// process lists. printIntervalUse reads that state before any figure, and takes the snapshot times
// from the two sides themselves. A counter that went back counts as 0 rather than wrapping to a
// huge unsigned number.
std::uint64_t grew(std::uint64_t now, std::uint64_t old) { return now > old ? now - old : 0; }

// A whole of 0, as when no processor counter moved, gives 0 instead of a division by zero.
double percent(std::uint64_t part, std::uint64_t whole) { return whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole); }

// Bytes as people read them: KiB, MiB, GiB with one decimal.
std::string bytes(std::uint64_t n) {
    char text[32];
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    // The loop stops at the last unit, so larger values stay in TiB. 1536 is divided once and
    // prints as "1.5 KiB"; 1023 is never divided and prints as the exact "1023 B".
    int u = 0;
    while (v >= 1024 && u < 4) v /= 1024, ++u;
    if (u == 0) std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(n));
    else std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
    return text;
}
}  // namespace

IntervalUse intervalUse(const UsageSide& old, const UsageSide& now, std::size_t top) {
    IntervalUse use;
    // The order of these checks decides which reason is reported when several hold. Each early
    // return leaves all figures at zero and both lists empty.
    if (!old.kept) return use.state = IntervalUse::kOldKeepsNone, use;
    if (!now.kept) return use.state = IntervalUse::kNewKeepsNone, use;
    // An unknown boot id is treated like a differing one: uptimes and counters compare only within
    // one boot.
    if (old.boot.empty() || old.boot != now.boot) return use.state = IntervalUse::kTwoBoots, use;
    // Past this check the interval is above zero, which the division for cpuPercent relies on.
    if (old.uptimeNanos == 0 || now.uptimeNanos <= old.uptimeNanos) return use.state = IntervalUse::kNoTime, use;
    use.seconds = static_cast<double>(now.uptimeNanos - old.uptimeNanos) / 1e9;
    std::uint64_t d[8], total = 0;
    for (int i = 0; i < 8; ++i) total += d[i] = grew(now.cpu[i], old.cpu[i]);
    // Idle and iowait are the time not busy. With differences 30 0 10 50 5 1 2 2 the total is 100:
    // busy 45, user 30, system 13, iowait 5, steal 2.
    use.busy = percent(total - std::min(total, d[3] + d[4]), total);
    use.user = percent(d[0] + d[1], total);
    use.system = percent(d[2] + d[5] + d[6], total);
    use.iowait = percent(d[4], total);
    use.steal = percent(d[7], total);
    // Memory is a level, not a counter, so it is taken from the new snapshot alone; the min keeps
    // it from going below zero.
    use.memUsed = now.memTotal - std::min(now.memTotal, now.memAvailable);
    use.memAvailable = now.memAvailable;
    use.swapIn = grew(now.swapIn, old.swapIn);
    use.swapOut = grew(now.swapOut, old.swapOut);
    use.diskRead = grew(now.diskRead, old.diskRead);
    use.diskWritten = grew(now.diskWritten, old.diskWritten);
    use.netReceived = grew(now.netReceived, old.netReceived);
    use.netSent = grew(now.netSent, old.netSent);
    // One sort by PID, one merge.
    std::vector<const ProcessCounters*> a, b;
    // Pointers are sorted, so the callers' lists keep their order and no record is copied.
    for (const ProcessCounters& p : old.processes) a.push_back(&p);
    for (const ProcessCounters& p : now.processes) b.push_back(&p);
    // The merge below must use the same order as the sorts: neither record before the other means
    // equal PID and start.
    const auto byPid = [](const ProcessCounters* x, const ProcessCounters* y) {
        return x->pid != y->pid ? x->pid < y->pid : x->start < y->start;
    };
    std::sort(a.begin(), a.end(), byPid);
    std::sort(b.begin(), b.end(), byPid);
    std::vector<ProcessUse> all;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        const ProcessCounters& o = *a[i];
        const ProcessCounters& n = *b[j];
        // Only in the old snapshot: the process ended, or its PID now has another start.
        if (byPid(&o, &n)) { ++i; continue; }
        if (byPid(&n, &o)) { ++j; continue; }
        ++i, ++j;
        // Identities decide only where both are known. Both indexes have already moved on, so the
        // pair is skipped whole.
        if (o.identity != 0 && n.identity != 0 && o.identity != n.identity) continue;
        ProcessUse u;
        u.pid = n.pid;
        u.program = n.program;
        const std::uint64_t ticks = grew(n.ticks, o.ticks);
        // The max guards against a tick rate of 0. 500 ticks at 100 a second are 5 s, which over a
        // 10 s interval is 50%; threads on several processors can take it past 100.
        u.cpuSeconds = static_cast<double>(ticks) / std::max<std::uint32_t>(now.ticksPerSecond, 1);
        u.cpuPercent = 100.0 * u.cpuSeconds / use.seconds;
        // Without counters on both sides there is no difference to take; the byte fields stay 0
        // and ioKnown tells that from a real zero.
        u.ioKnown = o.ioKnown && n.ioKnown;
        if (u.ioKnown) {
            u.readBytes = grew(n.readBytes, o.readBytes);
            u.writeBytes = grew(n.writeBytes, o.writeBytes);
        }
        if (ticks == 0 && u.readBytes == 0 && u.writeBytes == 0) continue;  // did nothing in the interval
        all.push_back(std::move(u));
    }
    // Copied, because byIo is later picked from the full list: a process cut from byCpu may still
    // lead by I/O.
    use.byCpu = all;
    std::sort(use.byCpu.begin(), use.byCpu.end(), [](const ProcessUse& x, const ProcessUse& y) {
        // The PID breaks ties, so equal use prints in a stable order.
        return x.cpuSeconds != y.cpuSeconds ? x.cpuSeconds > y.cpuSeconds : x.pid < y.pid;
    });
    use.byCpu.erase(std::remove_if(use.byCpu.begin(), use.byCpu.end(), [](const ProcessUse& u) { return u.cpuSeconds == 0; }),
                    use.byCpu.end());
    if (use.byCpu.size() > top) use.byCpu.resize(top);
    for (const ProcessUse& u : all)
        if (u.readBytes + u.writeBytes > 0) use.byIo.push_back(u);
    std::sort(use.byIo.begin(), use.byIo.end(), [](const ProcessUse& x, const ProcessUse& y) {
        const std::uint64_t a = x.readBytes + x.writeBytes, b = y.readBytes + y.writeBytes;
        return a != b ? a > b : x.pid < y.pid;
    });
    if (use.byIo.size() > top) use.byIo.resize(top);
    return use;
}

void printIntervalUse(const IntervalUse& use, const UsageSide& old, const UsageSide& now, int noTitles) {
    if (!noTitles) std::printf("\n                  -== Usage ==-\n\n");
    // Every state but kOk prints its reason under the title and stops.
    switch (use.state) {
        case IntervalUse::kOldKeepsNone: std::printf("  [usage not compared: OLD keeps none]\n"); return;
        case IntervalUse::kNewKeepsNone: std::printf("  [usage not compared: NEW keeps none]\n"); return;
        case IntervalUse::kTwoBoots: std::printf("  [no interval: OLD and NEW are of two boots]\n"); return;
        case IntervalUse::kNoTime: std::printf("  [no interval: NEW was not taken after OLD]\n"); return;
        case IntervalUse::kOk: break;
    }
    std::printf(" Interval: %.1f s, from %s to %s\n", use.seconds, old.taken.empty() ? "?" : safeString(old.taken).c_str(),
                now.taken.empty() ? "?" : safeString(now.taken).c_str());
    std::printf(" Processors: %.1f%% busy (user %.1f%%, system %.1f%%, iowait %.1f%%, steal %.1f%%)\n", use.busy, use.user,
                use.system, use.iowait, use.steal);
    std::printf(" Memory: %s used, %s available; swapped in %llu pages, out %llu pages\n", bytes(use.memUsed).c_str(),
                bytes(use.memAvailable).c_str(), static_cast<unsigned long long>(use.swapIn),
                static_cast<unsigned long long>(use.swapOut));
    std::printf(" Disks: %s read, %s written; network: %s received, %s sent\n", bytes(use.diskRead).c_str(),
                bytes(use.diskWritten).c_str(), bytes(use.netReceived).c_str(), bytes(use.netSent).c_str());
    // PIDs as every listing prints them (hexadecimal), and in decimal beside
    // them, as the other tools of a machine name them.
    auto rows = [](const char* title, const std::vector<ProcessUse>& list) {
        // An empty list prints neither its title nor its column heads.
        if (list.empty()) return;
        std::printf("\n %s\n  PID     Decimal   CPU s    CPU%%  Read        Written     Program\n", title);
        // "-" marks I/O that is not known, while a known zero prints as "0 B".
        for (const ProcessUse& u : list)
            std::printf("  %04x %10u %7.2f %6.2f  %-10s  %-10s  %s\n", u.pid, u.pid, u.cpuSeconds, u.cpuPercent,
                        u.ioKnown ? bytes(u.readBytes).c_str() : "-", u.ioKnown ? bytes(u.writeBytes).c_str() : "-",
                        safeString(u.program).c_str());
    };
    rows("By processor time:", use.byCpu);
    rows("By disk I/O:", use.byIo);
}
