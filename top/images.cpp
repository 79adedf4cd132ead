/*
 * Builds a TopFrame from one of two sources: a loaded snapshot image, or the rows a SQLite
 * database holds for a snapshot. The image side reads current figures from one image and gets its
 * rates by comparing growing counters with those of an earlier image. The database side runs one
 * query for each part of the frame and divides stored byte totals by stored seconds. In an image,
 * readings are matched to process records by position, so a walk over the records counts its place
 * along with them. Either way the frame carries a detail callback that goes back to its source, so
 * the image or the connection must outlive the frame.
 */
#include "top/images.h"

#include <arpa/inet.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "driver/usageside.h"
#include "query/place.h"
#include "query/rows.h"
#include "reports/usage.h"
#include "snapshot/module.h"

namespace {
// One process's counters at the time of an image. The start and identity are kept to tell a
// process from a later one that got the same PID; ioRead tells whether the byte counts may be
// compared.
struct Counters {
    std::uint64_t start = 0, identity = 0, ticks = 0, readBytes = 0, writeBytes = 0;
    bool ioRead = false;
};

// Each process of an image with its counters, by PID.
std::map<std::uint32_t, Counters> countersOf(const LoadedImage& image) {
    std::map<std::uint32_t, Counters> out;
    const ReadingsView& r = image.readings;
    if (!r.present || !r.usage) return out;
    const QTOPLEVEL* top = useImage(image);
    const bool wide = hasWideIds(top);
    std::size_t place = 0;
    // The place moves on in the loop's header, so the continue below can't put records and
    // readings out of step. The walk ends with the shorter of the two.
    for (const ProcessRecord* p = firstProcess(top); p != nullptr && place < r.processes.size(); p = nextProcess(top, p), ++place) {
        const ProcessFacts f = processReading(r, place).facts;
        // A process without usage gets no entry, so a later lookup fails and its rates stay
        // unknown instead of being counted from zero.
        if (!f.known || !f.usage.read) continue;
        out[processIds(top, p, wide).pid] = {f.startTicks, f.identity, f.usage.userTicks + f.usage.systemTicks,
                                              f.usage.readBytes, f.usage.writeBytes, f.usage.ioRead};
    }
    return out;
}

// A counter's growth per second, or 0 where it stood still, fell back or no time passed. Without
// the first test the unsigned difference would wrap to a huge number. From 1000 to 1500 over 5
// seconds gives 100.
double share(std::uint64_t now, std::uint64_t before, double seconds) {
    return now > before && seconds > 0 ? static_cast<double>(now - before) / seconds : 0;
}
}  // namespace

