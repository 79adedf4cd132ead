/*
 * Turns the readings of a snapshot into one run of bytes and back. encodeReadings writes them in a
 * fixed order with no index; checkReadings walks that order once against the snapshot's outline,
 * refuses what breaks its rules, and notes in a ReadingsView where entries begin. The reading
 * functions then decode from those offsets with no bounds checks of their own, so they need a view
 * that checkReadings filled, and bytes that outlive it. toReadings uses them to build a form that
 * owns its data. A change of layout must be made in encoder, check and decoder together.
 */
#include "platform/readings/readings.h"

#include <algorithm>
#include <cstring>

#include "platform/safetext.h"

namespace {
// Text flags: the record's text is exact; the exact bytes follow; they
// follow and were cut at kMaxExactText.
constexpr std::uint8_t kTextSame = 0, kTextDiffers = 1, kTextCut = 3;
// Process flags.
constexpr std::uint8_t kProcessRead = 1, kProcessArgsCut = 2, kProcessOlder = 4;

// Appends each part of the format at the end of bytes. Nothing is aligned or padded, so a field's
// place follows from the sizes of all that came before it.
struct Out {
    std::vector<unsigned char> bytes;
    template <class T>
    void num(T v) {
        // Lowest byte first, whatever the machine's own order: the 16-bit 0x1234 becomes 34 12. A
        // negative number keeps its two's complement, so an 8-bit -5 is written as FB.
        for (std::size_t i = 0; i < sizeof v; ++i) bytes.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i)));
    }
    void text(std::string_view t) { bytes.insert(bytes.end(), t.begin(), t.end()); }
    // One flag byte, and only for a text that differs its 16-bit length and bytes. When differs is
    // false, cut and bytes are not looked at.
    void exact(const ExactText& t) {
        num<std::uint8_t>(!t.differs ? kTextSame : t.cut ? kTextCut : kTextDiffers);
        if (!t.differs) return;
        num<std::uint16_t>(static_cast<std::uint16_t>(t.bytes.size()));
        text(t.bytes);
    }
    // Bit 1 says that owner and mode are known, bit 2 that key and id are there. Key and id come
    // first in the bytes although their bit is the higher one; checkIpc and ipcAt rely on this
    // order.
    void ipc(const Readings::Ipc& o) {
        const IpcFacts& f = o.facts;
        num<std::uint8_t>(static_cast<std::uint8_t>((f.known ? 1 : 0) | (f.sysv ? 2 : 0)));
        if (f.sysv) {
            num<std::uint32_t>(f.key);
            num<std::uint32_t>(f.id);
        }
        if (f.known) {
            num<std::uint32_t>(f.uid);
            num<std::uint32_t>(f.mode);
        }
        exact(o.name);
    }
};

