/*
 * Walks the record chains of a loaded image and hands what they hold to a sink, one table row at a
 * time. imageRows drives it: the snapshot's row goes first and may end the work, then files,
 * processes with their dependent rows, users, modules, IPC objects and the machine's figures, and
 * last the sink's end(). Readings kept beside the image are matched to records by their place in
 * the chain, so a walk counts the records it skips too. Values are views rather than copies, so
 * what they point at has to live until end() returns. A refused row stops everything at once with
 * false.
 */
#include "query/rows.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

#include "query/place.h"
#include "reports/reports.h"
#include "snapshot/module.h"

namespace {
// Indexed by RowTable, so the entries must stand in the enum's order. The count includes the
// snapshot column, which the code below leaves out of every row but the snapshots one: threads
// says 9 and its rows carry 8 values. A column added here needs its value at the same place in the
// row that is built for it.
const TableColumns kTables[kRowTables] = {
    {"snapshots",
     "file, sha256, format, host, taken, boot_id, kernel, vumo_version, processes, threads, modules, processes_cut, "
     "modules_cut, semaphores_cut, shared_memory_cut, files_cut, collected_as",
     17},
    {"processes",
     "snapshot, pid, ppid, sid, type, type_name, status, threads, sys_time, user_time, module, program, uid, user, "
     "started, start_ticks, args, rss, vsz, ruid, real_user, identity, cgroup, unit, container, pid_ns, mnt_ns, "
     "net_ns, uts_ns, ipc_ns, user_ns, cgroup_ns",
     32},
    {"threads", "snapshot, pid, tid, slot, priority, state, block, sys_time, user_time", 9},
    {"args", "snapshot, pid, position, arg", 4},
    {"users", "snapshot, uid, name", 3},
    {"modules", "snapshot, handle, type, segments, imports, path", 6},
    {"import_rows", "snapshot, module, position, handle", 4},
    {"semaphores", "snapshot, idx, requests, flags, ref_count, name, key, ipc_id, uid, mode, user", 11},
    {"shared_memory", "snapshot, handle, selector, ref_count, name, key, ipc_id, uid, mode, user", 10},
    {"files",
     "snapshot, path, open_count, sfn, ref_count, flags, access_mode, volume, attributes, attrib, size, position",
     12},
    {"fd_rows", "snapshot, pid, fd, file", 4},
    {"map_rows", "snapshot, pid, handle", 3},
    {"sockets",
     "snapshot, pid, fd, family, protocol, local_address, local_port, remote_address, remote_port, state, inode, "
     "net_ns, peer",
     13},
    {"process_stats",
     "snapshot, pid, state, nice, processor, user_ticks, system_ticks, child_user_ticks, child_system_ticks, "
     "minor_faults, major_faults, voluntary_switches, involuntary_switches, read_chars, write_chars, read_calls, "
     "write_calls, read_bytes, write_bytes, cancelled_write_bytes",
     20},
    {"host_stats",
     "snapshot, host, boot_id, uptime_ns, ticks_per_second, cpus, user_ticks, nice_ticks, system_ticks, idle_ticks, "
     "iowait_ticks, irq_ticks, softirq_ticks, steal_ticks, guest_ticks, guest_nice_ticks, context_switches, forks, "
     "running, blocked, load1, load5, load15, mem_total, mem_free, mem_available, buffers, cached, swap_total, "
     "swap_free, shmem, slab, swap_in_pages, swap_out_pages, major_faults, cpu_some_avg10, cpu_some_us, "
     "memory_some_avg10, memory_some_us, memory_full_us, io_some_avg10, io_some_us, io_full_us",
     43},
    {"cpu_stats",
     "snapshot, cpu, user_ticks, nice_ticks, system_ticks, idle_ticks, iowait_ticks, irq_ticks, softirq_ticks, "
     "steal_ticks",
     10},
    {"disk_stats", "snapshot, device, reads, read_bytes, writes, write_bytes, io_ms", 7},
    {"net_stats", "snapshot, net_ns, interface, rx_bytes, rx_packets, tx_bytes, tx_packets", 7},
    {"cgroup_stats",
     "snapshot, cgroup, unit, container, cpu_us, user_us, system_us, memory, io_read_bytes, io_write_bytes, "
     "cpu_pressure_us, memory_pressure_us, io_pressure_us",
     13},
};

// One row's values, built left to right.
struct Row {
    // Room for the widest row, host_stats with 42 values. The operators don't check count against
    // it, so a table wider than 64 columns needs a larger array.
    RowValue values[64];
    int count = 0;
    // Callers write std::int64_t{v} for narrower fields. The braces refuse a 64-bit unsigned value
    // at compile time, which has to go through whole() instead.
    Row& operator<<(std::int64_t v) {
        values[count++] = {RowValue::kInteger, v, {}};
        return *this;
    }
    // Keeps the view, not the bytes: a temporary string must be passed through keep() in
    // imageRows, or the sink would read freed memory.
    Row& operator<<(std::string_view v) {
        values[count++] = {RowValue::kText, 0, v};
        return *this;
    }
    Row& operator<<(double v) {
        values[count++] = {RowValue::kReal, 0, {}, v};
        return *this;
    }
    Row& operator<<(std::nullptr_t) {
        values[count++] = {};
        return *this;
    }
    Row& operator<<(const RowValue& v) {
        values[count++] = v;
        return *this;
    }
    // Lets an optional value be passed as a pointer. A C string would also land here and be taken
    // as a pointer to one char, which is why the callers wrap it in std::string_view first.
    template <class T>
    Row& operator<<(const T* v) {  // null: NULL
        return v != nullptr ? *this << *v : *this << nullptr;
    }
};

// A reading's 64-bit value as SQL's integer, which holds 63 bits.
std::int64_t whole(std::uint64_t v) {
    // Values above INT64_MAX are held at INT64_MAX, so a huge counter stays the largest number
    // instead of turning negative.
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : INT64_MAX;
}

// Drops leading blanks and leaves trailing ones. The result points into text, which must not be
// null and must outlive the row.
std::string_view trimmed(const char* text) {
    std::string_view v(text);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return v;
}

// The attribute letters for every 6-bit value, as the listing shows them,
// held for the whole run (a sink may bind them where they lie).
std::string_view attributeText(std::uint16_t attributes) {
    // Built once, on the first call, with each text copied into a string of its own. The vector
    // doesn't change afterwards, so views into it hold until the program ends.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (int a = 0; a < 64; ++a) t.emplace_back(attrib(a));
        return t;
    }();
    // The mask keeps the index within the 64 texts: attributes of 0x41 show the letters of 0x01.
    // The number itself goes into the row unmasked, in the column before.
    return texts[attributes & 0x3F];
}

