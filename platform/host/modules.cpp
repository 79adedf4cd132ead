#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <queue>
#include <unordered_map>

#include "platform/host/host.h"
#include "platform/procfs.h"
#include "platform/safetext.h"

namespace {
std::uint32_t addModule(HostScan* scan, ModuleEntry entry) {
    const auto index = static_cast<std::uint32_t>(scan->modules.size());
    scan->moduleByName.emplace(entry.name, index);
    scan->modules.push_back(std::move(entry));
    return index;
}

std::string safeString(const char* text, std::size_t len) {
    char buf[kMaxText];
    return std::string(buf, safeText(buf, sizeof buf, text, len));
}

unsigned long long hexField(const char*& p, const char* end) {
    unsigned long long v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') v = (v << 4) | static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v = (v << 4) | static_cast<unsigned>(c - 'a' + 10);
        else break;
    }
    return v;
}

}  // namespace

// maps writes a newline in a path as "\012" (the exe link does not): undone
// in place, so that both name the same file the same way.
std::size_t unescapeMapsPath(char* path, std::size_t len) {
    if (std::memchr(path, '\\', len) == nullptr) return len;
    std::size_t out = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (path[i] == '\\' && len - i >= 4 && std::memcmp(path + i + 1, "012", 3) == 0) {
            path[out++] = '\n';
            i += 3;
        } else {
            path[out++] = path[i];
        }
    }
    return out;
}

namespace {
struct MapsLine {
    unsigned long long start, end;
    bool executable;
    FileKey key;
    const char* path;
    std::size_t pathLen;
};

// "start-end perms offset major:minor inode   path"; the path as maps writes it.
bool parseMapsLine(char* line, const char* end, MapsLine* m) {
    const char* p = line;
    m->start = hexField(p, end);
    if (p >= end || *p++ != '-') return false;
    m->end = hexField(p, end);
    if (end - p < 6 || *p++ != ' ') return false;
    m->executable = p[2] == 'x';
    p += 5;
    hexField(p, end);  // offset
    if (p >= end || *p++ != ' ') return false;
    const unsigned long long major = hexField(p, end);
    if (p >= end || *p++ != ':') return false;
    const unsigned long long minor = hexField(p, end);
    if (p >= end || *p++ != ' ') return false;
    unsigned long long inode = 0;
    while (p < end && *p >= '0' && *p <= '9') inode = inode * 10 + static_cast<unsigned>(*p++ - '0');
    while (p < end && *p == ' ') ++p;
    m->key = {makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor)), inode};
    m->path = p;
    m->pathLen = static_cast<std::size_t>(end - p);
    return true;
}

// The mapped file's path as it is. maps writes a newline as "\012" but a
// backslash as itself, so a path holding "\012" may hold either: the
// mapping's own link (map_files, which needs privilege) says which, as does
// the exe link for the program's mapping; failing both, a newline is
// assumed. Any other path is as maps writes it. A changed path is kept in
// *room, in place of the line's.
void resolveMapsPath(int pidDir, std::string_view exePath, MapsLine* m, std::string* room) {
    if (m->pathLen < 4 || memmem(m->path, m->pathLen, "\\012", 4) == nullptr) return;
    char name[64], link[4096];
    std::snprintf(name, sizeof name, "map_files/%llx-%llx", m->start, m->end);
    const ssize_t n = readlinkat(pidDir, name, link, sizeof link);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof link) {
        room->assign(link, static_cast<std::size_t>(n));
    } else if (exePath == std::string_view(m->path, m->pathLen)) {
        return;  // the program's own path, with a backslash in it
    } else {
        room->assign(m->path, m->pathLen);
        room->resize(unescapeMapsPath(room->data(), room->size()));
    }
    m->path = room->data();
    m->pathLen = room->size();
}