// Builds the number byte by byte, the inverse of Out::num. It works at any address, which matters
// because the fields are not aligned. It reads sizeof(T) bytes without asking whether they exist.
template <class T>
T le(const unsigned char* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

// Reads in order, each byte once; once anything is missing or wrong, every
// later read fails.
struct In {
    const unsigned char* start;
    std::size_t size;
    std::size_t at = 0;
    bool ok = true;
    // Cannot wrap below 0, because at moves on only after a read was found to fit.
    std::size_t left() const { return size - at; }
    template <class T>
    T num() {
        // A failed read returns 0 and clears ok for good. Callers may thus read several fields in
        // a row and test ok once, as long as no loop or index relies on the 0 meanwhile.
        if (!ok || left() < sizeof(T)) {
            ok = false;
            return 0;
        }
        const T v = le<T>(start + at);
        at += sizeof(T);
        return v;
    }
    // The length is compared with what is left, not added to the position, so a huge length cannot
    // wrap round the test. The view points into the input and nothing is copied.
    std::string_view bytes(std::size_t len) {
        if (!ok || left() < len) {
            ok = false;
            return {};
        }
        const std::string_view v(reinterpret_cast<const char*>(start + at), len);
        at += len;
        return v;
    }
    // A count of entries of at least `least` bytes each, which must equal `expected`.
    bool count(std::size_t least, std::size_t expected) {
        const std::uint32_t n = num<std::uint32_t>();
        // The second test refuses a count that the bytes left could not hold, even if each entry
        // were as small as it can be.
        if (ok && (n != expected || n > left() / least)) ok = false;
        return ok;
    }
    // Gives false, so that a caller can mark the input as bad and return in one statement.
    bool fail() { return ok = false; }
};

// No path, name or control-group line that the kernel gives holds a NUL
// (the C strings it takes and gives end at one), so a kept text that holds
// one was written by no writer of ours: refused, as every other byte that no
// writer writes. It matters beyond the rule: a NUL cannot reach every engine
// alike (PostgreSQL's texts hold none, and psql reads a COPY line only up to
// it), and what one engine cannot hold, none is given.
bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The NUL-terminated text at an offset of the snapshot's texts.
std::string_view textAt(const SnapshotOutline& o, std::uint32_t at) {
    return std::string_view(reinterpret_cast<const char*>(o.texts + at));
}

// An exact text beside a record whose text is `record`: the flag, and the
// bytes where they differ from it, which must clean to exactly it.
bool checkExact(In* in, std::string_view record) {
    const std::uint8_t flag = in->num<std::uint8_t>();
    if (flag == kTextSame) return in->ok;
    // The flag 2, cut without differing, is written by no branch of Out::exact and is refused.
    if (flag != kTextDiffers && flag != kTextCut) return in->fail();
    const std::uint16_t len = in->num<std::uint16_t>();
    // A text counts as cut only at exactly kMaxExactText bytes; a shorter one with the cut flag
    // contradicts itself.
    if (len == 0 || len > kMaxExactText || (flag == kTextCut && len != kMaxExactText)) return in->fail();
    const std::string_view raw = in->bytes(len);
    // Bytes equal to the record's text would have been written as kTextSame, so one reading has
    // one form.
    if (!in->ok || raw == record || holdsNul(raw)) return in->fail();
    char clean[kMaxText];
    // The cleaning is done again here and compared, which ties the exact bytes to the record they
    // stand beside.
    const std::size_t n = safeText(clean, sizeof clean, raw.data(), raw.size());
    return std::string_view(clean, n) == record || in->fail();
}

// Checks one semaphore or shared memory entry against its record's name. The owner's uid is added
// to uids, as checkReadings later asks that each listed user be named by some reading.
bool checkIpc(In* in, std::string_view record, std::vector<std::uint32_t>* uids) {
    const std::uint8_t flags = in->num<std::uint8_t>();
    if (flags > 3) return in->fail();
    if (flags & 2) {
        in->num<std::uint32_t>();
        in->num<std::uint32_t>();
    }
    if (flags & 1) {
        uids->push_back(in->num<std::uint32_t>());
        // The mode may hold the nine permission bits and the three special ones above them,
        // nothing higher.
        if (in->num<std::uint32_t>() > 07777) return in->fail();
    }
    return checkExact(in, record);
}

// Decodes what Out::exact wrote: the flag at 0, the length at 1, the bytes from 3. The result is a
// view into the readings' bytes. It must be given a place that checkExact accepted.
ExactReading exactAt(const unsigned char* p) {
    ExactReading e;
    const std::uint8_t flag = p[0];
    if (flag == kTextSame) return e;
    e.differs = true;
    e.cut = flag == kTextCut;
    e.bytes = std::string_view(reinterpret_cast<const char*>(p + 3), le<std::uint16_t>(p + 1));
    return e;
}

// Follows checkIpc's order step by step: each optional pair moves p by 8 only when its bit is set,
// so the name's flag is found right after whichever pairs are there.
IpcReading ipcAt(const unsigned char* p) {
    IpcReading r;
    const std::uint8_t flags = *p++;
    r.facts.sysv = (flags & 2) != 0;
    r.facts.known = (flags & 1) != 0;
    if (r.facts.sysv) {
        r.facts.key = le<std::uint32_t>(p);
        r.facts.id = le<std::uint32_t>(p + 4);
        p += 8;
    }
    if (r.facts.known) {
        r.facts.uid = le<std::uint32_t>(p);
        r.facts.mode = le<std::uint32_t>(p + 4);
        p += 8;
    }
    r.name = exactAt(p);
    return r;
}

// Copies the bytes, so the result no longer depends on the readings it was taken from.
ExactText toExact(const ExactReading& e) { return {e.differs, e.cut, std::string(e.bytes)}; }

// Usage flags of a process: its stat figures, its context switches, its I/O.
constexpr std::uint8_t kUsageRead = 1, kUsageSwitches = 2, kUsageIo = 4;
// Pressure flags: the kernel's "some" line, and its "full" line.
constexpr std::uint8_t kPressureSome = 1, kPressureFull = 2;
// The number of values that readGroup in machine.cpp fills, places 0 to 8, and so of the bits that
// a group's known mask may use.
constexpr std::size_t kGroupValues = 9;

// An unread usage is a single 0 byte. One that was read takes 55 bytes, with 16 more for the
// context switches and 56 more for the I/O, so at most 127. The parts have no lengths of their
// own; the flags alone tell a reader which follow.
void encodeProcessUsage(Out* o, const ProcessUsage& u) {
    if (!u.read) {
        o->num<std::uint8_t>(0);
        return;
    }
    o->num<std::uint8_t>(static_cast<std::uint8_t>(kUsageRead | (u.switchesRead ? kUsageSwitches : 0) | (u.ioRead ? kUsageIo : 0)));
    o->num<std::uint8_t>(static_cast<std::uint8_t>(u.state));
    o->num<std::int8_t>(u.nice);
    o->num<std::uint32_t>(u.processor);
    for (const std::uint64_t v : {u.userTicks, u.systemTicks, u.childUserTicks, u.childSystemTicks, u.minorFaults, u.majorFaults})
        o->num<std::uint64_t>(v);
    if (u.switchesRead)
        for (const std::uint64_t v : {u.voluntarySwitches, u.involuntarySwitches}) o->num<std::uint64_t>(v);
    if (u.ioRead)
        for (const std::uint64_t v : {u.readChars, u.writeChars, u.readCalls, u.writeCalls, u.readBytes, u.writeBytes,
                                      u.cancelledWriteBytes})
            o->num<std::uint64_t>(v);
}

// A process's usage where it lies (checked).
ProcessUsage processUsageAt(const unsigned char* p) {
    ProcessUsage u;
    const std::uint8_t flags = *p++;
    // Without the read bit the entry is this one byte, and what follows belongs to the next
    // process.
    if (!(flags & kUsageRead)) return u;
    u.read = true;
    u.state = static_cast<char>(*p++);
    u.nice = static_cast<std::int8_t>(*p++);
    u.processor = le<std::uint32_t>(p);
    p += 4;
    // The fields in the order in which encodeProcessUsage writes them. A new or moved field must
    // change place in both lists, as nothing in the bytes would show a mismatch.
    std::uint64_t* const stat[6] = {&u.userTicks, &u.systemTicks, &u.childUserTicks, &u.childSystemTicks, &u.minorFaults,
                                    &u.majorFaults};
    // The comma stores the value first and then steps p to the next one.
    for (std::uint64_t* v : stat) *v = le<std::uint64_t>(p), p += 8;
    if (flags & kUsageSwitches) {
        u.switchesRead = true;
        for (std::uint64_t* v : {&u.voluntarySwitches, &u.involuntarySwitches}) *v = le<std::uint64_t>(p), p += 8;
    }
    if (flags & kUsageIo) {
        u.ioRead = true;
        for (std::uint64_t* v : {&u.readChars, &u.writeChars, &u.readCalls, &u.writeCalls, &u.readBytes, &u.writeBytes,
                                 &u.cancelledWriteBytes})
            *v = le<std::uint64_t>(p), p += 8;
    }
    return u;
}

bool checkProcessUsage(In* in) {
    const std::uint8_t flags = in->num<std::uint8_t>();
    if (flags == 0) return in->ok;
    // Switches or I/O without the stat figures are refused, as is any bit above the three known
    // ones.
    if (!(flags & kUsageRead) || flags > (kUsageRead | kUsageSwitches | kUsageIo)) return in->fail();
    const char state = static_cast<char>(in->num<std::uint8_t>());
    // The state has to be an ASCII letter; a failed read gives 0 and ends here as well.
    if (!((state >= 'A' && state <= 'Z') || (state >= 'a' && state <= 'z'))) return in->fail();
    // Skips the rest in one step: nice 1, processor 4, six figures of 8, then the optional parts.
    // With all flags set that is 53 + 16 + 56 = 125 bytes. Any values are allowed in them.
    in->bytes(1 + 4 + 6 * 8 + ((flags & kUsageSwitches) ? 16 : 0) + ((flags & kUsageIo) ? 56 : 0));
    return in->ok;
}

// Must stay in step with the function of the same name in machine.cpp, which picks the names that
// get written.
bool shortName(std::string_view name) { return !name.empty() && name.size() <= kMaxDeviceName && !holdsNul(name); }

// A machine that was not read is a single 0 byte. The lists are written in the order they have, so
// disks, interfaces and groups must already be sorted and free of repeats when they come here, or
// checkMachine refuses the result.
void encodeMachine(Out* o, const MachineUsage& m) {
    o->num<std::uint8_t>(m.read ? 1 : 0);
    if (!m.read) return;
    o->num<std::uint64_t>(m.uptimeNanos);
    for (const std::uint64_t v : m.cpuTotal) o->num<std::uint64_t>(v);
    o->num<std::uint32_t>(static_cast<std::uint32_t>(m.cpus.size()));
    for (const auto& cpu : m.cpus)
        for (const std::uint64_t v : cpu) o->num<std::uint64_t>(v);
    for (const std::uint64_t v : {m.contextSwitches, m.forks, m.running, m.blocked}) o->num<std::uint64_t>(v);
    for (const std::uint32_t v : m.load) o->num<std::uint32_t>(v);
    for (const std::uint64_t v : m.memory) o->num<std::uint64_t>(v);
    for (const std::uint64_t v : {m.swapIn, m.swapOut, m.majorFaults}) o->num<std::uint64_t>(v);
    // Always one flag byte for each of the three resources, then 12 bytes for each line the kernel
    // gave: the average in hundredths and the total.
    for (const PressureFacts& pr : m.pressure) {
        o->num<std::uint8_t>(static_cast<std::uint8_t>((pr.some ? kPressureSome : 0) | (pr.full ? kPressureFull : 0)));
        if (pr.some) o->num<std::uint32_t>(pr.someAvg10), o->num<std::uint64_t>(pr.someTotal);
        if (pr.full) o->num<std::uint32_t>(pr.fullAvg10), o->num<std::uint64_t>(pr.fullTotal);
    }
    o->num<std::uint32_t>(static_cast<std::uint32_t>(m.disks.size()));
    for (const MachineUsage::Disk& d : m.disks) {
        o->num<std::uint8_t>(static_cast<std::uint8_t>(d.name.size()));
        o->text(d.name);
        for (const std::uint64_t v : {d.reads, d.readSectors, d.writes, d.writeSectors, d.ioMillis}) o->num<std::uint64_t>(v);
    }
    o->num<std::uint32_t>(static_cast<std::uint32_t>(m.interfaces.size()));
    for (const MachineUsage::Interface& n : m.interfaces) {
        o->num<std::uint64_t>(n.netns);
        o->num<std::uint8_t>(static_cast<std::uint8_t>(n.name.size()));
        o->text(n.name);
        for (const std::uint64_t v : {n.rxBytes, n.rxPackets, n.txBytes, n.txPackets}) o->num<std::uint64_t>(v);
    }
    o->num<std::uint32_t>(static_cast<std::uint32_t>(m.groups.size()));
    for (const MachineUsage::Group& g : m.groups) {
        o->num<std::uint16_t>(static_cast<std::uint16_t>(g.path.size()));
        o->text(g.path);
        o->num<std::uint16_t>(g.known);
        // Values that are not known take no room: a mask of binary 1001 is followed by two values,
        // those of places 0 and 3.
        for (std::size_t i = 0; i < kGroupValues; ++i)
            if (g.known & (1u << i)) o->num<std::uint64_t>(g.values[i]);
    }
}

// The machine's figures: each count within the bytes left, each name one a
// writer writes (1 to 64 bytes for a device, 1 to 4,096 for a control group,
// no NUL), each list in the writer's order, once a name.
bool checkMachine(In* in) {
    const std::uint8_t read = in->num<std::uint8_t>();
    if (read == 0) return in->ok;
    if (read != 1) return in->fail();
    // The uptime and the machine's total for each processor state.
    in->bytes(8 + 8 * kCpuStates);
    const std::uint32_t cpus = in->num<std::uint32_t>();
    // The count is held against the bytes left by dividing, before it is multiplied below; it also
    // bounds the list that machineReading later allocates from this number.
    if (!in->ok || cpus > in->left() / (8 * kCpuStates)) return in->fail();
    // The processors' states, then four counters, three loads of 4 bytes, nine memory figures and
    // the three swap and fault counters. None of these has a value that is refused.
    in->bytes(std::size_t{cpus} * 8 * kCpuStates + 4 * 8 + 3 * 4 + 9 * 8 + 3 * 8);
    for (int r = 0; r < 3; ++r) {
        const std::uint8_t flags = in->num<std::uint8_t>();
        // A "full" line without a "some" line is refused.
        if (flags > (kPressureSome | kPressureFull) || flags == kPressureFull) return in->fail();
        in->bytes(((flags & kPressureSome) ? 12 : 0) + ((flags & kPressureFull) ? 12 : 0));
    }
    const std::uint32_t disks = in->num<std::uint32_t>();
    // The smallest disk entry: a length byte, a name of one byte and five figures of 8 make 42.
    if (!in->ok || disks > in->left() / 42) return in->fail();
    std::string_view last;
    for (std::uint32_t i = 0; i < disks; ++i) {
        // If the length cannot be read it is 0 and ok is already false, so the test below ends the
        // loop.
        const std::string_view name = in->bytes(in->num<std::uint8_t>());
        // Names must rise strictly, which rules out repeats too. The first is compared with
        // nothing.
        if (!in->ok || !shortName(name) || (i > 0 && name <= last)) return in->fail();
        last = name;
        in->bytes(5 * 8);
    }
    const std::uint32_t interfaces = in->num<std::uint32_t>();
    // Again 42 at least: the namespace 8, a length byte, a name of one byte and four figures of 8.
    if (!in->ok || interfaces > in->left() / 42) return in->fail();
    std::uint64_t lastNs = 0;
    for (std::uint32_t i = 0; i < interfaces; ++i) {
        const std::uint64_t ns = in->num<std::uint64_t>();
        const std::string_view name = in->bytes(in->num<std::uint8_t>());
        // Ordered by namespace and then by name, so one name may come back in another namespace
        // but not twice in the same. The name left over from the disks is not compared, as i is 0
        // then.
        if (!in->ok || !shortName(name) || (i > 0 && (ns < lastNs || (ns == lastNs && name <= last)))) return in->fail();
        lastNs = ns;
        last = name;
        in->bytes(4 * 8);
    }
    const std::uint32_t groups = in->num<std::uint32_t>();
    // The smallest group is a 2-byte length, a path of one byte and the 2-byte mask.
    if (!in->ok || groups > in->left() / 5) return in->fail();
    for (std::uint32_t i = 0; i < groups; ++i) {
        const std::string_view path = in->bytes(in->num<std::uint16_t>());
        if (!in->ok || path.empty() || path.size() > kMaxExactText || holdsNul(path) || (i > 0 && path <= last))
            return in->fail();
        last = path;
        const std::uint16_t known = in->num<std::uint16_t>();
        // A bit beyond the nine values would add bytes that the decoder's loop does not step over.
        if (known >= (1u << kGroupValues)) return in->fail();
        // Eight bytes for each bit set, as the encoder wrote them.
        in->bytes(8 * static_cast<std::size_t>(__builtin_popcount(known)));
    }
    return in->ok;
}
}  // namespace

