// The readings of version-4 images, checked by the rules of their time and
// the rules every reading now follows (each belongs to a record of its
// snapshot, once), and laid out as version 5 lays them, so that every reader
// knows one form. What version 4 never kept stays unknown: the real user and
// the process's identity, the arguments apart (it kept them joined by
// blanks, cleaned), and the exact bytes of paths and names.
#include "platform/readings/older.h"

#include <algorithm>
#include <string_view>

#include "platform/safetext.h"
#include "snapshot/module.h"

namespace {
template <class T>
T le(const unsigned char* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

struct In {
    const unsigned char* p;
    std::size_t left;
    bool ok = true;
    template <class T>
    T num() {
        if (!ok || left < sizeof(T)) {
            ok = false;
            return 0;
        }
        const T v = le<T>(p);
        p += sizeof(T);
        left -= sizeof(T);
        return v;
    }
    std::string_view text(std::size_t len) {
        if (!ok || left < len || !isSafeText(reinterpret_cast<const char*>(p), len)) {
            ok = false;
            return {};
        }
        const std::string_view v(reinterpret_cast<const char*>(p), len);
        p += len;
        left -= len;
        return v;
    }
    std::uint32_t count(std::size_t least) {
        const std::uint32_t n = num<std::uint32_t>();
        if (ok && n > left / least) ok = false;
        return ok ? n : 0;
    }
};

struct Out {
    std::vector<unsigned char>* bytes;
    template <class T>
    void num(T v) {
        for (std::size_t i = 0; i < sizeof v; ++i) bytes->push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i)));
    }
    void copy(const unsigned char* from, std::size_t n) { bytes->insert(bytes->end(), from, from + n); }
};

std::string_view textAt(const SnapshotOutline& o, std::uint32_t at) {
    return std::string_view(reinterpret_cast<const char*>(o.texts + at));
}

// The places, among the records the listing walks, of those that are no
// closing record: what version 4 kept a reading for.
std::vector<std::uint32_t> kept(const SnapshotOutline& o, const std::vector<std::uint32_t>& texts, std::string_view what) {
    std::vector<std::uint32_t> places;
    for (std::uint32_t i = 0; i < texts.size(); ++i)
        if (!closingOf(textAt(o, texts[i]), what)) places.push_back(i);
    return places;
}
}  // namespace