// A socket's family, protocol and state as words.
const char* familyName(std::uint8_t family) {
    switch (family) {
        case kFamilyUnix: return "unix";
        case kFamilyInet: return "inet";
        case kFamilyInet6: return "inet6";
        case kFamilyNetlink: return "netlink";
        case kFamilyPacket: return "packet";
        default: return "unknown";
    }
}
// Null means that the family has no protocol words here; socketColumns then writes NULL for an
// unknown family and the kind's number as text for the others. Within a known family the last word
// takes whatever is left: an inet socket that is neither TCP nor UDP reads "raw".
const char* protocolName(const SocketFacts& k) {
    if (k.family == kFamilyInet || k.family == kFamilyInet6)
        return k.kind == kKindTcp ? "tcp" : k.kind == kKindUdp ? "udp" : "raw";
    if (k.family == kFamilyUnix) return k.kind == kKindStream ? "stream" : k.kind == kKindDgram ? "dgram" : "seqpacket";
    return nullptr;
}
// Indexed by the state's number, so the order matters: 1 is ESTABLISHED and 10 is LISTEN. Entry 0
// is null and must not reach a string_view; socketColumns tests for 0 before it looks here. The
// highest state it can name is 12.
const char* const kStates[13] = {nullptr,      "ESTABLISHED", "SYN_SENT", "SYN_RECV",   "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
                                 "CLOSE",      "CLOSE_WAIT",  "LAST_ACK", "LISTEN",     "CLOSING",   "NEW_SYN_RECV"};