// The two switches choose how much is written, and the reader must be told the same ones, as the
// bytes do not record them here. Without places, the namespaces, control groups and sockets are
// left out, and the early return then leaves out the machine too. The sizes are narrowed to their
// fields' widths without a test, so the readings must already keep to the limits that
// checkReadings sets.
std::vector<unsigned char> encodeReadings(const Readings& r, bool places, bool usage) {
    Out o;
    o.num<std::uint64_t>(r.bootTime);
    o.num<std::uint32_t>(r.ticksPerSecond);
    o.num<std::uint32_t>(static_cast<std::uint32_t>(r.users.size()));
    for (const Readings::User& u : r.users) {
        o.num<std::uint32_t>(u.uid);
        o.num<std::uint8_t>(static_cast<std::uint8_t>(u.name.size()));
        o.text(u.name);
    }
    o.num<std::uint32_t>(static_cast<std::uint32_t>(r.processes.size()));
    for (const Readings::Process& p : r.processes) {
        o.num<std::uint32_t>(p.pid);
        const ProcessFacts& f = p.facts;
        // A process whose facts are not known is its PID and a 0 byte, and still keeps its place,
        // since entries are matched to the snapshot's records by position.
        o.num<std::uint8_t>(static_cast<std::uint8_t>(!f.known ? 0
                                                      : kProcessRead | (f.argsCut ? kProcessArgsCut : 0) |
                                                            (f.older ? kProcessOlder : 0)));
        if (!f.known) continue;
        o.num<std::uint32_t>(f.uid);
        o.num<std::uint32_t>(f.ruid);
        o.num<std::uint64_t>(f.startTicks);
        o.num<std::uint64_t>(f.identity);
        o.num<std::uint64_t>(f.vsize);
        o.num<std::uint64_t>(f.rss);
        o.num<std::uint16_t>(static_cast<std::uint16_t>(f.args.size()));
        o.text(f.args);
        o.num<std::uint32_t>(static_cast<std::uint32_t>(p.descriptors.size()));
        // The second number is the place of the file in the list of files, not a path.
        for (const auto& [fd, file] : p.descriptors) {
            o.num<std::uint32_t>(fd);
            o.num<std::uint32_t>(file);
        }
        o.num<std::uint16_t>(static_cast<std::uint16_t>(p.maps.size()));
        for (const std::uint16_t handle : p.maps) o.num<std::uint16_t>(handle);
        if (!places) continue;
        for (const std::uint64_t ns : f.namespaces) o.num<std::uint64_t>(ns);
        // The text flags are used again with another sense: 0 for not read, 1 for whole, 3 for
        // cut. A list that was read but is empty thus differs from one that was not read.
        o.num<std::uint8_t>(!f.cgroupsRead ? 0 : f.cgroupsCut ? kTextCut : kTextDiffers);
        if (f.cgroupsRead) {
            o.num<std::uint16_t>(static_cast<std::uint16_t>(f.cgroups.size()));
            o.text(f.cgroups);
        }
        o.num<std::uint32_t>(static_cast<std::uint32_t>(p.sockets.size()));
        for (const auto& [fd, socket] : p.sockets) {
            o.num<std::uint32_t>(fd);
            o.num<std::uint32_t>(socket);
        }
        if (usage) encodeProcessUsage(&o, f.usage);
    }
    o.num<std::uint32_t>(static_cast<std::uint32_t>(r.modules.size()));
    for (const ExactText& m : r.modules) o.exact(m);
    o.num<std::uint32_t>(static_cast<std::uint32_t>(r.files.size()));
    for (const Readings::File& f : r.files) {
        o.num<std::uint64_t>(f.size);
        o.exact(f.path);
    }
    // Semaphores first, then shared memory, the order that checkReadings expects.
    for (const auto* list : {&r.semaphores, &r.sharedMemory}) {
        o.num<std::uint32_t>(static_cast<std::uint32_t>(list->size()));
        for (const Readings::Ipc& x : *list) o.ipc(x);
    }
    // The move is needed: a member of a local object is not moved by a plain return, and the whole
    // buffer would be copied.
    if (!places) return std::move(o.bytes);
    o.num<std::uint32_t>(static_cast<std::uint32_t>(r.sockets.size()));
    for (const SocketFacts& k : r.sockets) {
        o.num<std::uint64_t>(k.inode);
        o.num<std::uint64_t>(k.netns);
        o.num<std::uint8_t>(k.family);
        o.num<std::uint8_t>(k.kind);
        o.num<std::uint8_t>(k.state);
        // What follows the 19 common bytes depends on the family. Both address fields take 16
        // bytes even for IPv4, so an internet socket adds 36 bytes in either case.
        if (k.family == kFamilyInet || k.family == kFamilyInet6) {
            o.text(std::string_view(reinterpret_cast<const char*>(k.local), 16));
            o.num<std::uint16_t>(k.localPort);
            o.text(std::string_view(reinterpret_cast<const char*>(k.remote), 16));
            o.num<std::uint16_t>(k.remotePort);
        } else if (k.family == kFamilyUnix) {
            o.num<std::uint8_t>(k.nameKind);
            // A socket without a name has no length byte either, which is why a length of 0 is
            // refused on reading.
            if (k.nameKind != kUnixNoName) {
                o.num<std::uint8_t>(static_cast<std::uint8_t>(k.name.size()));
                o.text(k.name);
            }
            o.num<std::uint64_t>(k.peer);
        }
    }
    if (usage) encodeMachine(&o, r.machine);
    return std::move(o.bytes);
}

