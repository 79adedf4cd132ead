// fleetgen IMAGE DIR N [HOSTS [REPLACED MOVING [STEP]]]: N images of a fleet
// grown from one, as vumo-collect would keep them: HOSTS hosts (N unless
// given), each with a boot of its own, taken STEP seconds apart (five
// minutes unless given) from 2026-11-01 on,
// the i-th image the (i / HOSTS)-th of host i % HOSTS. The first host's
// first snapshot is IMAGE; another host's is IMAGE with each process
// started anew (its own start, identity and counters). Each host's next
// snapshot is made from its previous one, as a machine moves in a step:
// - REPLACED per cent of its processes end and as many start in their places
//   (the same program and PID, started now, its counters from nothing);
// - MOVING per cent of the others run: processor time, faults, context
//   switches, I/O and resident memory move;
// - while any process runs, one file in a hundred grows, and one
//   established connection in a hundred is another one (a new remote port);
// - the machine's counters (processors, disks, interfaces, control groups)
//   move by the step.
// REPLACED and MOVING are 2 and 20 unless given; 0 0 leaves every process
// and file as it was (only the host, the boot, the time and the machine's
// counters differ): an unchanged machine. The same arguments make the same images.
//   (bench/query.sh, bench/fleet-scale.sh, bench/top.sh)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "reports/reports.h"
#include "snapshot/module.h"

namespace {
constexpr std::uint64_t kStepSeconds = 300;  // unless told

// A small generator of its own, so that the same arguments make the same fleet.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    bool percent(unsigned p) { return below(100) < p; }
};

struct Host {
    std::vector<unsigned char> snapshot;  // vumo's whole buffer; the image keeps its first `length` bytes
    Readings readings;
    ImageFacts facts;
    Random random;
};

// What a host's machine did in one step, into its snapshot and readings.
void step(Host* h, std::uint32_t base, unsigned replaced, unsigned moving, std::uint64_t stepSeconds,
          std::uint64_t* identity) {
    Readings& r = h->readings;
    Random& rnd = h->random;
    const std::uint64_t stepTicks = stepSeconds * r.ticksPerSecond;
    MachineUsage& m = r.machine;
    m.uptimeNanos += stepSeconds * 1000000000ull;
    const std::uint64_t nowTicks = m.uptimeNanos / 1000000000ull * r.ticksPerSecond;

    auto* top = reinterpret_cast<const QTOPLEVEL*>(h->snapshot.data());
    setSnapshotBuffer(top, base, static_cast<std::uint32_t>(h->snapshot.size()));
    std::size_t place = 0;
    for (const ProcessRecord* p = firstProcess(top); p != nullptr && place < r.processes.size();
         p = nextProcess(top, p), ++place) {
        ProcessFacts& f = r.processes[place].facts;
        if (!f.known) continue;
        ProcessUsage& u = f.usage;
        const bool renewed = rnd.percent(replaced);
        if (!renewed && !rnd.percent(moving)) continue;
        std::uint64_t user = 0, system = 0;
        for (unsigned t = 0; t < p->threadCount; ++t) {
            auto* th = const_cast<ThreadRecord*>(threadAt(top, p, t));
            if (th == nullptr) break;
            const std::uint32_t du = static_cast<std::uint32_t>(rnd.below(stepTicks / 20 + 1));
            const std::uint32_t ds = static_cast<std::uint32_t>(rnd.below(stepTicks / 50 + 1));
            th->userTime = renewed ? du : th->userTime + du;
            th->sysTime = renewed ? ds : th->sysTime + ds;
            user += th->userTime;
            system += th->sysTime;
        }
        if (renewed) {
            f.startTicks = nowTicks - rnd.below(stepTicks);
            if (f.identity != 0) f.identity = ++*identity;
            u.userTicks = user;
            u.systemTicks = system;
            u.childUserTicks = u.childSystemTicks = 0;
            u.minorFaults = 100 + rnd.below(5000);
            u.majorFaults = rnd.below(10);
            u.voluntarySwitches = rnd.below(1000);
            u.involuntarySwitches = rnd.below(100);
            u.readChars = u.writeChars = u.readCalls = u.writeCalls = u.readBytes = u.writeBytes = 0;
            u.cancelledWriteBytes = 0;
        } else {
            u.userTicks += user / 10;
            u.systemTicks += system / 10;
            u.minorFaults += rnd.below(2000);
            u.majorFaults += rnd.below(3);
            u.voluntarySwitches += rnd.below(500);
            u.involuntarySwitches += rnd.below(50);
        }
        if (u.ioRead) {
            const std::uint64_t read = rnd.below(1u << 20), written = rnd.below(1u << 20);
            u.readChars += read;
            u.writeChars += written;
            u.readCalls += read / 4096 + 1;
            u.writeCalls += written / 4096 + 1;
            u.readBytes += read / 2 / 4096 * 4096;
            u.writeBytes += written / 4096 * 4096;
        }
        const std::uint64_t page = 4096;
        f.rss = rnd.percent(50) ? f.rss + page * rnd.below(64) : f.rss - std::min(f.rss, page * rnd.below(64));
    }
    place = 0;
    for (const FileRecord* f = snapAt<FileRecord>(top, top->fileRec); f != nullptr && f->recType == kFileRecordType;
         f = snapAt<FileRecord>(top, f->next), ++place) {
        auto* e = const_cast<OpenFileEntry*>(snapAt<OpenFileEntry>(top, f->entries));
        if (e == nullptr || place >= r.files.size()) break;
        if (closingOf(f->path, kClosingFiles) || moving == 0 || !rnd.percent(1)) continue;
        Readings::File& x = r.files[place];
        x.size += 512 + rnd.below(1u << 16);
        e->size = x.size <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(x.size) : 0xFFFFFFFFu;
    }
    for (SocketFacts& k : r.sockets)
        if (k.state == 1 && moving != 0 && rnd.percent(1)) k.remotePort = static_cast<std::uint16_t>(32768 + rnd.below(28000));

    // The machine: its processors mostly idle, its disks and interfaces busy.
    const std::uint64_t cpus = m.cpus.empty() ? 1 : m.cpus.size();
    for (std::size_t c = 0; c < m.cpus.size(); ++c) {
        const std::uint64_t busy = rnd.below(stepTicks / 4);
        m.cpus[c][0] += busy * 3 / 4;
        m.cpus[c][2] += busy / 4;
        m.cpus[c][3] += stepTicks - busy;
    }
    m.cpuTotal[0] += cpus * stepTicks / 8;
    m.cpuTotal[2] += cpus * stepTicks / 24;
    m.cpuTotal[3] += cpus * stepTicks - cpus * stepTicks / 8 - cpus * stepTicks / 24;
    m.contextSwitches += 1000 * stepSeconds + rnd.below(100000);
    m.forks += rnd.below(200);
    for (MachineUsage::Disk& d : m.disks) {
        d.reads += rnd.below(5000);
        d.readSectors += rnd.below(400000);
        d.writes += rnd.below(5000);
        d.writeSectors += rnd.below(400000);
        d.ioMillis += rnd.below(30000);
    }
    for (MachineUsage::Interface& n : m.interfaces) {
        const std::uint64_t rx = rnd.below(1u << 24), tx = rnd.below(1u << 24);
        n.rxBytes += rx;
        n.rxPackets += rx / 1000;
        n.txBytes += tx;
        n.txPackets += tx / 1000;
    }
    for (MachineUsage::Group& g : m.groups)
        for (std::size_t i = 0; i < 9; ++i)
            if (g.known & (1u << i)) g.values[i] += i == 3 ? 0 : rnd.below(1000000);
    for (PressureFacts& p : m.pressure) {
        if (p.some) p.someTotal += rnd.below(100000);
        if (p.full) p.fullTotal += rnd.below(50000);
    }
}