// Notes one mapping of the process: the /dev/shm files it maps (once each),
// and its executable files in order, a file mapped again side by side once.
void stageMapping(ScanWorker* worker, const MapsLine& m, std::string_view exePath, FileKey* lastModule,
                  StagedProcess* out) {
    static const char kShm[] = "/dev/shm/";
    if (m.pathLen > sizeof kShm - 1 && std::memcmp(m.path, kShm, sizeof kShm - 1) == 0 &&
        worker->processShm.insert(m.key).second)
        out->shmMaps.push_back(m.key);
    if (!m.executable || m.pathLen == 0 || m.path[0] != '/') return;
    if (m.key == *lastModule) return;
    *lastModule = m.key;
    StagedMapping& staged = out->mappings.emplace_back();
    staged.key = m.key;
    staged.start = m.start;
    staged.end = m.end;
    // The path goes out the first time this worker meets the file: the first
    // process in /proc order that maps it is always one that carries it.
    staged.carriesPath = worker->modulesSent.insert(m.key).second;
    if (staged.carriesPath) worker->sentThisTry.modules.push_back(m.key);
    if (staged.carriesPath) staged.path.assign(m.path, m.pathLen);
    if (out->exeMapping < 0 && !exePath.empty() && exePath == std::string_view(m.path, m.pathLen))
        out->exeMapping = static_cast<int>(out->mappings.size() - 1);
}
}  // namespace

std::uint64_t moduleBytes(const ModuleEntry& m) {
    return align4(sizeof(ModuleRecord) + sizeof(ImportEntry) * m.elf.needed.size()) + align4(m.name.size() + 1);
}

std::uint32_t moduleForName(HostScan* scan, const char* name, std::size_t len) {
    std::string safe = safeString(name, len);
    if (safe.empty()) return kNoModule;
    auto found = scan->moduleByName.find(safe);
    if (found != scan->moduleByName.end()) return found->second;
    ModuleEntry entry;
    entry.name = std::move(safe);
    if (scan->readings != nullptr) entry.raw.assign(name, len);
    return addModule(scan, std::move(entry));
}

void stageMaps(ScanWorker* worker, int pidDir, std::string_view exePath, StagedProcess* out) {
    UniqueFd maps(openat(pidDir, "maps", O_RDONLY | O_CLOEXEC));
    if (maps.fd < 0) {
        noteFailure(errno);
        return;
    }
    FileKey lastModule{~0ull, ~0ull};
    if (worker->processShm.bucket_count() > 1024) worker->processShm = {};  // as for open files
    worker->processShm.clear();
    char* buf = worker->io.data();
    const std::size_t cap = worker->io.size();
    std::size_t have = 0;
    bool skipping = false;  // inside a line longer than the buffer, which is dropped
    for (;;) {
        const ssize_t n = read(maps.fd, buf + have, cap - have);
        if (n < 0) noteFailure(errno);
        if (n <= 0) break;  // the end, or the process went away: keep what was read
        have += static_cast<std::size_t>(n);
        std::size_t lineStart = 0;
        if (skipping) {
            const char* nl = static_cast<const char*>(std::memchr(buf, '\n', have));
            if (nl == nullptr) {
                have = 0;
                continue;
            }
            skipping = false;
            lineStart = static_cast<std::size_t>(nl - buf) + 1;
        }
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(buf + lineStart, '\n', have - lineStart));
            if (nl == nullptr) break;
            MapsLine m;
            if (parseMapsLine(buf + lineStart, nl, &m)) {
                resolveMapsPath(pidDir, exePath, &m, &worker->mapsPath);
                stageMapping(worker, m, exePath, &lastModule, out);
            }
            lineStart = static_cast<std::size_t>(nl - buf) + 1;
        }
        if (lineStart == 0 && have == cap) {
            skipping = true;
            have = 0;
            continue;
        }
        std::memmove(buf, buf + lineStart, have - lineStart);
        have -= lineStart;
    }
}