bool checkReadings(const unsigned char* bytes, std::size_t size, const SnapshotOutline& outline, ReadingsView* out,
                   bool older, bool places, bool usage) {
    // Everything is gathered in a local view, and *out is set only at the end, so a refusal leaves
    // the caller's view as it was.
    In in{bytes, size};
    ReadingsView v;
    v.places = places;
    // Usage without places is never laid out by encodeReadings, so the switch counts only together
    // with it.
    v.usage = usage && places;
    // With a null out the same checks run, and the places of the entries are not noted.
    const bool keep = out != nullptr;
    v.bootTime = in.num<std::uint64_t>();
    v.ticksPerSecond = in.num<std::uint32_t>();
    if (v.ticksPerSecond == 0) return false;
    // The users: each uid once, rising; checked against the uids that the
    // readings name once they are all read.
    const std::uint32_t userCount = in.num<std::uint32_t>();
    // A user takes at least 6 bytes: the uid, a length byte and a name of one byte.
    if (!in.ok || userCount > in.left() / 6) return false;
    const std::size_t usersAt = in.at;
    for (std::uint32_t i = 0, last = 0; i < userCount; ++i) {
        if (keep) v.users.push_back(static_cast<std::uint32_t>(in.at));
        const std::uint32_t uid = in.num<std::uint32_t>();
        const std::uint8_t len = in.num<std::uint8_t>();
        // The test starts with the second user, so uid 0 can stand first. A read past the end
        // gives a length of 0 and is refused here.
        if (len == 0 || (i > 0 && uid <= last)) return false;
        if (holdsNul(in.bytes(len))) return false;
        last = uid;
    }
    std::vector<std::uint32_t> named;  // every uid a reading names
    std::vector<std::uint32_t> socketRefs;  // every socket a descriptor names
    // The module handles there are, for the mappings.
    std::vector<std::uint16_t> handles(outline.moduleHandles);
    // The outline's handles need not be in order, and the binary search for each mapping needs
    // them sorted.
    std::sort(handles.begin(), handles.end());
    const std::size_t files = outline.filePaths.size();

    // One entry for each process record, and at least the 5 bytes of PID and flags for each.
    if (!in.count(5, outline.pids.size())) return false;
    for (const std::uint32_t pid : outline.pids) {
        if (keep) v.processes.push_back(static_cast<std::uint32_t>(in.at));
        const std::uint32_t read = in.num<std::uint32_t>();
        const std::uint8_t flags = in.num<std::uint8_t>();
        const bool valid = flags == 0 || flags == kProcessRead || flags == (kProcessRead | kProcessArgsCut) ||
                           (older && flags == (kProcessRead | kProcessOlder));
        // The entries carry the PID again, and a mismatch with the record at the same position is
        // refused. The flag for an older image passes only when the caller asked for it, and not
        // together with cut arguments.
        if (!in.ok || read != pid || !valid) return false;
        if (flags == 0) continue;
        named.push_back(in.num<std::uint32_t>());
        named.push_back(in.num<std::uint32_t>());
        in.bytes(32);  // start, identity, virtual and resident size
        const std::uint16_t argsLen = in.num<std::uint16_t>();
        // Arguments marked as cut must fill the limit exactly.
        if (argsLen > kMaxArgs || ((flags & kProcessArgsCut) && argsLen != kMaxArgs)) return false;
        // An older image's command line is one cleaned text (its arguments
        // apart by blanks): no NUL; this version's ends each argument by one.
        if (holdsNul(in.bytes(argsLen)) && (flags & kProcessOlder)) return false;
        const std::uint32_t descriptors = in.num<std::uint32_t>();
        // The count is checked before the loop, eight bytes a descriptor, so the reads inside it
        // cannot run out.
        if (!in.ok || descriptors > in.left() / 8) return false;
        for (std::uint32_t k = 0; k < descriptors; ++k) {
            in.num<std::uint32_t>();
            // Without this, a descriptor could point past the list of files.
            if (in.num<std::uint32_t>() >= files) return false;
        }
        const std::uint16_t maps = in.num<std::uint16_t>();
        for (std::uint32_t k = 0, last = 0; k < maps; ++k) {
            const std::uint16_t handle = in.num<std::uint16_t>();
            // Handles rise strictly, so each module is named once, and each must exist among the
            // snapshot's modules.
            if (!in.ok || (k > 0 && handle <= last) || !std::binary_search(handles.begin(), handles.end(), handle))
                return false;
            last = handle;
        }
        if (!places) continue;
        in.bytes(56);  // the namespaces
        const std::uint8_t cgroups = in.num<std::uint8_t>();
        if (cgroups != 0 && cgroups != kTextDiffers && cgroups != kTextCut) return false;
        if (cgroups != 0) {
            const std::uint16_t len = in.num<std::uint16_t>();
            // The same rule as for other cut texts: the cut flag goes with the full length and no
            // other.
            if (len > kMaxExactText || (cgroups == kTextCut && len != kMaxExactText)) return false;
            if (holdsNul(in.bytes(len))) return false;
        }
        const std::uint32_t sockets = in.num<std::uint32_t>();
        if (!in.ok || sockets > in.left() / 8) return false;
        for (std::uint32_t k = 0, last = 0; k < sockets; ++k) {
            const std::uint32_t fd = in.num<std::uint32_t>();
            // Descriptor numbers of sockets rise strictly, so none is given twice in a process.
            if (k > 0 && fd <= last) return false;
            last = fd;
            // The sockets come later in the bytes, so whether this place exists is asked once
            // their count is known.
            socketRefs.push_back(in.num<std::uint32_t>());
        }
        if (v.usage && !checkProcessUsage(&in)) return false;
        if (!in.ok) return false;
    }
    if (!in.count(1, outline.moduleNames.size())) return false;
    for (const std::uint32_t name : outline.moduleNames) {
        if (keep) v.modules.push_back(static_cast<std::uint32_t>(in.at));
        if (!checkExact(&in, textAt(outline, name))) return false;
    }
    // A file takes at least 9 bytes, its size and the flag of its path.
    if (!in.count(9, files)) return false;
    for (const std::uint32_t path : outline.filePaths) {
        if (keep) v.files.push_back(static_cast<std::uint32_t>(in.at));
        in.num<std::uint64_t>();
        if (!checkExact(&in, textAt(outline, path))) return false;
    }
    const std::vector<std::uint32_t>* const ipcNames[2] = {&outline.semaphoreNames, &outline.sharedMemoryNames};
    std::vector<std::uint32_t>* const ipcIndex[2] = {&v.semaphores, &v.sharedMemory};
    for (int kind = 0; kind < 2; ++kind) {
        // At least the flags and the name's own flag, one byte each.
        if (!in.count(2, ipcNames[kind]->size())) return false;
        for (const std::uint32_t name : *ipcNames[kind]) {
            if (keep) ipcIndex[kind]->push_back(static_cast<std::uint32_t>(in.at));
            if (!checkIpc(&in, textAt(outline, name), &named)) return false;
        }
    }
    // The sockets: each named by a descriptor, once each, by inode rising.
    const std::uint32_t sockets = places ? in.num<std::uint32_t>() : 0;
    // The part that every socket has, up to its state, is 8 + 8 + 1 + 1 + 1 = 19 bytes. Without
    // places the count is 0, and the loop and checks below find nothing to do.
    if (!in.ok || sockets > in.left() / 19) return false;
    std::uint64_t lastInode = 0;  // none is 0
    for (std::uint32_t i = 0; i < sockets; ++i) {
        if (keep) v.sockets.push_back(static_cast<std::uint32_t>(in.at));
        const std::uint64_t inode = in.num<std::uint64_t>();
        const std::uint64_t netns = in.num<std::uint64_t>();
        const std::uint8_t family = in.num<std::uint8_t>(), kind = in.num<std::uint8_t>(), state = in.num<std::uint8_t>();
        // As lastInode begins at 0, this refuses an inode of 0 as well as a repeated or falling
        // one.
        if (!in.ok || inode <= lastInode || state > 12) return false;
        lastInode = inode;
        switch (family) {
            case kFamilyUnknown:
                // Only the inode is known of such a socket, so the other fields have to be 0.
                if (netns != 0 || kind != 0 || state != 0) return false;
                break;
            case kFamilyInet:
            case kFamilyInet6: {
                if (kind != kKindTcp && kind != kKindUdp && kind != kKindRaw) return false;
                const std::string_view local = in.bytes(16);
                in.num<std::uint16_t>();
                const std::string_view remote = in.bytes(16);
                in.num<std::uint16_t>();
                if (!in.ok) return false;
                // An IPv4 address is its first 4 bytes: the rest are 0.
                if (family == kFamilyInet &&
                    (local.find_first_not_of('\0', 4) != std::string_view::npos ||
                     remote.find_first_not_of('\0', 4) != std::string_view::npos))
                    return false;
                break;
            }
            case kFamilyUnix: {
                if (kind != kKindStream && kind != kKindDgram && kind != kKindSeqpacket) return false;
                const std::uint8_t nameKind = in.num<std::uint8_t>();
                if (nameKind > kUnixAbstract) return false;
                if (nameKind != kUnixNoName) {
                    const std::uint8_t len = in.num<std::uint8_t>();
                    // A name that is said to be there cannot be empty; kUnixNoName is the one form
                    // for none.
                    if (len == 0 || len > kMaxUnixName) return false;
                    // A path ends at its first NUL; an abstract name is
                    // bytes, NULs among them.
                    if (holdsNul(in.bytes(len)) && nameKind == kUnixPath) return false;
                }
                in.num<std::uint64_t>();
                break;
            }
            case kFamilyNetlink:
            // These two families have nothing after the common bytes, and the encoder adds nothing
            // for them.
            case kFamilyPacket:
                break;
            default:
                return false;
        }
        if (!in.ok) return false;
    }
    // Sorted once, this list answers both questions below: whether each socket is held by some
    // descriptor, and, by its largest entry, whether some descriptor names a socket that does not
    // exist.
    std::sort(socketRefs.begin(), socketRefs.end());
    for (std::uint32_t i = 0; i < sockets; ++i)
        if (!std::binary_search(socketRefs.begin(), socketRefs.end(), i)) return false;  // held by no one
    if (!socketRefs.empty() && socketRefs.back() >= sockets) return false;
    // The place where the machine's figures would begin, noted in either case; machineReading
    // looks there only when the view has usage.
    v.machine = static_cast<std::uint32_t>(in.at);
    if (v.usage && !checkMachine(&in)) return false;
    // Exactly what a writer writes: nothing missing, nothing after.
    if (!in.ok || in.left() != 0) return false;
    // Each user is one that a reading names.
    std::sort(named.begin(), named.end());
    // A second walk over the users, as the uids of processes and of shared objects were not known
    // the first time. An entry is 5 bytes and its name, so a name of four letters moves at by 9.
    // The first walk has shown that these bytes exist.
    for (std::uint32_t i = 0, at = static_cast<std::uint32_t>(usersAt); i < userCount; ++i) {
        const std::uint32_t uid = le<std::uint32_t>(bytes + at);
        if (!std::binary_search(named.begin(), named.end(), uid)) return false;
        at += 5 + bytes[at + 4];
    }
    if (keep) {
        v.present = true;
        // The view keeps the pointer and copies nothing, so the caller must keep the bytes in
        // place for as long as the view is used.
        v.bytes = bytes;
        v.size = size;
        *out = std::move(v);
    }
    return true;
}