TopFrame imageFrame(const LoadedImage& now, const LoadedImage* before) {
    TopFrame f;
    f.host = now.facts.host;
    f.boot = now.facts.bootId;
    f.taken = now.facts.taken;
    const ReadingsView& r = now.readings;
    const MachineUsage m = machineReading(r);
    f.machineKnown = m.read;
    if (m.read) {
        f.memTotal = m.memory[0];
        f.memAvailable = m.memory[2];
        f.swapTotal = m.memory[5];
        f.swapFree = m.memory[6];
        // The image keeps loads as hundredths: 150 becomes 1.5.
        for (int i = 0; i < 3; ++i) f.load[i] = m.load[i] / 100.0;
    }
    // Stays empty unless the interval below proves usable, and then no process finds an old entry
    // and none gets a rate.
    std::map<std::uint32_t, Counters> previous;
    if (before != nullptr) {
        const UsageSide a = usageSide(*before), b = usageSide(now);
        const IntervalUse use = intervalUse(a, b, 0);
        // Anything but kOk leaves the frame without an interval, just as if no earlier image had
        // been given.
        if (use.state == IntervalUse::kOk) {
            f.interval = true;
            f.seconds = use.seconds;
            f.busy = use.busy;
            f.user = use.user;
            f.system = use.system;
            f.iowait = use.iowait;
            // The interval's figures are totals, while the frame holds bytes per second.
            f.diskRead = static_cast<double>(use.diskRead) / use.seconds;
            f.diskWrite = static_cast<double>(use.diskWritten) / use.seconds;
            f.netReceived = static_cast<double>(use.netReceived) / use.seconds;
            f.netSent = static_cast<double>(use.netSent) / use.seconds;
            const MachineUsage o = machineReading(before->readings);
            f.pressureKnown = m.pressure[0].some && o.pressure[0].some;
            // Pressure totals count microseconds of stalling. Dividing by this instead of by
            // seconds makes share() return a percentage: over 2 seconds it is 20000, so a growth
            // of 500000 microseconds gives 25.
            const double micro = use.seconds * 1e6 / 100;
            f.cpuPressure = share(m.pressure[0].someTotal, o.pressure[0].someTotal, micro);
            f.memoryPressure = share(m.pressure[1].someTotal, o.pressure[1].someTotal, micro);
            f.ioPressure = share(m.pressure[2].someTotal, o.pressure[2].someTotal, micro);
            previous = countersOf(*before);
        }
    }
    // Each control group, over the interval where the one before has it too.
    const MachineUsage o = before != nullptr && f.interval ? machineReading(before->readings) : MachineUsage{};
    for (const MachineUsage::Group& g : m.groups) {
        TopGroup t;
        // The bare path is put into the form of a process's cgroup line, so that placeOf reads
        // groups and processes by the same rule.
        const std::string line = "0::" + g.path + "\n";
        const Place where = placeOf(line);
        // A container's name wins over a unit's, and the raw path stands in where neither is
        // found.
        t.name = !where.container.empty() ? std::string(where.container) : !where.unit.empty() ? std::string(where.unit) : g.path;
        // Bit i of known stands for values[i]: 8 is bit 3, for values[3], and below 1 is for
        // values[0] and 0x30 for values[4] and values[5].
        t.memoryKnown = (g.known & 8) != 0;
        t.memory = g.values[3];
        // Matched by path and not by the name shown, since different paths may yield the same
        // name.
        const auto old = std::find_if(o.groups.begin(), o.groups.end(), [&g](const MachineUsage::Group& x) { return x.path == g.path; });
        // Without an interval o is an empty reading, so nothing is found here and the group gets
        // its memory but no rates.
        if (old != o.groups.end()) {
            // A rate needs the value in both readings, so the two masks are combined before the
            // bit is tested.
            t.cpuKnown = (g.known & old->known & 1) != 0;
            // Microseconds of processor time per second, over 10000, are percent of one processor:
            // 3000000 more over 2 seconds gives 150, one and a half processors.
            t.cpuPercent = share(g.values[0], old->values[0], f.seconds) / 10000;
            // Both bits must be set, hence the comparison with 0x30 instead of with zero.
            t.ioKnown = (g.known & old->known & 0x30) == 0x30;
            t.readRate = share(g.values[4], old->values[4], f.seconds);
            t.writeRate = share(g.values[5], old->values[5], f.seconds);
        }
        f.groups.push_back(std::move(t));
    }
    const QTOPLEVEL* top = useImage(now);
    ModuleIndex index;
    // Built once here and used for the module lookups of both walks below.
    indexModules(top, &index);
    const bool wide = hasWideIds(top);
    std::size_t place = 0;
    // Unlike the walk in countersOf, this one doesn't stop where the readings end: a process
    // without a reading still gets a row with its PIDs and program.
    for (const ProcessRecord* p = firstProcess(top); p != nullptr; p = nextProcess(top, p), ++place) {
        const char* program = module(p->moduleHandle, top, index);
        // A skipped record gets no row but still counts in place, as its reading takes up a
        // position too.
        if (closingOf(program, kClosingProcesses)) continue;
        const ProcessIds ids = processIds(top, p, wide);
        TopProcess t;
        t.pid = ids.pid;
        t.ppid = ids.ppid;
        t.program = program;
        if (r.present && place < r.processes.size()) {
            const ProcessReading reading = processReading(r, place);
            const ProcessFacts& facts = reading.facts;
            if (facts.known) {
                std::string_view name;
                // A uid without a known name is shown as its number.
                if (userName(r, facts.uid, &name)) t.user.assign(name);
                else t.user = std::to_string(facts.uid);
                std::string args;
                // Joined with single spaces for one line of text; the detail below lists the
                // arguments one by one.
                for (const std::string_view a : splitArgs(reading.argsBytes)) args += (args.empty() ? "" : " ") + std::string(a);
                // Facts marked older use the argument bytes as they stand, not the joined pieces.
                t.args = facts.older ? std::string(reading.argsBytes) : args;
                t.started = startedText(r.bootTime, r.ticksPerSecond, facts.startTicks);
                t.rssKnown = true;
                // Bytes to KiB, the unit the frame keeps; the view multiplies by 1024 again.
                t.rssKiB = facts.rss / 1024;
                const Place where = placeOf(reading.cgroupBytes, facts.cgroupsCut);
                t.unit = std::string(!where.container.empty() ? where.container : where.unit);
                if (facts.usage.read) {
                    t.state = facts.usage.state;
                    const auto old = previous.find(t.pid);
                    // The same PID isn't proof of the same process. The start must match too, and
                    // the identity where both images have one (0: none). PID 4100 started at tick
                    // 500 before and at tick 9000 now is a new process, and gets no rate from the
                    // old one's counters.
                    if (old != previous.end() && old->second.start == facts.startTicks &&
                        (old->second.identity == 0 || facts.identity == 0 || old->second.identity == facts.identity)) {
                        // This o hides the outer one, which is the machine's earlier reading.
                        const Counters& o = old->second;
                        const std::uint64_t ticks = facts.usage.userTicks + facts.usage.systemTicks;
                        t.cpuKnown = true;
                        // Ticks per second over the clock's rate, as percent of one processor: 300
                        // ticks in 2 seconds at 100 ticks a second gives 150. The max keeps a rate
                        // of 0 from dividing by zero.
                        t.cpuPercent = share(ticks, o.ticks, f.seconds) * 100 / std::max<std::uint32_t>(r.ticksPerSecond, 1);
                        // Byte counts are compared only where both images could read them; a
                        // missing side would make the rate look like real traffic or none.
                        t.ioKnown = o.ioRead && facts.usage.ioRead;
                        if (t.ioKnown) {
                            t.readRate = share(facts.usage.readBytes, o.readBytes, f.seconds);
                            t.writeRate = share(facts.usage.writeBytes, o.writeBytes, f.seconds);
                        }
                    }
                }
            }
        }
        f.processes.push_back(std::move(t));
    }
    // Listeners and each process's detail, read from the image where asked.
    if (r.present && r.places) {
        // The second walk starts again at the first record, so the place must as well, or sockets
        // would be credited to the wrong processes.
        place = 0;
        for (const ProcessRecord* p = firstProcess(top); p != nullptr && place < r.processes.size(); p = nextProcess(top, p), ++place) {
            const ProcessReading reading = processReading(r, place);
            for (std::uint32_t k = 0; k < reading.socketCount; ++k) {
                // A process's entry pairs a descriptor with a socket's index; the second half
                // finds the socket itself.
                const SocketFacts s = socketReading(r, socketAt(reading, k).second);
                const bool inet = s.family == kFamilyInet || s.family == kFamilyInet6;
                // State 10 counts as listening in any family. UDP has no listening state, so a UDP
                // socket counts when it is in state 7 with a local port.
                if (!(s.state == 10 || (inet && s.kind == kKindUdp && s.state == 7 && s.localPort != 0))) continue;
                char where[80] = "";
                if (inet) inet_ntop(s.family == kFamilyInet ? AF_INET : AF_INET6, s.local, where, sizeof where);
                // An IPv6 address gets no brackets: ::1 with port 80 reads ::1:80. Other families
                // show the socket's name instead.
                std::string address = inet ? std::string(where) + ":" + std::to_string(s.localPort) : s.name;
                char line[64];
                // Nine columns and a space, to stand under the ten columns of PROTOCOL in the
                // view's header.
                std::snprintf(line, sizeof line, "%-9s ", inet ? (s.kind == kKindTcp ? "tcp" : s.kind == kKindUdp ? "udp" : "raw") : "unix");
                std::string row = line;
                row.append(address).append("  ").append(std::to_string(processIds(top, p, wide).pid)).append("  ");
                row.append(module(p->moduleHandle, top, index));
                f.listeners.push_back(std::move(row));
            }
        }
    }
    // The callback holds a plain pointer and the frame doesn't own the image, so the image must
    // stay loaded as long as detail may be called.
    const LoadedImage* image = &now;
    // Runs when a process's detail is shown and walks the image afresh each time, so building a
    // frame doesn't pay for the details of processes nobody opens.
    f.detail = [image](std::uint32_t pid) {
        std::vector<std::string> lines;
        const ReadingsView& rv = image->readings;
        const QTOPLEVEL* t = useImage(*image);
        if (!rv.present) return lines;
        const bool w = hasWideIds(t);
        ModuleIndex mi;
        indexModules(t, &mi);
        std::vector<std::string> files;
        for (std::size_t i = 0; i < rv.files.size(); ++i) {
            const FileReading fr = fileReading(rv, i);
            // An empty entry means that the record's own path is exact; only a path that differs
            // is kept here.
            files.emplace_back(fr.path.differs ? std::string(fr.path.bytes) : "");
        }
        std::size_t at = 0;
        for (const ProcessRecord* p = firstProcess(t); p != nullptr && at < rv.processes.size(); p = nextProcess(t, p), ++at) {
            // Records are passed over until the PID matches, and the break at the end of the body
            // stops at the first match.
            if (processIds(t, p, w).pid != pid) continue;
            const ProcessReading pr = processReading(rv, at);
            std::size_t n = 0;
            for (const std::string_view a : splitArgs(pr.argsBytes)) lines.push_back("arg " + std::to_string(n++) + ": " + std::string(a));
            for (std::uint32_t k = 0; k < pr.descriptorCount; ++k) {
                const auto [fd, file] = descriptorAt(pr, k);
                // The file's path: its record's, or its exact bytes.
                std::string path;
                std::uint32_t place = 0;
                // A descriptor names its file by position in the chain of file records, so the
                // chain is counted from its start for each one. A position that isn't reached
                // leaves the path empty.
                for (const FileRecord* fr = snapAt<FileRecord>(t, t->fileRec); fr != nullptr && fr->recType == kFileRecordType;
                     fr = snapAt<FileRecord>(t, fr->next), ++place)
                    if (place == file) {
                        path = files[place].empty() ? std::string(fr->path) : files[place];
                        break;
                    }
                lines.push_back("file " + std::to_string(fd) + ": " + path);
            }
            for (std::uint16_t k = 0; k < pr.mapCount; ++k) lines.push_back(std::string("maps: ") + module(mapAt(pr, k), t, mi));
            for (std::uint32_t k = 0; k < pr.socketCount; ++k) {
                const auto [fd, socket] = socketAt(pr, k);
                const SocketFacts s = socketReading(rv, socket);
                lines.push_back("socket " + std::to_string(fd) + ": inode " + std::to_string(s.inode) +
                                (s.family == kFamilyUnix && !s.name.empty() ? " " + s.name : ""));
            }
            // A namespace number of 0 means none was kept, and gets no line.
            for (std::size_t k = 0; k < 7; ++k)
                if (pr.facts.namespaces[k] != 0)
                    lines.push_back(std::string("namespace ") + kNamespaceNames[k] + ": " + std::to_string(pr.facts.namespaces[k]));
            std::string_view cg = pr.cgroupBytes;
            while (!cg.empty()) {
                // The last line may lack its newline: find then returns npos, and min turns that
                // into the end of the text.
                const std::size_t end = std::min(cg.find('\n'), cg.size());
                lines.push_back("cgroup " + std::string(cg.substr(0, end)));
                // Takes the newline off as well, but no more than is left. From "0::/a\n" end is 5
                // and 6 bytes go, which leaves nothing and ends the loop.
                cg.remove_prefix(std::min(end + 1, cg.size()));
            }
            break;
        }
        return lines;
    };
    return f;
}