std::uint32_t mergeMappings(HostScan* scan, const StagedProcess& p, std::vector<std::uint32_t>* mapped) {
    const int pid = static_cast<int>(p.pid);
    for (const FileKey& key : p.shmMaps) ++scan->shmMappers[key].processes;  // staged once per process
    std::vector<std::uint32_t> space;  // the process's modules
    std::uint32_t exeModule = kNoModule;
    bool createdModule = false;
    for (std::size_t i = 0; i < p.mappings.size(); ++i) {
        const StagedMapping& m = p.mappings[i];
        std::uint32_t index;
        auto found = scan->moduleByFile.find(m.key);
        if (found != scan->moduleByFile.end()) {
            index = found->second;
        } else {
            if (!m.carriesPath) continue;  // cannot happen: the first mapper carries the path
            ModuleEntry entry;
            entry.name = safeString(m.path.data(), m.path.size());
            entry.isFile = true;
            entry.key = m.key;
            entry.openPath = m.path;
            entry.mapPid = pid;
            entry.program = static_cast<int>(i) == p.exeMapping;
            entry.mapStart = m.start;
            entry.mapEnd = m.end;
            entry.space = scan->addressSpaces.size();
            index = addModule(scan, std::move(entry));
            scan->moduleByFile.emplace(m.key, index);
            createdModule = true;
        }
        space.push_back(index);
        if (mapped != nullptr) mapped->push_back(index);
        if (static_cast<int>(i) == p.exeMapping) exeModule = index;
    }
    if (createdModule) scan->addressSpaces.push_back(std::move(space));
    return exeModule;
}

// Opens the file that `path` (below dirfd) names for reading, but only if it
// is a regular file and, when `key` is given, the very file that was mapped.
// The name is first opened with O_PATH, which opens nothing: a FIFO or a
// device that has taken the name since is never opened, read or waited on.
int openRegular(int dirfd, const char* path, const FileKey* key) {
    struct stat st;
    UniqueFd fd(openRegularAt(dirfd, path, &st));
    if (fd.fd < 0 || (key != nullptr && (st.st_dev != key->dev || st.st_ino != key->ino))) return -1;
    const int readable = fd.fd;
    fd.fd = -1;  // handed to the caller
    return readable;
}