// Decodes one process, where i must be below the number of noted processes. Each part's start
// follows from the lengths before it. Arguments and control groups are given as views in argsBytes
// and cgroupBytes, while the matching texts in facts are not filled; toReadings copies them over.
ProcessReading processReading(const ReadingsView& v, std::size_t i) {
    ProcessReading r;
    const unsigned char* p = v.bytes + v.processes[i];
    r.pid = le<std::uint32_t>(p);
    const std::uint8_t flags = p[4];
    p += 5;
    // Nothing follows an unread process; p already stands at the next entry.
    if (flags == 0) return r;
    ProcessFacts& f = r.facts;
    f.known = true;
    f.argsCut = (flags & kProcessArgsCut) != 0;
    f.older = (flags & kProcessOlder) != 0;
    f.uid = le<std::uint32_t>(p);
    f.ruid = le<std::uint32_t>(p + 4);
    f.startTicks = le<std::uint64_t>(p + 8);
    f.identity = le<std::uint64_t>(p + 16);
    f.vsize = le<std::uint64_t>(p + 24);
    f.rss = le<std::uint64_t>(p + 32);
    // Two uids of 4 bytes and four figures of 8 come before it, hence the length at 40 and the
    // text at 42.
    const std::uint16_t argsLen = le<std::uint16_t>(p + 40);
    r.argsBytes = std::string_view(reinterpret_cast<const char*>(p + 42), argsLen);
    p += 42 + argsLen;
    r.descriptorCount = le<std::uint32_t>(p);
    r.descriptorBytes = p + 4;
    p += 4 + 8 * static_cast<std::size_t>(r.descriptorCount);
    r.mapCount = le<std::uint16_t>(p);
    r.mapBytes = p + 2;
    p += 2 + 2 * static_cast<std::size_t>(r.mapCount);
    // Without places the entry ends here, and the next bytes are another process's.
    if (!v.places) return r;
    for (std::uint64_t& ns : f.namespaces) {
        ns = le<std::uint64_t>(p);
        p += 8;
    }
    // The byte is 0, kTextDiffers or kTextCut, and a length and text follow for the last two.
    const std::uint8_t cgroups = *p++;
    f.cgroupsRead = cgroups != 0;
    f.cgroupsCut = cgroups == kTextCut;
    if (f.cgroupsRead) {
        const std::uint16_t len = le<std::uint16_t>(p);
        r.cgroupBytes = std::string_view(reinterpret_cast<const char*>(p + 2), len);
        p += 2 + len;
    }
    r.socketCount = le<std::uint32_t>(p);
    r.socketBytes = p + 4;
    p += 4 + 8 * static_cast<std::size_t>(r.socketCount);
    if (v.usage) f.usage = processUsageAt(p);
    return r;
}