namespace {
// One statement, its rows handed to each(row) as texts (null: NULL).
template <class Each>
bool rowsOf(sqlite3* db, const char* sql, std::int64_t id, Each each) {
    sqlite3_stmt* s = nullptr;
    // A statement that can't be prepared, as when a table doesn't exist, hands out no rows.
    // databaseFrame doesn't look at the result, so that part of its frame keeps its defaults.
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_int64(s, 1, id);
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::vector<const char*> row;
        // SQLite owns these texts and may drop them at the next step, so each() must copy whatever
        // it keeps.
        for (int c = 0; c < sqlite3_column_count(s); ++c) row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, c)));
        each(row);
    }
    sqlite3_finalize(s);
    return true;
}
// A std::string must not be built from a null pointer, so NULL becomes an empty text.
std::string text(const char* v) { return v != nullptr ? v : ""; }
// NULL gives 0, so callers test the pointer itself where unknown must differ from zero. Whole
// numbers pass through a double, exact up to 2^53.
double real(const char* v) { return v != nullptr ? std::strtod(v, nullptr) : 0; }
}  // namespace

std::vector<DatabaseSnapshot> databaseSnapshots(sqlite3* db, const std::string& host, const std::string& begin,
                                                const std::string& end, std::string* error) {
    std::vector<DatabaseSnapshot> ids;
    sqlite3_stmt* s = nullptr;
    // An empty parameter switches its own condition off. The coalesce keeps the second column from
    // being null, since a string is built from it directly below; the id settles the order of
    // equal times.
    const char* sql =
        "SELECT id, coalesce(taken, '') FROM snapshots WHERE (?1 = '' OR host = ?1) AND (?2 = '' OR taken >= ?2) AND (?3 = '' OR taken <= ?3) "
        "ORDER BY host, taken, id";
    // The empty list alone doesn't tell a failure from no matches; only error does, and it is left
    // untouched on success.
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return ids;
    }
    // SQLITE_STATIC makes SQLite use the strings without copying them. They belong to the caller
    // and outlast the statement, which is finalized before the return.
    sqlite3_bind_text(s, 1, host.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, begin.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, end.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(s) == SQLITE_ROW)
        ids.push_back({sqlite3_column_int64(s, 0), reinterpret_cast<const char*>(sqlite3_column_text(s, 1))});
    sqlite3_finalize(s);
    return ids;
}