// A record's text, or the exact bytes the readings keep beside it.
std::string_view exactOr(const ExactReading& e, const char* record) {
    return e.differs ? e.bytes : std::string_view(record);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day) {
    // Moves day 0 to 0000-03-01. With years that begin in March the leap day falls at the year's
    // end, so the month arithmetic below needs no leap-year case.
    days += 719468;
    // An era is 400 years, 146097 days. Division in C++ rounds towards zero, so negative days are
    // shifted first to round down: -1 gives era -1, not 0.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days gone by in the era so that a plain division by 365 gives the year.
    // For 1970-01-01 the day of the era is 135080, and (135080 - 92 + 3 - 0) / 365 is 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March as 0; five of them in a row have 153 days. Day 306 of the year
    // gives 10, which the lines below turn into January, day 1, and the year goes up by one
    // because January and February belong to the March year before: 369 + 1600 + 1 = 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<std::int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// The machine's figures, where the readings keep them: its own row, a row a
// processor, a disk, a network interface and a control group.
// (m's texts are bound where they lie: it lives until the sink's end.)
bool machineRows(const MachineUsage& m, const ReadingsView& beside, const ImageFacts& facts, RowSink* sink) {
    // An image without machine figures is no failure: it gives no rows to these tables and the
    // caller goes on to end().
    if (!m.read) return true;
    // Empty text becomes NULL. The view points into the string passed in, so this is for strings
    // that outlive the sink's work, such as those of facts.
    const auto text = [](const std::string& v) { return v.empty() ? RowValue{} : RowValue{RowValue::kText, 0, v}; };
    Row host;
    host << text(facts.host) << text(facts.bootId);
    if (m.uptimeNanos != 0) host << whole(m.uptimeNanos);
    else host << nullptr;
    // From here to the pressure figures the loops append whole arrays, so the order of the
    // elements in m is the order of the host_stats columns. Neither can be changed alone.
    host << std::int64_t{beside.ticksPerSecond} << static_cast<std::int64_t>(m.cpus.size());
    for (const std::uint64_t v : m.cpuTotal) host << whole(v);
    for (const std::uint64_t v : {m.contextSwitches, m.forks, m.running, m.blocked}) host << whole(v);
    // Loads are kept in hundredths: 150 is written as 1.5.
    for (const std::uint32_t v : m.load) host << v / 100.0;
    for (const std::uint64_t v : m.memory) host << whole(v);
    for (const std::uint64_t v : {m.swapIn, m.swapOut, m.majorFaults}) host << whole(v);
    // Pressure: the share of the last ten seconds, and the microseconds
    // stalled since boot; NULL where the kernel has none.
    const PressureFacts& cpu = m.pressure[0];
    const PressureFacts& memory = m.pressure[1];
    const PressureFacts& io = m.pressure[2];
    // Both helpers append one value whether or not the figure is known, which keeps the later
    // columns in place. "some" and "full" are known separately, and the processor's "full" has no
    // column.
    auto avg = [&host](const PressureFacts& p) {
        if (p.some) host << p.someAvg10 / 100.0;
        else host << nullptr;
    };
    auto total = [&host](bool known, std::uint64_t v) {
        if (known) host << whole(v);
        else host << nullptr;
    };
    avg(cpu);
    total(cpu.some, cpu.someTotal);
    avg(memory);
    total(memory.some, memory.someTotal);
    total(memory.full, memory.fullTotal);
    avg(io);
    total(io.some, io.someTotal);
    total(io.full, io.fullTotal);
    if (!sink->row(kHostStatsRow, host.values, host.count)) return false;
    for (std::size_t c = 0; c < m.cpus.size(); ++c) {
        Row row;
        row << static_cast<std::int64_t>(c);
        // The first eight counters, user to steal; the two guest columns exist in host_stats
        // alone.
        for (std::size_t s = 0; s < 8; ++s) row << whole(m.cpus[c][s]);
        if (!sink->row(kCpuStatsRow, row.values, row.count)) return false;
    }
    for (const MachineUsage::Disk& d : m.disks) {
        Row row;  // sectors are 512 bytes whatever the disk's own
        // The limit is tested before multiplying, since the product could wrap 64 bits and look
        // like a small number. 2048 sectors give 1048576 bytes; a count above INT64_MAX / 512
        // gives INT64_MAX.
        row << std::string_view(d.name) << whole(d.reads) << whole(d.readSectors > INT64_MAX / 512 ? INT64_MAX : d.readSectors * 512)
            << whole(d.writes) << whole(d.writeSectors > INT64_MAX / 512 ? INT64_MAX : d.writeSectors * 512) << whole(d.ioMillis);
        if (!sink->row(kDiskStatsRow, row.values, row.count)) return false;
    }
    for (const MachineUsage::Interface& n : m.interfaces) {
        Row row;
        row << whole(n.netns) << std::string_view(n.name) << whole(n.rxBytes) << whole(n.rxPackets) << whole(n.txBytes)
            << whole(n.txPackets);
        if (!sink->row(kNetStatsRow, row.values, row.count)) return false;
    }
    for (const MachineUsage::Group& g : m.groups) {
        // placeOf reads the text of a cgroup file, so the path is dressed up as one such line. The
        // line dies with this turn of the loop, while the row's values must last until end().
        const std::string line = "0::" + g.path + "\n";
        const Place where = placeOf(line);
        Row row;
        row << std::string_view(g.path);
        // Carries the view over from line to g.path, which lives long enough. The 3 is the length
        // of "0::": a unit found at offset 17 of the line begins at offset 14 of the path.
        if (!where.unit.empty()) row << std::string_view(g.path).substr(where.unit.data() - line.data() - 3, where.unit.size());
        else row << nullptr;
        if (!where.container.empty())
            row << std::string_view(g.path).substr(where.container.data() - line.data() - 3, where.container.size());
        else row << nullptr;
        for (std::size_t i = 0; i < 9; ++i) {
            // Bit i of known says whether value i was read, so a counter that is really 0 stays
            // apart from one that is missing, which becomes NULL.
            if (g.known & (1u << i)) row << whole(g.values[i]);
            else row << nullptr;
        }
        if (!sink->row(kCgroupStatsRow, row.values, row.count)) return false;
    }
    return true;
}
}  // namespace