// Decodes what encodeMachine wrote and checkMachine accepted, and gives a default MachineUsage,
// with read false, where the view is empty, has no usage or the machine was not read. The two
// lambdas return a number and move p past it, so the order of the statements is the order of the
// bytes.
MachineUsage machineReading(const ReadingsView& v) {
    MachineUsage m;
    if (!v.present || !v.usage) return m;
    const unsigned char* p = v.bytes + v.machine;
    if (*p++ != 1) return m;
    m.read = true;
    auto u64 = [&p] {
        const std::uint64_t x = le<std::uint64_t>(p);
        p += 8;
        return x;
    };
    auto u32 = [&p] {
        const std::uint32_t x = le<std::uint32_t>(p);
        p += 4;
        return x;
    };
    m.uptimeNanos = u64();
    for (std::uint64_t& x : m.cpuTotal) x = u64();
    // The size comes from the bytes, and checkMachine has bounded it by what they could hold; the
    // same goes for the lists of disks, interfaces and groups.
    m.cpus.resize(u32());
    for (auto& cpu : m.cpus)
        for (std::uint64_t& x : cpu) x = u64();
    for (std::uint64_t* x : {&m.contextSwitches, &m.forks, &m.running, &m.blocked}) *x = u64();
    for (std::uint32_t& x : m.load) x = u32();
    for (std::uint64_t& x : m.memory) x = u64();
    for (std::uint64_t* x : {&m.swapIn, &m.swapOut, &m.majorFaults}) *x = u64();
    for (PressureFacts& pr : m.pressure) {
        const std::uint8_t flags = *p++;
        pr.some = (flags & kPressureSome) != 0;
        pr.full = (flags & kPressureFull) != 0;
        // The comma keeps the average before the total, as they lie in the bytes.
        if (pr.some) pr.someAvg10 = u32(), pr.someTotal = u64();
        if (pr.full) pr.fullAvg10 = u32(), pr.fullTotal = u64();
    }
    m.disks.resize(u32());
    for (MachineUsage::Disk& d : m.disks) {
        // p stands on the length byte, with the name right after it; the next line then steps over
        // both.
        d.name.assign(reinterpret_cast<const char*>(p + 1), *p);
        p += 1 + *p;
        for (std::uint64_t* x : {&d.reads, &d.readSectors, &d.writes, &d.writeSectors, &d.ioMillis}) *x = u64();
    }
    m.interfaces.resize(u32());
    for (MachineUsage::Interface& n : m.interfaces) {
        n.netns = u64();
        n.name.assign(reinterpret_cast<const char*>(p + 1), *p);
        p += 1 + *p;
        for (std::uint64_t* x : {&n.rxBytes, &n.rxPackets, &n.txBytes, &n.txPackets}) *x = u64();
    }
    m.groups.resize(u32());
    for (MachineUsage::Group& g : m.groups) {
        const std::uint16_t len = le<std::uint16_t>(p);
        g.path.assign(reinterpret_cast<const char*>(p + 2), len);
        p += 2 + len;
        g.known = le<std::uint16_t>(p);
        p += 2;
        for (std::size_t i = 0; i < kGroupValues; ++i)
            if (g.known & (1u << i)) g.values[i] = u64();
    }
    return m;
}