// Each query fills its own part of the frame, and one that finds no row leaves that part at its
// defaults. Rates come ready or as totals with their seconds, so no second snapshot is read.
TopFrame databaseFrame(sqlite3* db, std::int64_t snapshot) {
    TopFrame f;
    rowsOf(db, "SELECT host, boot_id, taken FROM snapshots WHERE id = ?1", snapshot, [&f](const std::vector<const char*>& r) {
        f.host = text(r[0]);
        f.boot = text(r[1]);
        f.taken = text(r[2]);
    });
    rowsOf(db, "SELECT mem_total, mem_available, swap_total, swap_free, load1, load5, load15 FROM host_stats WHERE snapshot = ?1",
           snapshot, [&f](const std::vector<const char*>& r) {
               // That a row exists is what makes the machine's figures known; a NULL in it reads
               // as 0.
               f.machineKnown = true;
               f.memTotal = static_cast<std::uint64_t>(real(r[0]));
               f.memAvailable = static_cast<std::uint64_t>(real(r[1]));
               f.swapTotal = static_cast<std::uint64_t>(real(r[2]));
               f.swapFree = static_cast<std::uint64_t>(real(r[3]));
               // Loads are stored as plain decimals here, not as the image's hundredths.
               for (int i = 0; i < 3; ++i) f.load[i] = real(r[4 + i]);
           });
    rowsOf(db,
           "SELECT seconds, busy_percent, user_percent, system_percent, iowait_percent, cpu_pressure_percent, "
           "memory_pressure_percent, io_pressure_percent, disk_read_bytes, disk_write_bytes, net_rx_bytes, net_tx_bytes "
           "FROM host_usage WHERE snapshot = ?1",
           snapshot, [&f](const std::vector<const char*>& r) {
               // NULL seconds read as 0, so they too mean no interval.
               f.interval = real(r[0]) > 0;
               f.seconds = real(r[0]);
               f.busy = real(r[1]);
               f.user = real(r[2]);
               f.system = real(r[3]);
               f.iowait = real(r[4]);
               f.pressureKnown = r[5] != nullptr;
               f.cpuPressure = real(r[5]);
               f.memoryPressure = real(r[6]);
               f.ioPressure = real(r[7]);
               // These columns are totals over the interval: 10485760 bytes in 5 seconds become
               // 2097152 a second.
               if (f.seconds > 0) {
                   f.diskRead = real(r[8]) / f.seconds;
                   f.diskWrite = real(r[9]) / f.seconds;
                   f.netReceived = real(r[10]) / f.seconds;
                   f.netSent = real(r[11]) / f.seconds;
               }
           });
    // The left joins keep a process that has no stats or usage row; its columns come back NULL and
    // turn into unknown figures below.
    rowsOf(db,
           "SELECT p.pid, p.ppid, coalesce(p.\"user\", p.uid), p.program, p.args, coalesce(p.container, p.unit), p.started, "
           "p.rss, s.state, u.cpu_percent, u.read_bytes, u.write_bytes, u.seconds "
           "FROM processes p LEFT JOIN process_stats s ON s.snapshot = p.snapshot AND s.pid = p.pid "
           "LEFT JOIN usage u ON u.snapshot = p.snapshot AND u.pid = p.pid WHERE p.snapshot = ?1",
           snapshot, [&f](const std::vector<const char*>& r) {
               TopProcess t;
               t.pid = static_cast<std::uint32_t>(real(r[0]));
               t.ppid = static_cast<std::uint32_t>(real(r[1]));
               t.user = text(r[2]);
               t.program = text(r[3]);
               t.args = text(r[4]);
               t.unit = text(r[5]);
               t.started = text(r[6]);
               // The column goes into rssKiB without conversion, so it must hold KiB already.
               t.rssKnown = r[7] != nullptr;
               t.rssKiB = static_cast<std::uint64_t>(real(r[7]));
               t.state = r[8] != nullptr ? r[8][0] : 0;
               t.cpuKnown = r[9] != nullptr;
               t.cpuPercent = real(r[9]);
               // A usage row carries its own seconds, which are used here instead of the machine's
               // interval, and must be above 0 to divide by.
               t.ioKnown = r[10] != nullptr && r[11] != nullptr && real(r[12]) > 0;
               if (t.ioKnown) {
                   t.readRate = real(r[10]) / real(r[12]);
                   t.writeRate = real(r[11]) / real(r[12]);
               }
               f.processes.push_back(std::move(t));
           });
    // Usage is joined by the group's path, and a group without it still shows its memory.
    rowsOf(db,
           "SELECT coalesce(c.container, c.unit, c.cgroup), c.memory, u.cpu_percent, u.read_bytes, u.write_bytes, u.seconds "
           "FROM cgroup_stats c LEFT JOIN unit_usage u ON u.snapshot = c.snapshot AND u.cgroup = c.cgroup "
           "WHERE c.snapshot = ?1",
           snapshot, [&f](const std::vector<const char*>& r) {
               TopGroup g;
               g.name = text(r[0]);
               g.memoryKnown = r[1] != nullptr;
               g.memory = static_cast<std::uint64_t>(real(r[1]));
               g.cpuKnown = r[2] != nullptr;
               g.cpuPercent = real(r[2]);
               g.ioKnown = r[3] != nullptr && r[4] != nullptr && real(r[5]) > 0;
               if (g.ioKnown) g.readRate = real(r[3]) / real(r[5]), g.writeRate = real(r[4]) / real(r[5]);
               f.groups.push_back(std::move(g));
           });
    // An inner join: a listener whose process has no row in this snapshot is left out.
    rowsOf(db,
           "SELECT l.protocol, l.local_address, l.local_port, l.pid, p.program FROM listeners l JOIN processes p "
           "ON p.snapshot = l.snapshot AND p.pid = l.pid WHERE l.snapshot = ?1 ORDER BY l.pid, l.fd",
           snapshot, [&f](const std::vector<const char*>& r) {
               char head[16];
               // The same ten columns as in imageFrame; a longer protocol name is cut to what the
               // buffer holds.
               std::snprintf(head, sizeof head, "%-9s ", r[0] != nullptr ? r[0] : "-");
               std::string line = head;
               line += text(r[1]);
               // Without a port there is no colon either, only the address.
               if (r[2] != nullptr) line.append(":").append(r[2]);
               line.append("  ").append(text(r[3])).append("  ").append(text(r[4]));
               f.listeners.push_back(std::move(line));
           });
    // Holds the connection and the snapshot's id, not the rows, so the connection must stay open
    // as long as detail may be called.
    f.detail = [db, snapshot](std::uint32_t pid) {
        std::vector<std::string> lines;
        const std::int64_t key = snapshot;
        sqlite3_stmt* s = nullptr;
        // Each part yields one ready line of text. In SQL, joining with NULL gives NULL, so a
        // missing path or address is replaced first, or the whole line would be lost.
        const char* sql =
            "SELECT 'arg ' || position || ': ' || arg FROM args WHERE snapshot = ?1 AND pid = ?2 "
            "UNION ALL SELECT 'file ' || fd || ': ' || coalesce(path, '?') FROM fds WHERE snapshot = ?1 AND pid = ?2 "
            "UNION ALL SELECT 'maps: ' || path FROM maps WHERE snapshot = ?1 AND pid = ?2 "
            "UNION ALL SELECT 'socket ' || fd || ': inode ' || inode || coalesce(' ' || local_address, '') FROM sockets "
            "WHERE snapshot = ?1 AND pid = ?2 "
            "UNION ALL SELECT 'cgroup ' || cgroup FROM processes WHERE snapshot = ?1 AND pid = ?2 AND cgroup IS NOT NULL";
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return lines;
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_int64(s, 2, pid);
        while (sqlite3_step(s) == SQLITE_ROW) lines.push_back(text(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))));
        sqlite3_finalize(s);
        return lines;
    };
    return f;
}
