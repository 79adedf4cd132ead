#include "platform/readings/gather.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "platform/safetext.h"

void stageProcessFacts(int pidDir, const ProcStat& s, ProcessFacts* out) {
    *out = ProcessFacts{};
    struct stat st;
    // The folder's owner is the process's effective user, as ps calls it.
    if (fstat(pidDir, &st) != 0) return;
    out->uid = st.st_uid;
    out->startTicks = s.startTime;
    out->vsize = s.vsize;
    static const long page = sysconf(_SC_PAGESIZE);
    out->rss = s.rssPages * static_cast<unsigned long long>(page > 0 ? page : 4096);
    // The arguments, NUL apart: a blank between each. Kept to kMaxArgs bytes
    // once cleaned (a longer one is cut at a character's end).
    char raw[kMaxArgs + 1];
    const ssize_t n = readFileAt(pidDir, "cmdline", raw, sizeof raw);
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
    while (len > 0 && raw[len - 1] == '\0') --len;
    for (std::size_t i = 0; i < len; ++i)
        if (raw[i] == '\0') raw[i] = ' ';
    char safe[kMaxArgs + 1];
    out->args.assign(safe, safeText(safe, sizeof safe, raw, len));
    out->known = true;
}

void noteReadings(HostScan* scan, const StagedProcess& p, std::vector<std::uint32_t>* mapped) {
    ScanReadings& r = *scan->readings;
    r.processes.push_back(p.facts);
    std::sort(mapped->begin(), mapped->end());
    mapped->erase(std::unique(mapped->begin(), mapped->end()), mapped->end());
    r.modules.push_back(std::move(*mapped));
    std::vector<std::pair<std::uint32_t, std::size_t>> held;
    held.reserve(p.descriptors.size());
    for (const auto& [fd, key] : p.descriptors) {
        const auto found = scan->fileByKey.find(key);
        if (found != scan->fileByKey.end()) held.emplace_back(fd, found->second);
    }
    r.descriptors.push_back(std::move(held));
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
// line for a uid), cleaned. Read as a file, not through the name service: a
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
        if (c3 == std::string_view::npos || c1 == 0 || c3 == c2 + 1 || c3 - c2 > 11) continue;
        std::uint64_t uid = 0;
        bool digits = true;
        for (std::size_t i = c2 + 1; i < c3; ++i) {
            digits = digits && line[i] >= '0' && line[i] <= '9';
            uid = uid * 10 + static_cast<unsigned>(line[i] - '0');
        }
        if (!digits || uid > 0xFFFFFFFFull || !uids.count(static_cast<std::uint32_t>(uid))) continue;
        std::string name = safeString(line.substr(0, std::min(c1, kMaxUserName)));
        if (name.size() <= kMaxUserName) names.emplace(static_cast<std::uint32_t>(uid), std::move(name));  // the first line wins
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
    for (std::size_t i = 0; i < scan.processList.size() && i < r.processes.size(); ++i) {
        const ProcessEntry& e = scan.processList[i];
        if (!e.kept) continue;
        const auto pid = static_cast<std::uint32_t>(e.pid);
        out->processes.push_back({pid, r.processes[i]});
        if (r.processes[i].known) owners.insert(r.processes[i].uid);
        for (const std::uint32_t m : r.modules[i])
            if (scan.modules[m].handle != 0) out->maps.push_back({pid, scan.modules[m].handle});
        // Files past those the snapshot kept are in no record to name.
        for (const auto& [fd, file] : r.descriptors[i])
            if (file < plan.files) out->descriptors.push_back({pid, fd, static_cast<std::uint32_t>(file)});
    }
    for (auto& [uid, name] : userNames(owners)) out->users.push_back({uid, std::move(name)});
    for (std::size_t i = 0; i < plan.files; ++i) out->fileSizes.push_back(scan.files[i].size);
    for (std::size_t i = 0; i < plan.semaphores; ++i) out->semaphores.push_back(scan.semaphores[i].facts);
    for (std::size_t i = 0; i < plan.sharedMemory; ++i) out->sharedMemory.push_back(scan.sharedMemory[i].facts);
}