// Gives the descriptor's number and the place of its socket, to be passed to socketReading. k must
// be below socketCount, and the process must come from a view with places, or socketBytes was not
// set.
std::pair<std::uint32_t, std::uint32_t> socketAt(const ProcessReading& p, std::uint32_t k) {
    const unsigned char* at = p.socketBytes + 8 * static_cast<std::size_t>(k);
    return {le<std::uint32_t>(at), le<std::uint32_t>(at + 4)};
}

SocketFacts socketReading(const ReadingsView& v, std::size_t i) {
    SocketFacts k;
    const unsigned char* p = v.bytes + v.sockets[i];
    k.inode = le<std::uint64_t>(p);
    k.netns = le<std::uint64_t>(p + 8);
    k.family = p[16];
    k.kind = p[17];
    k.state = p[18];
    // The 19 common bytes are behind; what comes next depends on the family just read.
    p += 19;
    if (k.family == kFamilyInet || k.family == kFamilyInet6) {
        std::memcpy(k.local, p, 16);
        // Address and port alternate, 16 and 2 bytes: the local port is at 16, the remote address
        // at 18 and its port at 34.
        k.localPort = le<std::uint16_t>(p + 16);
        std::memcpy(k.remote, p + 18, 16);
        k.remotePort = le<std::uint16_t>(p + 34);
    } else if (k.family == kFamilyUnix) {
        k.nameKind = *p++;
        if (k.nameKind != kUnixNoName) {
            // The length is passed on, so an abstract name keeps the NULs inside it.
            k.name.assign(reinterpret_cast<const char*>(p + 1), *p);
            p += 1 + *p;
        }
        k.peer = le<std::uint64_t>(p);
    }
    return k;
}