namespace {
// A module's file. Through the mapping process's map_files first: that is the
// mapped file itself, found with no path walk, whatever namespace it came from
// and whatever lies over its path now (it needs CAP_CHECKPOINT_RESTORE or
// CAP_SYS_ADMIN). Then, where the module is that process's program, through
// its exe link, which opens for the process's owner too (a program run from
// a memfd has no path to walk). Else by its path, walked so that no network
// or FUSE mount is ever entered. Never a file that is not the one that was
// mapped.
int openModuleFile(const HostScan* scan, const ModuleEntry& m) {
    char path[96];
    std::snprintf(path, sizeof path, "%d/map_files/%llx-%llx", m.mapPid,
                  static_cast<unsigned long long>(m.mapStart), static_cast<unsigned long long>(m.mapEnd));
    int fd = openRegular(scan->procFd, path, &m.key);
    if (fd < 0 && m.program) {
        std::snprintf(path, sizeof path, "%d/exe", m.mapPid);
        fd = openRegular(scan->procFd, path, &m.key);
    }
    return fd >= 0 ? fd : openWithoutServers(&scan->mounts, m.openPath, m.key);
}

std::string_view baseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

namespace {
// What a module answers to when another one needs it: its soname, and its file name.
void addNames(std::unordered_map<std::string_view, std::uint32_t>* names, const ModuleEntry& m, std::uint32_t index) {
    if (!m.elf.soname.empty()) names->emplace(m.elf.soname, index);  // the first one wins
    if (m.isFile) names->emplace(baseName(m.openPath), index);
}

}  // namespace

void readModule(HostScan* scan, ModuleEntry* m) {
    m->read = true;
    if (!m->isFile || !contentsReadable(&scan->mounts, m->key.dev, m->mapPid)) return;
    UniqueFd fd(openModuleFile(scan, *m));
    if (fd.fd >= 0) m->elfValid = readElfFile(fd.fd, &m->elf);
    if (!m->elfValid) m->elf.needed.clear();  // a malformed file imports nothing
}

namespace {
// The module files that are read when not all of them can be: fairly by
// owner, in bytes (so that no one's flood of mapped files leaves another's
// unread), up to `room` bytes of records. Learns the owners.
void readModulesFairly(HostScan* scan, std::uint64_t room) {
    learnOwners(scan);
    // Each owner's modules that no process row names, in the order found.
    std::unordered_map<std::uint32_t, std::size_t> index;
    std::vector<std::vector<std::uint32_t>> mine;
    std::vector<std::uint32_t> seenBy(scan->modules.size(), ~0u);
    for (const ProcessEntry& e : scan->processList) {
        const auto [at, added] = index.emplace(e.owner, mine.size());
        if (added) mine.emplace_back();
        for (std::uint32_t k = 0; k < e.mappedCount; ++k) {
            const std::uint32_t m = scan->mappedBy[e.firstMapped + k];
            if (scan->modules[m].namedBy != 0 || seenBy[m] == at->second) continue;
            seenBy[m] = static_cast<std::uint32_t>(at->second);
            mine[at->second].push_back(m);
        }
    }
    // The owner that has had the least read so far reads its next module,
    // until as much as could ever be kept is read and every owner has had an
    // equal share read (or all it maps): the cut keeps an owner's modules
    // that fit its equal share, so they must be known whoever read first.
    using Turn = std::pair<std::uint64_t, std::size_t>;  // read so far, owner
    std::priority_queue<Turn, std::vector<Turn>, std::greater<Turn>> turns;
    std::vector<std::size_t> next(mine.size(), 0);
    for (std::size_t o = 0; o < mine.size(); ++o) turns.push({0, o});
    std::uint64_t read = 0;
    const std::uint64_t share = mine.empty() ? 0 : room / mine.size();
    while (!turns.empty() && (read < room || turns.top().first < share)) {
        auto [had, o] = turns.top();
        turns.pop();
        while (next[o] < mine[o].size() && scan->modules[mine[o][next[o]]].read) ++next[o];
        if (next[o] == mine[o].size()) continue;
        ModuleEntry& m = scan->modules[mine[o][next[o]++]];
        readModule(scan, &m);
        read += moduleBytes(m);
        turns.push({had + moduleBytes(m), o});
    }
}
}  // namespace

// The modules that process rows name are read first: they go in with their
// rows. The others are all read where everything could fit; where it could
// not, fairly by owner while they could still be kept (readModulesFairly):
// past that, reading on is wasted, and no one's flood of mapped files may
// leave another's unread.
// A needed library is looked up first among the modules of the process that
// mapped the importing module (the one it really uses, even while an upgraded
// copy is mapped elsewhere), then among all modules, by soname or file name.
// Each address space gets one table of names, made the first time one of its
// modules imports something, so the cost stays in proportion to the maps.
void resolveModules(HostScan* scan) {
    readOurMounts(&scan->mounts);
    // What everything takes at least (a module unread takes its record and
    // name): where that fits, every module is read; where it does not, the
    // others are read fairly by owner while they could still be kept.
    std::uint64_t least = align4(scan->w.used) + kFixedBytes + scan->processBytes;
    for (ModuleEntry& m : scan->modules) {
        if (m.namedBy != 0) readModule(scan, &m);
        least += moduleBytes(m);
    }
    for (const FileEntry& f : scan->files) least += fileBytes(f);
    for (const IpcObject& o : scan->semaphores) least += semaphoreBytes(o);
    for (const IpcObject& o : scan->sharedMemory) least += sharedMemoryBytes(o);
    if (least <= scan->w.size) {
        for (ModuleEntry& m : scan->modules)
            if (!m.read) readModule(scan, &m);
    } else {
        // Up to the whole buffer, not what the names leave of it: one
        // owner's names (a flood of programs) must not leave another's
        // libraries unread, and so cut.
        readModulesFairly(scan, scan->w.size);
    }
    std::unordered_map<std::string_view, std::uint32_t> byName;
    for (std::uint32_t i = 0; i < scan->modules.size(); ++i)
        if (!scan->modules[i].elf.soname.empty()) byName.emplace(scan->modules[i].elf.soname, i);
    for (std::uint32_t i = 0; i < scan->modules.size(); ++i)
        if (scan->modules[i].isFile) byName.emplace(baseName(scan->modules[i].openPath), i);
    std::vector<std::unordered_map<std::string_view, std::uint32_t>> spaceNames(scan->addressSpaces.size());
    std::vector<bool> spaceReady(scan->addressSpaces.size());
    for (ModuleEntry& m : scan->modules) {
        if (m.elf.needed.empty()) continue;
        auto& names = spaceNames[m.space];
        if (!spaceReady[m.space]) {
            for (std::uint32_t i : scan->addressSpaces[m.space]) addNames(&names, scan->modules[i], i);
            spaceReady[m.space] = true;
        }
        for (const std::string& need : m.elf.needed) {
            std::uint32_t index = kNoModule;  // loaded nowhere
            auto found = names.find(need);
            if (found != names.end()) {
                index = found->second;
            } else if ((found = byName.find(need)) != byName.end()) {
                index = found->second;
            }
            m.imports.push_back(index);
        }
    }
}

Addr writeModules(HostScan* scan, const SnapshotPlan& plan) {
    // Handles 1 upwards, in the order found, for the modules kept.
    std::uint32_t kept = 0;
    for (ModuleEntry& m : scan->modules) m.handle = m.kept ? static_cast<std::uint16_t>(++kept) : 0;
    // An import of a library loaded nowhere, or of a module left out, names a
    // handle that no record carries: 0, unless the closing record has it.
    const std::uint16_t unknown = plan.modulesCut > 0 ? static_cast<std::uint16_t>(kept + 1) : 0;
    Addr first = 0;
    ModuleRecord* previous = nullptr;
    auto link = [&](ModuleRecord* r, Addr at) {
        if (previous != nullptr) previous->next = at;
        else first = at;
        previous = r;
    };
    for (const ModuleEntry& m : scan->modules) {
        if (m.handle == 0) continue;
        Addr at = 0;
        const std::uint32_t count = static_cast<std::uint32_t>(m.imports.size());
        ModuleRecord* r = writerRecord<ModuleRecord>(&scan->w, count * sizeof(ImportEntry), &at);
        const Addr name = writerString(&scan->w, m.name.data(), m.name.size());
        if (r == nullptr || name == 0) return 0;
        r->handle = m.handle;
        r->moduleType = m.elf.moduleType;
        r->importCount = count;
        r->segmentCount = m.elf.segmentCount;
        r->name = name;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t to = m.imports[i];
            r->imports[i].handle = to != kNoModule && scan->modules[to].handle != 0 ? scan->modules[to].handle : unknown;
        }
        link(r, at);
    }
    // A closing record: every field 0 but its handle and its text.
    auto closing = [&](const std::string& text, std::uint16_t handle) {
        Addr at = 0;
        ModuleRecord* r = writerRecord<ModuleRecord>(&scan->w, 0, &at);
        const Addr name = writerString(&scan->w, text.data(), text.size());
        if (r == nullptr || name == 0) return false;
        r->handle = handle;
        r->name = name;
        link(r, at);
        return true;
    };
    if (plan.modulesCut > 0 && !closing(notShown(plan.modulesCut, "modules"), 0)) return 0;
    // The closing process record's text, under the next handle that no other record has.
    const std::uint16_t closingHandle =
        plan.processesCut > 0 ? static_cast<std::uint16_t>(kept + (plan.modulesCut > 0 ? 2 : 1)) : 0;
    if (plan.processesCut > 0 && !closing(notShown(plan.processesCut, "processes"), closingHandle)) return 0;
    // A process whose module did not fit names the handle of the unknown.
    for (const auto& [offset, index] : scan->processModules) {
        auto* p = reinterpret_cast<ProcessRecord*>(scan->w.base + offset);
        p->moduleHandle = index == kProcessClosing ? closingHandle
                          : scan->modules[index].handle != 0 ? scan->modules[index].handle
                                                             : unknown;
    }
    return first;
}