bool convertReadings4(const unsigned char* bytes, std::size_t size, const SnapshotOutline& outline,
                      std::vector<unsigned char>* out) {
    In in{bytes, size};
    out->clear();
    Out o{out};
    o.copy(bytes, 12 <= size ? 12 : 0);  // boot time and ticks
    in.num<std::uint64_t>();
    if (in.num<std::uint32_t>() == 0) return false;
    // The users, as they were (each uid once, rising, a clean name).
    const unsigned char* usersAt = in.p;
    const std::uint32_t users = in.count(6);
    for (std::uint32_t i = 0, last = 0; i < users && in.ok; ++i) {
        const std::uint32_t uid = in.num<std::uint32_t>();
        const std::uint8_t len = in.num<std::uint8_t>();
        if (len == 0 || (i > 0 && uid <= last)) return false;
        in.text(len);
        last = uid;
    }
    if (!in.ok) return false;
    o.copy(usersAt, static_cast<std::size_t>(in.p - usersAt));

    // The processes: one reading for each process record but the closing one
    // (the record whose module names the section's closing text, as every
    // listing tells it), in their order. Their places are noted, and the
    // descriptors and mappings that follow are laid beside them.
    struct Process {
        const unsigned char* at;  // the reading
        bool read;
    };
    // The name of each handle's first module record, in chain order.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> names;  // handle, place in the chain
    for (std::uint32_t i = 0; i < outline.moduleHandles.size(); ++i) names.emplace_back(outline.moduleHandles[i], i);
    std::sort(names.begin(), names.end());
    auto closing = [&](std::uint32_t record) {
        if (record >= outline.processModules.size()) return false;
        const auto found = std::lower_bound(names.begin(), names.end(), std::make_pair(outline.processModules[record], std::uint32_t{0}));
        return found != names.end() && found->first == outline.processModules[record] &&
               closingOf(textAt(outline, outline.moduleNames[found->second]), kClosingProcesses);
    };
    std::vector<std::uint32_t> places;  // of the records with a reading
    for (std::uint32_t i = 0; i < outline.pids.size(); ++i)
        if (!closing(i)) places.push_back(i);
    if (in.count(5) != places.size() || !in.ok) return false;
    std::vector<Process> processes;
    processes.reserve(places.size());
    for (const std::uint32_t place : places) {
        const unsigned char* at = in.p;
        if (in.num<std::uint32_t>() != outline.pids[place]) return false;
        const std::uint8_t read = in.num<std::uint8_t>();
        if (read > 1) return false;
        if (read == 1) {
            in.num<std::uint32_t>();
            in.num<std::uint64_t>();
            in.num<std::uint64_t>();
            in.num<std::uint64_t>();
            const std::uint16_t len = in.num<std::uint16_t>();
            if (len > kMaxArgs) return false;
            in.text(len);
        }
        if (!in.ok) return false;
        processes.push_back({at, read == 1});
    }
    // Descriptors and mappings, each naming a process that was read, in the
    // processes' order (as a writer of version 4 wrote them).
    const std::vector<std::uint32_t> files = kept(outline, outline.filePaths, kClosingFiles);
    const std::uint32_t descriptorCount = in.count(12);
    const unsigned char* descriptors = in.p;
    in.p += 12 * static_cast<std::size_t>(descriptorCount);
    in.left -= 12 * static_cast<std::size_t>(descriptorCount);
    const std::uint32_t mapCount = in.count(6);
    const unsigned char* maps = in.p;
    in.p += 6 * static_cast<std::size_t>(mapCount);
    in.left -= 6 * static_cast<std::size_t>(mapCount);
    const std::uint32_t sizeCount = in.count(8);
    const unsigned char* sizes = in.p;
    in.p += 8 * static_cast<std::size_t>(sizeCount);
    in.left -= 8 * static_cast<std::size_t>(sizeCount);
    if (!in.ok || sizeCount != files.size()) return false;
    std::vector<std::uint16_t> handles(outline.moduleHandles);
    std::sort(handles.begin(), handles.end());

    // Each descriptor and mapping to its process: by PID among those read,
    // which must name one process alone (a snapshot may hold one PID twice;
    // what names such a PID has two meanings, and is refused). Their order
    // within a process stays.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> byPid;  // PID, place among the readings
    for (std::uint32_t k = 0; k < processes.size(); ++k)
        if (processes[k].read) byPid.emplace_back(le<std::uint32_t>(processes[k].at), k);
    std::sort(byPid.begin(), byPid.end());
    auto owner = [&byPid](std::uint32_t pid, std::uint32_t* k) {
        const auto found = std::lower_bound(byPid.begin(), byPid.end(), std::make_pair(pid, std::uint32_t{0}));
        if (found == byPid.end() || found->first != pid) return false;
        if (found + 1 != byPid.end() && found[1].first == pid) return false;  // read twice: whose?
        *k = found->second;
        return true;
    };
    // The entries of each process, in their lists' order (a counting sort).
    auto group = [&](const unsigned char* list, std::uint32_t count, std::size_t width, std::vector<std::uint32_t>* first,
                     std::vector<std::uint32_t>* order) {
        std::vector<std::uint32_t> of(count);
        first->assign(processes.size() + 1, 0);
        for (std::uint32_t e = 0; e < count; ++e) {
            if (!owner(le<std::uint32_t>(list + width * e), &of[e])) return false;  // names no process read
            ++(*first)[of[e] + 1];
        }
        for (std::size_t k = 1; k < first->size(); ++k) (*first)[k] += (*first)[k - 1];
        order->assign(count, 0);
        std::vector<std::uint32_t> next(first->begin(), first->end() - 1);
        for (std::uint32_t e = 0; e < count; ++e) (*order)[next[of[e]]++] = e;
        return true;
    };
    std::vector<std::uint32_t> dFirst, dOrder, mFirst, mOrder;
    if (!group(descriptors, descriptorCount, 12, &dFirst, &dOrder) || !group(maps, mapCount, 6, &mFirst, &mOrder))
        return false;

    o.num<std::uint32_t>(static_cast<std::uint32_t>(outline.pids.size()));
    std::size_t next = 0;
    std::vector<std::uint16_t> mapped;
    for (std::uint32_t i = 0; i < outline.pids.size(); ++i) {
        if (next == places.size() || places[next] != i) {  // the closing record
            o.num<std::uint32_t>(outline.pids[i]);
            o.num<std::uint8_t>(0);
            continue;
        }
        const std::size_t k = next++;
        const Process& p = processes[k];
        o.copy(p.at, 4);
        if (!p.read) {
            o.num<std::uint8_t>(0);
            continue;
        }
        const unsigned char* f = p.at + 5;
        o.num<std::uint8_t>(kProcessReadOlder);
        o.copy(f, 4);                  // the owner
        o.num<std::uint32_t>(0);       // no real user kept
        o.copy(f + 4, 8);              // start
        o.num<std::uint64_t>(0);       // no identity kept
        o.copy(f + 12, 16);            // virtual and resident size
        const std::uint16_t len = le<std::uint16_t>(f + 28);
        o.copy(f + 28, 2 + static_cast<std::size_t>(len));  // the arguments, joined
        o.num<std::uint32_t>(dFirst[k + 1] - dFirst[k]);
        for (std::uint32_t e = dFirst[k]; e < dFirst[k + 1]; ++e) {
            const unsigned char* d = descriptors + 12 * static_cast<std::size_t>(dOrder[e]);
            const std::uint32_t file = le<std::uint32_t>(d + 8);
            if (file >= files.size()) return false;
            o.copy(d + 4, 4);
            o.num<std::uint32_t>(files[file]);
        }
        mapped.clear();
        for (std::uint32_t e = mFirst[k]; e < mFirst[k + 1]; ++e)
            mapped.push_back(le<std::uint16_t>(maps + 6 * static_cast<std::size_t>(mOrder[e]) + 4));
        std::sort(mapped.begin(), mapped.end());
        if (std::adjacent_find(mapped.begin(), mapped.end()) != mapped.end() || mapped.size() > 0xFFFF) return false;
        o.num<std::uint16_t>(static_cast<std::uint16_t>(mapped.size()));
        for (const std::uint16_t h : mapped) {
            if (!std::binary_search(handles.begin(), handles.end(), h)) return false;
            o.num<std::uint16_t>(h);
        }
        for (int n = 0; n < 7; ++n) o.num<std::uint64_t>(0);  // no namespaces kept
        o.num<std::uint8_t>(0);                               // nor control groups
        o.num<std::uint32_t>(0);                              // nor sockets
    }
    // Modules: no exact names kept.
    o.num<std::uint32_t>(static_cast<std::uint32_t>(outline.moduleNames.size()));
    for (std::size_t i = 0; i < outline.moduleNames.size(); ++i) o.num<std::uint8_t>(0);
    // Files: the whole sizes of those kept; the closing record's is 0.
    o.num<std::uint32_t>(static_cast<std::uint32_t>(outline.filePaths.size()));
    for (std::size_t i = 0, k = 0; i < outline.filePaths.size(); ++i) {
        const bool has = k < files.size() && files[k] == i;
        o.num<std::uint64_t>(has ? le<std::uint64_t>(sizes + 8 * k++) : 0);
        o.num<std::uint8_t>(0);
    }
    // Semaphores and shared memory, as kept, but the closing records.
    for (const auto* names : {&outline.semaphoreNames, &outline.sharedMemoryNames}) {
        const std::vector<std::uint32_t> places = kept(
            outline, *names, names == &outline.semaphoreNames ? kClosingSemaphores : kClosingSharedMemory);
        if (in.count(1) != places.size() || !in.ok) return false;
        o.num<std::uint32_t>(static_cast<std::uint32_t>(names->size()));
        for (std::size_t i = 0, k = 0; i < names->size(); ++i) {
            if (k < places.size() && places[k] == i) {
                ++k;
                const unsigned char* at = in.p;
                const std::uint8_t flags = in.num<std::uint8_t>();
                if (flags > 3) return false;
                if (flags & 2) in.num<std::uint64_t>();
                if (flags & 1) {
                    in.num<std::uint32_t>();
                    if (in.num<std::uint32_t>() > 07777) return false;
                }
                if (!in.ok) return false;
                o.copy(at, static_cast<std::size_t>(in.p - at));
            } else {
                o.num<std::uint8_t>(0);
            }
            o.num<std::uint8_t>(0);
        }
    }
    o.num<std::uint32_t>(0);  // no sockets
    return in.ok && in.left == 0;
}