std::string timeText(const char* format, time_t t) {
    tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5 && argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: fleetgen IMAGE DIR N [HOSTS [REPLACED MOVING [STEP]]]\n");
        return 2;
    }
    LoadedImage image;
    if (readImage(argv[1], &image, nullptr, true) != NO_ERROR || image.version != kReadingsImageVersion) {
        std::fprintf(stderr, "fleetgen: %s is not a sound image of version %u\n", argv[1], kReadingsImageVersion);
        return 1;
    }
    const long n = std::atol(argv[3]);
    const long hosts = argc >= 5 ? std::atol(argv[4]) : n;
    const long replaced = argc >= 7 ? std::atol(argv[5]) : 2, moving = argc >= 7 ? std::atol(argv[6]) : 20;
    const long stepSeconds = argc == 8 ? std::atol(argv[7]) : static_cast<long>(kStepSeconds);
    if (n <= 0 || hosts <= 0 || replaced < 0 || moving < 0 || replaced + moving > 100 || stepSeconds <= 0 ||
        stepSeconds > 86400 * 366) {
        std::fprintf(stderr, "fleetgen: N and HOSTS are counts, REPLACED and MOVING per cents, STEP seconds\n");
        return 2;
    }
    const std::uint32_t length = snapshotLength(image.top, image.view.size);
    const Readings first = toReadings(image.readings);
    std::vector<Host> fleet(static_cast<std::size_t>(std::min(n, hosts)));
    std::uint64_t identity = 1ull << 40;  // past what the first image's processes have
    for (long i = 0; i < n; ++i) {
        Host& h = fleet[static_cast<std::size_t>(i % hosts)];
        const long at = i / hosts;
        if (at == 0) {
            h.snapshot.assign(std::max<std::size_t>(length, kSnapshotSize), 0);
            std::memcpy(h.snapshot.data(), image.top, length);
            h.readings = first;
            h.facts = image.facts;
            h.facts.present = true;
            char name[32], boot[48];
            std::snprintf(name, sizeof name, "host%05ld", i % hosts);
            std::snprintf(boot, sizeof boot, "00000000-0000-4000-8000-%012lx", i % hosts);
            h.facts.host = name;
            h.facts.bootId = boot;
            h.random.state = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(i % hosts + 1);
            // Another host runs the same programs, each started at a time
            // of its own: its processes share nothing with the first's.
            if (i % hosts != 0) step(&h, image.view.base, 100, 0, static_cast<std::uint64_t>(stepSeconds), &identity);
        } else {
            step(&h, image.view.base, static_cast<unsigned>(replaced), static_cast<unsigned>(moving),
                 static_cast<std::uint64_t>(stepSeconds), &identity);
        }
        const time_t t = 1793491200 + static_cast<time_t>(at) * static_cast<time_t>(stepSeconds);  // 2026-11-01T00:00:00Z on
        h.facts.taken = timeText("%Y-%m-%dT%H:%M:%SZ", t);
        const std::string path = std::string(argv[2]) + "/" + h.facts.host + "-" + timeText("%Y%m%dT%H%M%SZ", t) + ".img";
        const std::vector<unsigned char> readings = encodeReadings(h.readings);
        if (writeImage(path.c_str(), h.snapshot.data(), length, image.view.base, &h.facts, &readings) != 0) {
            std::fprintf(stderr, "fleetgen: cannot write %s\n", path.c_str());
            return 1;
        }
        // Each host's second image is read back: what a step makes is an
        // image every reader takes.
        LoadedImage check;
        if (at == 1 && readImage(path.c_str(), &check, nullptr, true) != NO_ERROR) {
            std::fprintf(stderr, "fleetgen: %s is not a sound image\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