// The reference is to static storage and stays valid for the whole run. t must be a real table:
// kRowTables is the count, one past the last entry.
const TableColumns& tableColumns(RowTable t) { return kTables[t]; }

std::string startedText(std::uint64_t bootTime, std::uint32_t ticksPerSecond, std::uint64_t startTicks) {
    constexpr std::uint64_t kLast = 253402300799ull;  // 9999-12-31T23:59:59Z
    // Ticks of 0 would divide by zero below, and a boot time beyond kLast would make the
    // subtraction after it wrap.
    if (ticksPerSecond == 0 || bootTime > kLast) return "";
    // Whole seconds; the fraction is dropped. With 100 ticks a second, 12345 ticks are 123
    // seconds, and a boot time of 1000 then gives 1970-01-01T00:18:43Z.
    const std::uint64_t after = startTicks / ticksPerSecond;
    if (after > kLast - bootTime) return "";  // no wrap: past the year 9999 is no time a machine has
    const std::uint64_t t = bootTime + after;
    std::int64_t year;
    unsigned month, day;
    civil(static_cast<std::int64_t>(t / 86400), &year, &month, &day);
    const unsigned s = static_cast<unsigned>(t % 86400);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(year), month, day,
                  s / 3600, s / 60 % 60, s % 60);
    return text;
}

