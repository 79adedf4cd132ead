#include "platform/readings/gather.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "platform/safetext.h"

namespace {
// The kernel's identity of the process whose folder pidDir is: its pidfd's
// inode, where pidfds live on a file system of their own (pidfs, Linux 6.9
// and later), which never gives one inode to two processes in a boot. The
// pidfd is opened after the folder: a read through the folder that succeeds
// after it (the status read that follows) proves that the PID still named
// the folder's process when the pidfd was opened, so both are one process.
std::uint64_t processIdentity(long long pid) {
    constexpr long kPidfsMagic = 0x50494446;
    static const bool pidfs = [] {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        struct statfs fs{};
        const bool ok = fd >= 0 && fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kPidfsMagic;
        if (fd >= 0) close(fd);
        return ok;
    }();
    if (!pidfs) return 0;
    UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (fd.fd < 0) {
        noteFailure(errno);
        return 0;
    }
    struct stat st;
    return fstat(fd.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// The value of a "Key:\t..." line of /proc/PID/status, or null.
const char* statusField(std::string_view status, std::string_view key) {
    for (std::size_t at = 0; at < status.size();) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        if (status.compare(at, key.size(), key) == 0) return status.data() + at + key.size();
        at = end + 1;
    }
    return nullptr;
}
}  // namespace

void stageProcessFacts(int pidDir, long long pid, bool kernelProc, const ProcStat& s, ProcessFacts* out) {
    *out = ProcessFacts{};
    // Only the kernel's own /proc names processes that the kernel can be asked about.
    if (kernelProc) out->identity = processIdentity(pid);
    // The owners (real and effective uid) and the resident memory as ps
    // shows it (VmRSS, which the kernel sums exactly; stat's resident pages
    // are an estimate), from the status file. A kernel thread has no VmRSS.
    char status[4096];
    const ssize_t n = readFileAt(pidDir, "status", status, sizeof status - 1);
    if (n <= 0) return;  // gone: nothing of it is known
    status[n] = '\0';
    const std::string_view text(status, static_cast<std::size_t>(n));
    const char* uids = statusField(text, "Uid:");
    unsigned long long ruid = 0, euid = 0;
    if (uids == nullptr || std::sscanf(uids, "%llu %llu", &ruid, &euid) != 2) return;
    out->ruid = static_cast<std::uint32_t>(ruid);
    out->uid = static_cast<std::uint32_t>(euid);
    if (const char* rss = statusField(text, "VmRSS:")) out->rss = std::strtoull(rss, nullptr, 10) * 1024;
    out->startTicks = s.startTime;
    out->vsize = s.vsize;
    // What it consumed: the stat line's counters, the context switches from
    // the status file, and its I/O, which /proc/PID/io gives only to who may
    // trace the process (root with CAP_SYS_PTRACE, as the timer's unit has):
    // where it cannot be read, none is kept, never 0.
    ProcessUsage& u = out->usage;
    u.read = true;
    u.state = (s.state >= 'A' && s.state <= 'Z') || (s.state >= 'a' && s.state <= 'z') ? s.state : '?';
    if (u.state == '?') u.read = false;
    u.nice = static_cast<std::int8_t>(std::clamp<long long>(s.nice, -128, 127));
    u.processor = s.processor >= 0 ? static_cast<std::uint32_t>(s.processor) : 0;
    u.userTicks = s.utime;
    u.systemTicks = s.stime;
    u.childUserTicks = s.cutime;
    u.childSystemTicks = s.cstime;
    u.minorFaults = s.minflt;
    u.majorFaults = s.majflt;
    const char* voluntary = statusField(text, "voluntary_ctxt_switches:");
    const char* involuntary = statusField(text, "nonvoluntary_ctxt_switches:");
    if (voluntary != nullptr && involuntary != nullptr) {
        u.switchesRead = true;
        u.voluntarySwitches = std::strtoull(voluntary, nullptr, 10);
        u.involuntarySwitches = std::strtoull(involuntary, nullptr, 10);
    }
    char io[1024];
    const ssize_t ioLen = readFileAt(pidDir, "io", io, sizeof io - 1);
    if (ioLen > 0) {
        io[ioLen] = '\0';
        const std::string_view ioText(io, static_cast<std::size_t>(ioLen));
        const char* const keys[7] = {"rchar:", "wchar:", "syscr:", "syscw:", "read_bytes:", "write_bytes:",
                                     "cancelled_write_bytes:"};
        std::uint64_t* const values[7] = {&u.readChars, &u.writeChars, &u.readCalls, &u.writeCalls,
                                          &u.readBytes, &u.writeBytes, &u.cancelledWriteBytes};
        u.ioRead = true;
        for (int k = 0; k < 7; ++k) {
            const char* v = statusField(ioText, keys[k]);
            if (v == nullptr) u.ioRead = false;
            else *values[k] = std::strtoull(v, nullptr, 10);
        }
        if (!u.ioRead)
            for (std::uint64_t* v : values) *v = 0;
    }
    // The command line exactly as the kernel gives it, each argument ended by
    // a NUL, kept to kMaxArgs bytes; one byte more says that it was longer.
    char raw[kMaxArgs + 1];
    const ssize_t len = readFileAt(pidDir, "cmdline", raw, sizeof raw);
    const std::size_t got = len > 0 ? static_cast<std::size_t>(len) : 0;
    out->argsCut = got > kMaxArgs;
    out->args.assign(raw, std::min(got, kMaxArgs));
    // Where it lives: its namespaces (their inodes; the links may be read
    // only by who may trace it) and its control groups, exactly.
    char ns[16];
    for (std::size_t i = 0; i < 7; ++i) {
        std::snprintf(ns, sizeof ns, "ns/%s", kNamespaceNames[i]);
        struct stat st;
        out->namespaces[i] = kernelProc && fstatat(pidDir, ns, &st, 0) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
    }
    char cgroups[kMaxExactText + 1];
    const ssize_t c = readFileAt(pidDir, "cgroup", cgroups, sizeof cgroups);
    // (The kernel writes no NUL there; a text that held one would be none
    // of its, and no reader takes it: left unread.)
    if (c >= 0 && std::memchr(cgroups, '\0', std::min(static_cast<std::size_t>(c), kMaxExactText)) == nullptr) {
        out->cgroupsRead = true;
        out->cgroupsCut = static_cast<std::size_t>(c) > kMaxExactText;
        out->cgroups.assign(cgroups, std::min(static_cast<std::size_t>(c), kMaxExactText));
    }
    out->known = true;
}

void noteReadings(HostScan* scan, const StagedProcess& p) {
    ScanReadings& r = *scan->readings;
    r.processes.push_back(p.facts);
    std::vector<std::pair<std::uint32_t, std::size_t>> held;
    held.reserve(p.descriptors.size());
    for (const auto& [fd, key] : p.descriptors) {
        const auto found = scan->fileByKey.find(key);
        if (found != scan->fileByKey.end()) held.emplace_back(fd, found->second);
    }
    r.descriptors.push_back(std::move(held));
    // Sockets by descriptor, once a number (a thread's own table may reuse one).
    std::vector<std::pair<std::uint32_t, std::uint64_t>> sockets = p.sockets;
    std::sort(sockets.begin(), sockets.end());
    sockets.erase(std::unique(sockets.begin(), sockets.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  sockets.end());
    r.sockets.push_back(std::move(sockets));
}

namespace {
// The boot's time, from /proc/stat's btime line; 0 if it cannot be read.
std::uint64_t bootTime(int procFd) {
    std::vector<char> io(64 * 1024);
    std::string text;
    if (!readWholeAt(procFd, "stat", &io, &text)) return 0;
    const std::size_t at = text.find("\nbtime ");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 7, nullptr, 10);
}

// The owners' names as this machine's /etc/passwd gives them (the first
// line for a uid), exactly. Read as a file, not through the name service: a
// directory server that does not answer must not hold a capture up, and a
// confined capture opens no socket. A uid that the file lacks has no name.
std::map<std::uint32_t, std::string> userNames(const std::set<std::uint32_t>& uids) {
    std::map<std::uint32_t, std::string> names;
    if (uids.empty()) return names;
    struct stat st;
    UniqueFd fd(openRegularAt(AT_FDCWD, "/etc/passwd", &st));
    if (fd.fd < 0) return names;
    constexpr std::size_t kMaxPasswd = 64 << 20;
    std::string text;
    char buf[65536];
    for (ssize_t n; text.size() < kMaxPasswd && (n = read(fd.fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        // name:password:uid:...
        const std::size_t c1 = line.find(':'), c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1),
                          c3 = c2 == std::string_view::npos ? c2 : line.find(':', c2 + 1);
        if (c3 == std::string_view::npos || c1 == 0 || c1 > kMaxUserName || c3 == c2 + 1 || c3 - c2 > 11 ||
            line.substr(0, c1).find('\0') != std::string_view::npos)  // no name: no reader takes a NUL in one
            continue;
        std::uint64_t uid = 0;
        bool digits = true;
        for (std::size_t i = c2 + 1; i < c3; ++i) {
            digits = digits && line[i] >= '0' && line[i] <= '9';
            uid = uid * 10 + static_cast<unsigned>(line[i] - '0');
        }
        if (!digits || uid > 0xFFFFFFFFull || !uids.count(static_cast<std::uint32_t>(uid))) continue;
        names.emplace(static_cast<std::uint32_t>(uid), std::string(line.substr(0, c1)));  // the first line wins
    }
    return names;
}
}  // namespace

void finishReadings(const HostScan& scan, const SnapshotPlan& plan, Readings* out) {
    *out = Readings{};
    const ScanReadings& r = *scan.readings;
    out->bootTime = bootTime(scan.procFd);
    const long ticks = sysconf(_SC_CLK_TCK);
    out->ticksPerSecond = ticks > 0 ? static_cast<std::uint32_t>(ticks) : 100;
    std::set<std::uint32_t> owners;
    // Each file's place in the file chain, for the files kept.
    std::vector<std::uint32_t> place(scan.files.size(), ~0u);
    std::uint32_t files = 0;
    for (std::size_t i = 0; i < scan.files.size(); ++i)
        if (scan.files[i].kept) place[i] = files++;
    // One entry for each record, in the order it was written: the processes
    // kept, in /proc order, then the closing record.
    for (std::size_t i = 0; i < scan.processList.size() && i < r.processes.size(); ++i) {
        const ProcessEntry& e = scan.processList[i];
        if (!e.kept) continue;
        Readings::Process& p = out->processes.emplace_back();
        p.pid = static_cast<std::uint32_t>(e.pid);
        p.facts = r.processes[i];
        if (!p.facts.known) continue;
        owners.insert(p.facts.uid);
        owners.insert(p.facts.ruid);
        for (std::uint32_t k = 0; k < e.mappedCount; ++k) {
            const ModuleEntry& m = scan.modules[scan.mappedBy[e.firstMapped + k]];
            if (m.handle != 0) p.maps.push_back(m.handle);
        }
        std::sort(p.maps.begin(), p.maps.end());
        // Files the snapshot left out are in no record to name.
        for (const auto& [fd, file] : r.descriptors[i])
            if (place[file] != ~0u) p.descriptors.emplace_back(fd, place[file]);
    }
    if (plan.processesCut > 0) out->processes.emplace_back();
    // The sockets that the processes kept hold, from their namespaces' tables.
    WantedSockets wanted;
    std::vector<NetSpace> spaces;
    {
        std::set<std::uint64_t> seen;
        std::size_t k = 0;
        for (std::size_t i = 0; i < scan.processList.size() && i < r.processes.size(); ++i) {
            if (!scan.processList[i].kept) continue;
            const Readings::Process& p = out->processes[k++];
            if (!p.facts.known || r.sockets[i].empty()) continue;
            for (const auto& [fd, inode] : r.sockets[i]) wanted.insert(inode);
            const std::uint64_t netns = p.facts.namespaces[kNetNamespace];
            if (netns != 0 && seen.insert(netns).second) spaces.push_back({netns, scan.processList[i].pid});
        }
    }
    out->sockets = readSockets(scan.procFd, spaces, wanted);
    {
        std::size_t k = 0;
        for (std::size_t i = 0; i < scan.processList.size() && i < r.processes.size(); ++i) {
            if (!scan.processList[i].kept) continue;
            Readings::Process& p = out->processes[k++];
            if (!p.facts.known) continue;
            for (const auto& [fd, inode] : r.sockets[i]) {
                const auto at = std::lower_bound(out->sockets.begin(), out->sockets.end(), inode,
                                                 [](const SocketFacts& s, std::uint64_t n) { return s.inode < n; });
                p.sockets.emplace_back(fd, static_cast<std::uint32_t>(at - out->sockets.begin()));
            }
        }
    }
    // Modules in the order written: those kept, then the closing records.
    for (const ModuleEntry& m : scan.modules)
        if (m.handle != 0) out->modules.push_back(exactText(m.isFile ? m.openPath : m.raw, m.name));
    if (plan.modulesCut > 0) out->modules.emplace_back();
    if (plan.processesCut > 0) out->modules.emplace_back();
    for (const FileEntry& f : scan.files)
        if (f.kept) out->files.push_back({f.size, exactText(f.raw, f.path)});
    if (plan.filesCut > 0) out->files.emplace_back();
    auto ipc = [&owners](const std::vector<IpcObject>& objects, bool cut, std::vector<Readings::Ipc>* list) {
        for (const IpcObject& o : objects) {
            if (!o.kept) continue;
            list->push_back({o.facts, exactText(o.raw, o.name)});
            if (o.facts.known) owners.insert(o.facts.uid);
        }
        if (cut) list->emplace_back();
    };
    ipc(scan.semaphores, plan.semaphoresCut > 0, &out->semaphores);
    ipc(scan.sharedMemory, plan.sharedMemoryCut > 0, &out->sharedMemory);
    for (auto& [uid, name] : userNames(owners)) out->users.push_back({uid, std::move(name)});
    readMachineUsage(scan.procFd, scan.kernelProc, out->processes, &out->machine);
}