// Gives the descriptor's number and the place of its file, to be passed to fileReading. k must be
// below descriptorCount.
std::pair<std::uint32_t, std::uint32_t> descriptorAt(const ProcessReading& p, std::uint32_t k) {
    const unsigned char* at = p.descriptorBytes + 8 * static_cast<std::size_t>(k);
    return {le<std::uint32_t>(at), le<std::uint32_t>(at + 4)};
}

// The handles rise with k, as checkReadings demands, so a caller may search or merge them without
// sorting.
std::uint16_t mapAt(const ProcessReading& p, std::uint16_t k) { return le<std::uint16_t>(p.mapBytes + 2 * k); }

ExactReading moduleReading(const ReadingsView& v, std::size_t i) { return exactAt(v.bytes + v.modules[i]); }

FileReading fileReading(const ReadingsView& v, std::size_t i) {
    const unsigned char* p = v.bytes + v.files[i];
    // The size takes the first 8 bytes, and the path's flag follows.
    return {le<std::uint64_t>(p), exactAt(p + 8)};
}

// The two kinds share one layout and differ in the list of places alone.
IpcReading semaphoreReading(const ReadingsView& v, std::size_t i) { return ipcAt(v.bytes + v.semaphores[i]); }
IpcReading sharedMemoryReading(const ReadingsView& v, std::size_t i) { return ipcAt(v.bytes + v.sharedMemory[i]); }

// Finds a name by binary search over the noted places, which works because checkReadings lets the
// uids only rise. The name is a view into the readings' bytes. For a uid that is not listed the
// result is false and *name stays untouched.
bool userName(const ReadingsView& v, std::uint32_t uid, std::string_view* name) {
    const auto found = std::lower_bound(v.users.begin(), v.users.end(), uid, [&v](std::uint32_t at, std::uint32_t u) {
        return le<std::uint32_t>(v.bytes + at) < u;
    });
    if (found == v.users.end() || le<std::uint32_t>(v.bytes + *found) != uid) return false;
    *name = std::string_view(reinterpret_cast<const char*>(v.bytes + *found + 5), v.bytes[*found + 4]);
    return true;
}

std::vector<std::string_view> splitArgs(std::string_view args) {
    std::vector<std::string_view> list;
    for (std::size_t at = 0; at < args.size();) {
        // A NUL ends an argument rather than parting two: "ls\0-l\0" gives "ls" and "-l" with no
        // empty one after them, while two NULs in a row do give an empty argument. A last one
        // without its NUL, as cutting can leave it, is kept too.
        const std::size_t end = std::min(args.find('\0', at), args.size());
        list.push_back(args.substr(at, end - at));
        at = end + 1;
    }
    return list;
}

// Copies a checked view into Readings that own all their texts and so may outlive the bytes.
// Entries keep their positions, which matters because descriptors name files, and socket entries
// name sockets, by place in those lists.
Readings toReadings(const ReadingsView& v) {
    Readings r;
    r.bootTime = v.bootTime;
    r.ticksPerSecond = v.ticksPerSecond;
    for (const std::uint32_t at : v.users)
        r.users.push_back({le<std::uint32_t>(v.bytes + at),
                           std::string(reinterpret_cast<const char*>(v.bytes + at + 5), v.bytes[at + 4])});
    for (std::size_t i = 0; i < v.processes.size(); ++i) {
        const ProcessReading p = processReading(v, i);
        Readings::Process out;
        out.pid = p.pid;
        out.facts = p.facts;
        // processReading leaves the texts in its views, so the arguments here and the control
        // groups below have to be copied by hand; without that the facts would hold empty ones.
        out.facts.args.assign(p.argsBytes);
        for (std::uint32_t k = 0; k < p.descriptorCount; ++k) out.descriptors.push_back(descriptorAt(p, k));
        for (std::uint16_t k = 0; k < p.mapCount; ++k) out.maps.push_back(mapAt(p, k));
        out.facts.cgroups.assign(p.cgroupBytes);
        for (std::uint32_t k = 0; k < p.socketCount; ++k) out.sockets.push_back(socketAt(p, k));
        r.processes.push_back(std::move(out));
    }
    for (std::size_t i = 0; i < v.modules.size(); ++i) r.modules.push_back(toExact(moduleReading(v, i)));
    for (std::size_t i = 0; i < v.files.size(); ++i) {
        const FileReading f = fileReading(v, i);
        r.files.push_back({f.size, toExact(f.path)});
    }
    for (std::size_t i = 0; i < v.semaphores.size(); ++i) {
        const IpcReading x = semaphoreReading(v, i);
        r.semaphores.push_back({x.facts, toExact(x.name)});
    }
    for (std::size_t i = 0; i < v.sharedMemory.size(); ++i) {
        const IpcReading x = sharedMemoryReading(v, i);
        r.sharedMemory.push_back({x.facts, toExact(x.name)});
    }
    for (std::size_t i = 0; i < v.sockets.size(); ++i) r.sockets.push_back(socketReading(v, i));
    // Where the view has no usage this is a default value with read false, which encodeMachine
    // would write as a single 0 byte.
    r.machine = machineReading(v);
    return r;
}