// True doesn't mean that rows were written: an image the sink declines also returns true, with
// *added left false. After a false return *added may already be true, as it is set once begin()
// accepts and isn't taken back when a later row fails.
bool imageRows(const LoadedImage& image, const ImageOrigin& origin, RowSink* sink, bool* added) {
    *added = false;
    const QTOPLEVEL* top = useImage(image);
    const ImageFacts& facts = image.facts;
    const ReadingsView& beside = image.readings;
    // Texts made here live until the image's last row has gone to the sink.
    std::deque<std::string> made;
    // Stores a text and returns a view of it. A deque doesn't move its elements when one is added
    // at the end; a vector would, and that would break views of short strings, whose bytes lie
    // inside the string object.
    auto keep = [&made](std::string text) -> std::string_view { return made.emplace_back(std::move(text)); };

    const bool wide = hasWideIds(top);
    ModuleIndex index;
    indexModules(top, &index);
    const SectionCuts cut = sectionCuts(top);
    const GlobalRecord* g = snapAt<GlobalRecord>(top, top->globalRec);
    // Gives a pointer so that the row's pointer operator can write NULL, both where the image has
    // no facts and where the one asked for is empty.
    auto fact = [&](const std::string& v) -> const std::string* { return facts.present && !v.empty() ? &v : nullptr; };
    const std::string fileName = origin.file != nullptr ? origin.file : "";
    const std::string asName = origin.collectedAs != nullptr ? origin.collectedAs : "";
    const std::string_view fileView(fileName), asView(asName);
    Row snapshot;
    // The one row that is complete as it stands, with all 17 columns. Without a global record the
    // process, thread and module counts are written as 0, not NULL.
    snapshot << (origin.file != nullptr ? &fileView : nullptr) << std::string_view(origin.sha256)
             << std::int64_t{image.version} << fact(facts.host) << fact(facts.taken) << fact(facts.bootId)
             << fact(facts.kernel) << fact(facts.version) << std::int64_t{g != nullptr ? g->processes : 0}
             << std::int64_t{g != nullptr ? g->threads : 0} << std::int64_t{g != nullptr ? g->modules : 0}
             << whole(cut.processes) << whole(cut.modules) << whole(cut.semaphores) << whole(cut.sharedMemory)
             << whole(cut.files) << (origin.collectedAs != nullptr ? &asView : nullptr);
    // Three answers: above 0 the image is to be added, 0 means it is not and that this is fine,
    // below 0 the sink failed. Nothing else may be sent before this is known.
    const int begun = sink->begin(snapshot.values, snapshot.count);
    if (begun <= 0) return begun == 0;
    *added = true;

    // A user's name, as the captured machine gave it, or NULL.
    auto user = [&](bool known, std::uint32_t uid) -> RowValue {
        // NULL for three reasons alike: the uid isn't known, the image has no readings, or they
        // hold no name for it.
        std::string_view name;
        if (known && beside.present && userName(beside, uid, &name)) return {RowValue::kText, 0, name};
        return {};
    };
    // The exact name of the module a handle names (the first record of that
    // handle in chain order, as every listing resolves it), or "???".
    auto moduleText = [&](std::uint16_t handle) -> std::string_view {
        // The binary search relies on byHandle being sorted by handle. lower_bound stops at the
        // first entry not below the handle, so the comparison after it tells a match from a gap.
        const auto found = std::lower_bound(index.byHandle.begin(), index.byHandle.end(), handle,
                                            [](const ModuleIndex::Entry& e, std::uint16_t h) { return e.handle < h; });
        if (found == index.byHandle.end() || found->handle != handle) return "???";
        const char* name = snapAt<char>(top, found->record->name);
        if (name == nullptr) return "???";
        // The entry's position in the chain finds its reading, which may hold a name the record
        // could not keep exactly.
        return beside.present ? exactOr(moduleReading(beside, found->position), name) : std::string_view(name);
    };

    // Read here although its rows come last: the views machineRows binds point into this object,
    // so it has to outlive the call to end() at the bottom.
    const MachineUsage machine = beside.present ? machineReading(beside) : MachineUsage{};
    // The sockets, decoded once; a socket's columns from its facts.
    std::vector<SocketFacts> sockets;
    // Decoded in index order, because a process names its sockets by their index in this list.
    if (beside.present)
        for (std::size_t i = 0; i < beside.sockets.size(); ++i) sockets.push_back(socketReading(beside, i));
    // Appends the ten columns from family to peer. Every branch must give its full number of
    // values, NULLs included, or the columns after it would shift.
    auto socketColumns = [&](Row& row, const SocketFacts& k) {
        row << std::string_view(familyName(k.family));
        if (const char* p = protocolName(k)) row << std::string_view(p);
        else if (k.family == kFamilyUnknown) row << nullptr;
        else row << keep(std::to_string(k.kind));
        if (k.family == kFamilyInet || k.family == kFamilyInet6) {
            // Scratch space, reused for both addresses, so keep() copies the text before the
            // second call overwrites it. The IPv6 length is enough for IPv4 too.
            char text[INET6_ADDRSTRLEN];
            const int af = k.family == kFamilyInet ? AF_INET : AF_INET6;
            row << keep(inet_ntop(af, k.local, text, sizeof text)) << std::int64_t{k.localPort};
            row << keep(inet_ntop(af, k.remote, text, sizeof text)) << std::int64_t{k.remotePort};
        } else if (k.family == kFamilyUnix && k.nameKind != kUnixNoName) {
            // An abstract name as the system's own tables write it: '@' and
            // its bytes, a NUL among them as '@' (no engine's text holds a
            // NUL alike; the image keeps the bytes exactly).
            std::string name = k.name;
            // A name of the bytes a, NUL, b becomes "@a@b". The NULs are replaced first and the
            // leading '@' is put in afterwards. A name that is a path goes through unchanged.
            if (k.nameKind == kUnixAbstract) {
                std::replace(name.begin(), name.end(), '\0', '@');
                name.insert(0, 1, '@');
            }
            row << keep(std::move(name)) << nullptr << nullptr << nullptr;
        } else {
            row << nullptr << nullptr << nullptr << nullptr;
        }
        if (k.state != 0) row << std::string_view(kStates[k.state]);
        else row << nullptr;
        row << whole(k.inode);
        if (k.netns != 0) row << whole(k.netns);
        else row << nullptr;
        // The peer is written for Unix sockets alone, and 0 means that none is known.
        if (k.family == kFamilyUnix && k.peer != 0) row << whole(k.peer);
        else row << nullptr;
    };

    // The files first: a descriptor names its file by its place in the
    // chain, and a sink may keep the file for it.
    std::size_t place = 0;  // of the record in its section, as the readings count them
    // place goes up in the loop's own step, so a skipped closing record is counted as well. That
    // keeps it in line with the readings and with the file numbers in fd_rows.
    for (const FileRecord* f = snapAt<FileRecord>(top, top->fileRec); f != nullptr && f->recType == kFileRecordType;
         f = snapAt<FileRecord>(top, f->next), ++place) {
        const OpenFileEntry* e = snapAt<OpenFileEntry>(top, f->entries);
        if (e == nullptr) break;  // as the listing ends
        if (closingOf(f->path, kClosingFiles)) continue;
        // The record keeps 32 bits (4 GiB and more reads 4294967295); the
        // readings keep the size whole.
        const FileReading x = beside.present && place < beside.files.size() ? fileReading(beside, place) : FileReading{};
        Row row;
        row << exactOr(x.path, f->path) << std::int64_t{f->openCount} << std::int64_t{e->sfn}
            << std::int64_t{e->refCount} << std::int64_t{e->flags} << std::int64_t{e->accessMode}
            << std::int64_t{e->volumeHandle} << std::int64_t{e->attributes} << attributeText(e->attributes)
            << (beside.present ? whole(x.size) : std::int64_t{e->size}) << static_cast<std::int64_t>(place);
        if (!sink->row(kFilesRow, row.values, row.count)) return false;
    }
    place = 0;
    // A process's own row is sent at the end of its turn, after its threads and other dependent
    // rows, because the sums and columns are gathered on the way.
    for (const ProcessRecord* p = firstProcess(top); p != nullptr; p = nextProcess(top, p), ++place) {
        const char* program = module(p->moduleHandle, top, index);
        if (closingOf(program, kClosingProcesses)) continue;
        const ProcessIds ids = processIds(top, p, wide);
        std::int64_t sys = 0, userTime = 0;
        for (unsigned t = 0; t < p->threadCount; ++t) {
            const ThreadRecord* th = threadAt(top, p, t);
            // A thread that can't be found ends the walk. The two time sums then cover the threads
            // seen so far, while the threads column still gives the record's own count.
            if (th == nullptr) break;
            sys += th->sysTime;
            userTime += th->userTime;
            Row thread;
            thread << std::int64_t{ids.pid} << std::int64_t{threadId(th, wide)} << std::int64_t{th->slot}
                   << std::int64_t{th->priority} << std::int64_t{th->state} << std::int64_t{th->blockId}
                   << std::int64_t{th->sysTime} << std::int64_t{th->userTime};
            if (!sink->row(kThreadsRow, thread.values, thread.count)) return false;
        }
        Row process;
        // These eleven values come from the record and exist for every process. The twenty after
        // them depend on the readings.
        process << std::int64_t{ids.pid} << std::int64_t{ids.ppid} << std::int64_t{p->sid}
                << std::int64_t{p->processType} << trimmed(type(static_cast<int>(p->processType)))
                << std::int64_t{p->status} << std::int64_t{p->threadCount} << sys << userTime
                << std::int64_t{p->moduleHandle} << moduleText(p->moduleHandle);
        const ProcessReading r = beside.present && place < beside.processes.size() ? processReading(beside, place)
                                                                                   : ProcessReading{};
        const ProcessFacts& f = r.facts;
        if (f.known) {
            const std::string started = startedText(beside.bootTime, beside.ticksPerSecond, f.startTicks);
            // The readable command line: the arguments apart by blanks (kept
            // so by an older image); the exact ones are rows of args.
            std::string_view args = r.argsBytes;
            // An older image's text is used as it stands and gives no args rows. Otherwise the
            // arguments are split: "ls" and "-l" become rows 0 and 1, and "ls -l" the readable
            // column. An argument that itself holds a blank can be told apart in the rows alone.
            if (!f.older) {
                const std::vector<std::string_view> list = splitArgs(r.argsBytes);
                std::string joined;
                for (std::size_t a = 0; a < list.size(); ++a) {
                    if (a > 0) joined += ' ';
                    joined += list[a];
                    Row arg;
                    arg << std::int64_t{ids.pid} << static_cast<std::int64_t>(a) << list[a];
                    if (!sink->row(kArgsRow, arg.values, arg.count)) return false;
                }
                args = keep(std::move(joined));
            }
            process << std::int64_t{f.uid} << user(true, f.uid);
            if (started.empty()) process << nullptr;
            else process << keep(started);
            // Resident and virtual sizes are divided by 1024 here: an rss of 5242880 is written as
            // 5120.
            process << whole(f.startTicks) << args << whole(f.rss / 1024) << whole(f.vsize / 1024);
            if (f.older) process << nullptr << nullptr;
            else process << std::int64_t{f.ruid} << user(true, f.ruid);
            if (f.identity != 0) process << whole(f.identity);
            else process << nullptr;
            // Who holds which file, and who maps which module.
            for (std::uint32_t k = 0; k < r.descriptorCount; ++k) {
                const auto [fd, file] = descriptorAt(r, k);
                Row row;
                // file is the number in the files table's position column, not a count of the rows
                // given there, so the two can be joined although closing records were left out.
                row << std::int64_t{ids.pid} << std::int64_t{fd} << std::int64_t{file};
                if (!sink->row(kFdRowsRow, row.values, row.count)) return false;
            }
            for (std::uint16_t k = 0; k < r.mapCount; ++k) {
                Row row;
                row << std::int64_t{ids.pid} << std::int64_t{mapAt(r, k)};
                if (!sink->row(kMapRowsRow, row.values, row.count)) return false;
            }
            // Where it lives, and the sockets it holds.
            const Place where = placeOf(r.cgroupBytes, f.cgroupsCut);
            auto text = [](std::string_view v) -> RowValue { return v.empty() ? RowValue{} : RowValue{RowValue::kText, 0, v}; };
            // NULL covers both cases, groups that weren't read and a group without a unit or
            // container.
            if (f.cgroupsRead) process << text(where.cgroup) << text(where.unit) << text(where.container);
            else process << nullptr << nullptr << nullptr;
            for (const std::uint64_t ns : f.namespaces) {
                if (ns != 0) process << whole(ns);
                else process << nullptr;
            }
            for (std::uint32_t k = 0; k < r.socketCount; ++k) {
                const auto [fd, index] = socketAt(r, k);
                Row row;
                row << std::int64_t{ids.pid} << std::int64_t{fd};
                // index is the socket's place in the list decoded above; in this scope it hides
                // the module index of the same name.
                socketColumns(row, sockets[index]);
                if (!sink->row(kSocketsRow, row.values, row.count)) return false;
            }
            // What it consumed, as counters since it started.
            if (const ProcessUsage& u = f.usage; u.read) {
                Row row;
                // One letter made into a C string. The array is gone after this block, hence the
                // copy through keep().
                const char state[2] = {u.state, '\0'};
                row << std::int64_t{ids.pid} << keep(state) << std::int64_t{u.nice} << std::int64_t{u.processor}
                    << whole(u.userTicks) << whole(u.systemTicks) << whole(u.childUserTicks) << whole(u.childSystemTicks)
                    << whole(u.minorFaults) << whole(u.majorFaults);
                // Switches and I/O counts have flags of their own, so a process can have processor
                // times and still NULL here, which is not the same as 0.
                if (u.switchesRead) row << whole(u.voluntarySwitches) << whole(u.involuntarySwitches);
                else row << nullptr << nullptr;
                for (const std::uint64_t v : {u.readChars, u.writeChars, u.readCalls, u.writeCalls, u.readBytes,
                                              u.writeBytes, u.cancelledWriteBytes}) {
                    if (u.ioRead) row << whole(v);
                    else row << nullptr;
                }
                if (!sink->row(kProcessStatsRow, row.values, row.count)) return false;
            }
        } else {
            // One NULL for each column from uid to cgroup_ns, making 31 values with the eleven
            // above. A new column filled from the readings has to raise this number too.
            for (int c = 0; c < 20; ++c) process << nullptr;
        }
        if (!sink->row(kProcessesRow, process.values, process.count)) return false;
    }
    if (beside.present) {
        for (const std::uint32_t at : beside.users) {
            Row row;
            std::uint32_t uid = 0;
            // Puts the uid together from four bytes, lowest first, whatever the byte order of the
            // machine that runs this: E8 03 00 00 gives 1000.
            for (int b = 0; b < 4; ++b) uid |= static_cast<std::uint32_t>(beside.bytes[at + b]) << (8 * b);
            std::string_view name;
            userName(beside, uid, &name);
            row << std::int64_t{uid} << name;
            if (!sink->row(kUsersRow, row.values, row.count)) return false;
        }
    }
    place = 0;
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next), ++place) {
        const char* name = snapAt<char>(top, m->name);
        // The closing records: the section's own, and the one that holds the
        // text of the process section's.
        if (name != nullptr && (closingOf(name, kClosingModules) || closingOf(name, kClosingProcesses))) continue;
        Row module;
        module << std::int64_t{m->handle} << std::int64_t{m->moduleType} << std::int64_t{m->segmentCount}
               << std::int64_t{m->importCount}
               << (name == nullptr ? std::string_view("???")
                   : beside.present ? exactOr(moduleReading(beside, place), name)
                                    : std::string_view(name));
        if (!sink->row(kModulesRow, module.values, module.count)) return false;
        // The imports follow in the record as 2-byte handles, so entry k lies 2 * k past the
        // field's address: entry 3 is 6 bytes in. Going through snapAt for each one lets the walk
        // stop at the first that gives null.
        const Addr imports = snapAddressOf(top, m) + offsetof(ModuleRecord, imports);
        for (std::uint32_t k = 0; k < m->importCount; ++k) {
            const ImportEntry* entry = snapAt<ImportEntry>(top, imports + 2 * k);
            if (entry == nullptr) break;
            Row import;
            import << std::int64_t{m->handle} << std::int64_t{k} << std::int64_t{entry->handle};
            if (!sink->row(kImportRowsRow, import.values, import.count)) return false;
        }
    }
    // Key, id, owner, mode and the owner's name of the object at a place in
    // its chain: NULL where the image does not say (or for a POSIX object's
    // key and id).
    auto ipcColumns = [&](Row& row, const IpcReading* x) {
        // Tested apart, as an object may have a known owner and no key or id. x is read under
        // these flags alone, so a null pointer gives five NULLs.
        const bool sysv = x != nullptr && x->facts.sysv, known = x != nullptr && x->facts.known;
        if (sysv) row << std::int64_t{x->facts.key} << std::int64_t{x->facts.id};
        else row << nullptr << nullptr;
        if (known) row << std::int64_t{x->facts.uid} << std::int64_t{x->facts.mode};
        else row << nullptr << nullptr;
        row << user(known, known ? x->facts.uid : 0);
    };
    place = 0;
    // The section opens with a header, so the first record lies kSem16HeaderSize past its start.
    // An offset of 0 means no section and must be caught before the header's size is added, or it
    // would no longer look like 0.
    const Sem16Record* sem = top->sem16Rec == 0 ? nullptr : snapAt<Sem16Record>(top, top->sem16Rec + kSem16HeaderSize);
    // The record whose next is 0 ends the chain and isn't given as a row itself.
    for (; sem != nullptr && sem->next != 0; sem = snapAt<Sem16Record>(top, sem->next), ++place) {
        if (closingOf(sem->name, kClosingSemaphores)) continue;
        const IpcReading x = beside.present && place < beside.semaphores.size() ? semaphoreReading(beside, place)
                                                                               : IpcReading{};
        Row row;
        row << std::int64_t{sem->index} << std::int64_t{sem->requests} << std::int64_t{sem->flags}
            << std::int64_t{sem->refCount} << exactOr(x.name, sem->name);
        ipcColumns(row, beside.present ? &x : nullptr);
        if (!sink->row(kSemaphoresRow, row.values, row.count)) return false;
    }
    place = 0;
    // Ends the same way as the semaphores, at the record whose next is 0, but this section has no
    // header to step over.
    for (const SharedMemRecord* s = snapAt<SharedMemRecord>(top, top->sharedMemRec); s != nullptr && s->next != 0;
         s = snapAt<SharedMemRecord>(top, s->next), ++place) {
        if (closingOf(s->name, kClosingSharedMemory)) continue;
        const IpcReading x = beside.present && place < beside.sharedMemory.size() ? sharedMemoryReading(beside, place)
                                                                                 : IpcReading{};
        Row row;
        row << std::int64_t{s->handle} << std::int64_t{s->selector} << std::int64_t{s->refCount}
            << exactOr(x.name, s->name);
        ipcColumns(row, beside.present ? &x : nullptr);
        if (!sink->row(kSharedMemoryRow, row.values, row.count)) return false;
    }
    if (!machineRows(machine, beside, facts, sink)) return false;
    // Must come before the return, while made, sockets and machine still exist: the sink may hold
    // views into them until this call is done.
    return sink->end();  // what was made here may go once the sink has taken it
}
