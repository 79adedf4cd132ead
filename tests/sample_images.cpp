/*
 * Builds the images the tests read, as hand-written records whose values can be checked one by
 * one. Each snapshot function fills a TestSnapshot and returns it by value; the call order is the
 * layout order, with the counts of global first, then processes with their threads, a spare word
 * where there were any, then the lists. Functions taking a flag describe one machine at two
 * moments, and fleetImages reuses their results. readingsImages adds a Readings to each snapshot,
 * tied to the records by position and module number. craftedImage goes the other way: it takes a
 * loaded image apart, changes one text and encodes it again.
 */
#include "tests/sample_images.h"

#include <algorithm>
#include <iterator>

// Mixes plain records with ones at the edge of what a reader must accept: references to modules
// that have no record, lists out of order, and values that use the top bit of their field. The
// base is set before any record is laid out. The counts given to global match what follows: five
// threads, four processes, four modules.
TestSnapshot sampleSnapshot(std::uint32_t base) {
    TestSnapshot s;
    s.base = base;
    s.global(5, 4, 4);
    s.process(0x0005, 0x0001, 0x0005, 4, 0x003, 1,
              {thread(5, 0, 0x014, 2, 0, 120, 340), thread(7, 1, 0x014, 1, 0, 3, 4), thread(9, 1, 0x163, 2, 0, 0, 1)});
    // 0x8001 is 32769, negative if read as a signed 16-bit number, and 0x12345 does not fit 16
    // bits at all.
    s.process(0x8001, 0x0005, 0x12345, 2, 0x004, 2, {thread(0x8001, 0, 0x014, 3, 1, 2, 0)});
    // Names module 9, for which no record follows, and has no threads, so a reader has to cope
    // with a failed lookup and an empty thread list.
    s.process(0x0003, 0x0000, 0x0003, 0, 0x100, 9, {});
    // 0x80000000 is 2147483648, one more than a signed 32-bit number holds, so printing it as
    // signed would show a negative value.
    s.process(0x0001, 0x0000, 0x0001, 4, 0x001, 3, {thread(1, 1, 0x114, 2, 0, 0x80000000u, 5)});
    s.alloc(4);  // the word after the last thread record: not a process
    // Each of these lists closes with an all-zero entry. The entries before it are numbered 2 then
    // 1, so the number has to be read from the entry and not taken from its place.
    s.sem16({{2, 1, 0x01, 0x03, "[sysv key 0x0000abcd id 32768]"}, {1, 0, 0x02, 0x01, "/posix-sem"}, {0, 0, 0, 0, ""}});
    s.shmem({{2, 2, 1, "[sysv key 0x00000000 id 5]"}, {1, 1, 2, "/posix-shm"}, {0, 0, 0, ""}});
    // Listed as 3, 1, 4, 2: the first argument is the number that processes and import lists refer
    // to, whatever the position.
    s.module(3, 0x0000, 0, "[kthreadd]", {});
    // Imports module 4, the libc below, and module 7, which has no record.
    s.module(1, 0x0203, 4, "/usr/bin/prog", {4, 7});
    s.module(4, 0x0203, 4, "/usr/lib/libc.so.6", {});
    s.module(2, 0x0203, 5, "/usr/sbin/daemon", {4});
    s.file(8, 2, OpenFileEntry{3, 1, 0x8000, 0, 1234, 0x801, 0x21}, "/etc/passwd");
    s.file(8, 1, OpenFileEntry{1, 1, 0x8401, 1, 0x80000000u, 0x801, 0x20}, "/var/log/app.log (deleted)");
    // The two bytes c3 ab are one UTF-8 letter, so this name is a byte longer than it is wide. The
    // slash after them is no hex digit and so ends the escape.
    s.file(8, 3, OpenFileEntry{4, 2, 0x98000, 0, 4096, 0x2a, 0x12}, "/home/zo\xc3\xab/.cache");
    return s;
}

// All counts are zero and nothing follows the global record: no process, no spare word and no
// lists, not even closing entries.
TestSnapshot emptySnapshot() {
    TestSnapshot s;
    s.global(0, 0, 0);
    return s;
}

// An image with process and thread IDs beyond 16 bits. Both variants are built alike; without
// marked, the marker is wiped at the end, which leaves records of the wide form with nothing to
// announce them.
TestSnapshot wideSnapshot(bool marked) {
    TestSnapshot s;
    s.wideIds = true;
    s.global(5, 4, 2);
    s.process(0x2FFFE, 0x0001, 0x2FFFE, 4, 0x003, 2, {thread(0x2FFFE, 0, 0x014, 2, 0, 1, 2)});
    s.process(0x12345, 0x2FFFE, 0x2FFFE, 2, 0x004, 1,
              {thread(0x12345, 1, 0x014, 1, 0, 10, 20), thread(74566, 0, 0x014, 2, 0, 3, 4)});
    // 65535 is the largest ID that fits 16 bits; here it sits in a wide image beside 74565 and
    // 196606, which do not fit.
    s.process(0xFFFF, 0x0001, 0xFFFF, 4, 0x003, 2, {thread(0xFFFF, 1, 0x014, 2, 0, 5, 6)});
    s.process(0x0001, 0x0000, 0x0001, 4, 0x001, 2, {thread(1, 1, 0x114, 2, 0, 7, 8)});
    s.alloc(4);  // the word after the last thread record: not a process
    s.module(1, 0x0203, 4, "/usr/bin/big-pid", {2});
    s.module(2, 0x0203, 5, "/usr/lib/systemd/systemd", {});
    // The marker lies directly behind the global record, and exactly its size is zeroed, so the
    // two variants differ in no other byte. It can be wiped once the global record exists, which
    // top() leads to.
    if (!marked) std::memset(s.at<unsigned char>(s.top()->globalRec + sizeof(GlobalRecord)), 0, sizeof kWideIdMarker);
    return s;
}

// Two moments of one machine, for vumo-diff. Between them: thread 7 of the
// program ended and thread 11 started; PID 0x100 went from /usr/bin/a to
// /usr/bin/b; the kernel thread 3 renamed itself; /usr/sbin/daemon started and
// /usr/bin/gone ended; the program loaded libm; a semaphore, a shared-memory
// object and an open file were replaced by others. Everything else that is in
// both changed every counter, handle and index it has.
TestSnapshot diffSnapshot(bool after) {
    TestSnapshot s;
    const std::uint32_t k = after ? 1 : 0;  // what every counter adds after
    s.global(after ? 8 : 7, after ? 6 : 6, after ? 8 : 7);
    // Module numbers that move between the moments: the program goes from 1 to 7, libc from 2 to
    // 6. Number 6 is /usr/bin/gone before and libc after, so pairing modules by number would match
    // unrelated files.
    const std::uint16_t prog = after ? 7 : 1, libc = after ? 6 : 2, kthread = after ? 5 : 3;
    // Module 4 before and 8 after are both /sbin/init, so this is the same process although nearly
    // every other value moved.
    s.process(0x0001, 0x0000, 0x0001 + k, 4, 0x001 + k, after ? 8 : 4, {thread(1, 1 + k, 0x114 + k, 2 + k, k, 7 + k, 8 + k)});
    s.process(0x0003, 0x0000, 0x0000, 4, 0x100, kthread, {thread(3, k, 0x014, 8, 0, 1 + k, 0)});
    if (after) {
        s.process(0x0005, 0x0001, 0x0006, 2, 0x004, prog,
                  {thread(5, 1, 0x015, 1, 0, 121, 341), thread(9, 0, 0x163, 1, 1, 1, 2), thread(11, 1, 0x014, 2, 1, 0, 0)});
        // The PID and its thread stay while the module goes from 5, /usr/bin/a, to 2, /usr/bin/b:
        // the same process running another program.
        s.process(0x0100, 0x0005, 0x0005, 2, 0x004, 2, {thread(0x100, 0, 0x014, 2, 1, 0, 0)});
        s.process(0x0200, 0x0001, 0x0200, 4, 0x003, 3, {thread(0x200, 1, 0x014, 2, 1, 0, 0)});
    } else {
        s.process(0x0005, 0x0001, 0x0005, 2, 0x003, prog,
                  {thread(5, 0, 0x014, 2, 0, 120, 340), thread(7, 1, 0x014, 1, 0, 3, 4), thread(9, 1, 0x163, 2, 0, 0, 1)});
        s.process(0x0100, 0x0005, 0x0005, 2, 0x004, 5, {thread(0x100, 0, 0x014, 2, 1, 0, 0)});
        s.process(0x0300, 0x0001, 0x0300, 4, 0x003, 6, {thread(0x300, 1, 0x014, 2, 1, 0, 0)});
    }
    s.alloc(4);  // the word after the last thread record: not a process
    if (after) {
        // Number 1 was /sem-kept before and is /sem-new now, while /sem-kept moved to 2. Matched
        // by name, one semaphore stayed and one was replaced.
        s.sem16({{1, 0, 0x02, 0x02, "/sem-new"}, {2, 3, 0x02, 0x05, "/sem-kept"}, {0, 0, 0, 0, ""}});
        s.shmem({{3, 4, 7, "[sysv key 0x00000000 id 5]"}, {1, 1, 1, "/shm-new"}, {0, 0, 0, ""}});
        // Has the same name as the kernel thread's own entry, number 5 at this moment, but no
        // process record points to this one.
        s.module(1, 0x0000, 0, "[kworker/0:1-events]", {});
        s.module(2, 0x0203, 4, "/usr/bin/b", {6});
        s.module(3, 0x0203, 4, "/usr/sbin/daemon", {6});
        s.module(4, 0x0203, 3, "/usr/lib/libm.so.6", {6});
        s.module(kthread, 0x0000, 0, "[kworker/0:1-events]", {});
        s.module(libc, 0x0203, 5, "/usr/lib/libc.so.6", {});
        s.module(prog, 0x0203, 5, "/usr/bin/prog", {6, 4});
        s.module(8, 0x0000, 0, "/sbin/init", {});
        // The same path as before with another access value, size and device number; the path is
        // what ties the two entries together.
        s.file(8, 3, OpenFileEntry{4, 2, 0x8001, 1, 1300, 0x802, 0x20}, "/etc/passwd");
        s.file(8, 1, OpenFileEntry{5, 1, 0x8401, 1, 10, 0x801, 0x20}, "/tmp/new.log");
    } else {
        s.sem16({{1, 0, 0x02, 0x01, "/sem-kept"}, {2, 0, 0x02, 0x01, "/sem-old"}, {0, 0, 0, 0, ""}});
        s.shmem({{1, 2, 1, "[sysv key 0x00000000 id 5]"}, {2, 1, 1, "/shm-old"}, {0, 0, 0, ""}});
        s.module(prog, 0x0203, 4, "/usr/bin/prog", {2});
        s.module(libc, 0x0203, 4, "/usr/lib/libc.so.6", {});
        s.module(kthread, 0x0000, 0, "[kworker/0:1]", {});
        s.module(4, 0x0000, 0, "/sbin/init", {});
        s.module(5, 0x0203, 4, "/usr/bin/a", {2});
        s.module(6, 0x0203, 4, "/usr/bin/gone", {2});
        // A notice in the place of a module, for a list that was cut short. It has a number like
        // the others, but no process or import list refers to it.
        s.module(7, 0x0000, 0, "[N more modules not shown]", {});
        s.file(8, 2, OpenFileEntry{3, 1, 0x8000, 0, 1234, 0x801, 0x21}, "/etc/passwd");
        s.file(8, 1, OpenFileEntry{4, 1, 0x8401, 1, 20, 0x801, 0x20}, "/tmp/old.log");
        // The same kind of notice for open files: a default entry that carries just the text.
        s.file(8, 0, OpenFileEntry{}, "[7 more open files not shown]");
    }
    return s;
}

// The same entities at two moments, with every counter, handle and index
// changed, the kernel thread renamed and two modules of one path listed the
// other way round: nothing for vumo-diff to show.
TestSnapshot sameThingsSnapshot(bool after) {
    TestSnapshot s;
    const std::uint32_t k = after ? 1 : 0;
    s.global(4, 3, 3);
    // The three programs trade numbers: init goes from 1 to 3, the kernel thread from 2 to 1, prog
    // from 3 to 2. Number 1 therefore names init before and the kernel thread after.
    s.process(0x0001, 0x0000, 0x0001 + k, 4 - 2 * k, 0x001 + k, after ? 3 : 1,
              {thread(1, 1 - k, 0x114 + k, 2 + k, k, 7 + k, 8 + k)});
    s.process(0x0002, 0x0000, 0x0000, 4, 0x100, after ? 1 : 2, {thread(2, k, 0x014, 8 - k, 0, 1 + k, 0)});
    s.process(0x0005, 0x0001 + k, 0x0005, 2, 0x003, after ? 2 : 3,
              {thread(5, k, 0x014 + k, 2, 0, 120 + k, 340 + k), thread(6, 1, 0x014, 1 + k, k, 3, 4 + k)});
    s.alloc(4);
    // The casts are needed because k is a 32-bit variable, and initialisation in braces does not
    // allow narrowing it to the 16-bit and 8-bit fields.
    s.sem16({{static_cast<std::uint16_t>(1 + k), static_cast<std::uint16_t>(k), 0x02, static_cast<std::uint8_t>(1 + k),
              "/sem"},
             {0, 0, 0, 0, ""}});
    s.shmem({{static_cast<std::uint16_t>(1 + k), static_cast<std::uint16_t>(2 + k), static_cast<std::uint16_t>(1 + k),
              "/shm"},
             {0, 0, 0, ""}});
    s.module(static_cast<std::uint16_t>(after ? 3 : 1), 0x0203, 4 + k, "/sbin/init", {});
    s.module(static_cast<std::uint16_t>(after ? 1 : 2), 0x0000, 0, after ? "[kworker/1:0-mm]" : "[kworker/1:0]", {});
    s.module(static_cast<std::uint16_t>(after ? 2 : 3), 0x0203, 4 - k, "/usr/bin/prog", {static_cast<std::uint16_t>(after ? 3 : 1)});
    // Two files of one path (a library in a container and on the host), the
    // one importing init and the other prog, listed in the other order.
    const std::uint16_t init = after ? 3 : 1, prog = after ? 2 : 3;
    // Before, module 4 imports 1 (init) and module 5 imports 3 (prog); after, 4 imports 2 (prog)
    // and 5 imports 3 (init). Module 5 thus has the same import number both times but means
    // another program, so the imports must be resolved to paths before the twins can be told
    // apart.
    s.module(4, 0x0203, 2, "/usr/lib/libx.so", {after ? prog : init});
    s.module(5, 0x0203, 2, "/usr/lib/libx.so", {after ? init : prog});
    s.file(8, 2 + k, OpenFileEntry{static_cast<std::uint16_t>(3 + k), static_cast<std::uint16_t>(1 + k), 0x8000 + k, k,
                                   1234 + k, 0x801, 0x21},
           "/etc/passwd");
    return s;
}

// Three images of two hosts: web1 at two moments, which have the differences of diffSnapshot, and
// db1 once with the sample records.
std::vector<FleetImage> fleetImages() {
    // The boot ID depends on the host alone, so both web1 images belong to one boot. Wrapping host
    // in a std::string makes the comparison one of text; comparing the bare pointers would not do
    // that.
    auto facts = [](const char* host, const char* taken) {
        ImageFacts f;
        f.present = true;
        f.taken = taken;
        f.host = host;
        f.bootId = std::string(host) == "web1" ? "0b5c1f0e-7d3a-4c1e-9a51-3e2f7c9d1a01" : "5d2e9a47-1c3b-4f6d-8e0a-b7c4d2e1f302";
        f.kernel = "6.1.0-28-amd64";
        f.version = "1.1.0";
        return f;
    };
    // A copy of the later moment with one more library, numbered 9 after the eight that
    // diffSnapshot lists. Its path ends in the mark of a deleted file, and no module here imports
    // it.
    TestSnapshot later = diffSnapshot(true);
    later.module(9, 0x0203, 3, "/usr/lib/x86_64-linux-gnu/libssl.so.3 (deleted)", {});
    std::vector<FleetImage> fleet;
    // The order is neither by name, where db1 would come first, nor by time, where db1 at 03:05
    // would come between the two of web1.
    fleet.push_back({"web1-20261216T030000Z.img", diffSnapshot(false), facts("web1", "2026-12-16T03:00:00Z")});
    fleet.push_back({"web1-20261216T100000Z.img", later, facts("web1", "2026-12-16T10:00:00Z")});
    fleet.push_back({"db1-20261216T030500Z.img", sampleSnapshot(), facts("db1", "2026-12-16T03:05:00Z")});
    return fleet;
}

// Two images of one host an hour apart, with records and readings that must agree. Both come from
// the same loop body, so a value without a choice on after is the same in both, and each such
// choice is a difference the tests can look for.
std::vector<ReadingsImage> readingsImages() {
    std::vector<ReadingsImage> images;
    for (const bool after : {false, true}) {
        ReadingsImage image{after ? "app1-20261216T040000Z.img" : "app1-20261216T030000Z.img", TestSnapshot{}, {}, {}};
        TestSnapshot& s = image.snapshot;
        // Threads, processes and modules: 4, 3 and 4 at first, then 5, 4 and 6 with the backup
        // process, its program and the plugin. A record added below has to be counted here too.
        s.global(after ? 5 : 4, after ? 4 : 3, after ? 6 : 4);
        s.process(1, 0, 1, 4, 0x001, 1, {thread(1, 1, 0x114, 2, 0, 10, 20)});
        s.process(500, 1, 500, 4, 0x003, 2, {thread(500, 1, 0x014, 2, 0, 300, 900), thread(501, 1, 0x014, 2, 0, 5, 9)});
        s.process(600, 1, 600, 4, 0x003, 3, {thread(600, 1, 0x014, 2, 0, after ? 1 : 70, 2)});
        if (after) s.process(700, 1, 700, 4, 0x003, 6, {thread(700, 1, 0x014, 2, 0, 1, 1)});
        s.alloc(4);
        // An empty list still has its closing entry.
        s.sem16({{0, 0, 0, 0, ""}});
        s.shmem({{1, 1, 1, "[sysv key 0xd3cd416f id 32768]"}, {2, 2, 1, "/app-cache"}, {0, 0, 0, ""}});
        s.module(1, 0x0203, 4, "/sbin/init", {4});
        s.module(2, 0x0203, 4, "/usr/sbin/app", {4});
        s.module(3, 0x0203, 4, "/usr/bin/worker", {4});
        s.module(4, 0x0203, 5, "/usr/lib/libc.so.6", {});
        if (after) {
            // Loaded at run time (dlopen) and deleted since: no module imports it.
            s.module(5, 0x0203, 3, "/usr/lib/app/plugins/libfilter.so (deleted)", {4});
            s.module(6, 0x0203, 4, "/usr/bin/backup", {4});
        }
        // The record keeps 32 bits of a size: the data file's 5 GiB reads 4294967295 there.
        s.file(8, 1, OpenFileEntry{7, 1, 0x8000, 0, 0xFFFFFFFFu, 0x801, 0x20}, "/var/lib/app/data.bin");
        // The count of 2 in the entry agrees with the readings, where the app and the worker each
        // hold this file as descriptor 3.
        s.file(8, 2, OpenFileEntry{3, 2, 0x8401, 1, 52000, 0x801, 0x20}, "/var/log/app.log");
        // A name the listing shows cleaned: a Latin-1 byte and a newline.
        s.file(8, 1, OpenFileEntry{4, 1, 0x8000, 0, 812, 0x801, 0x20}, "/srv/inbox/caf??list.txt");

        image.facts.present = true;
        image.facts.taken = after ? "2026-12-16T04:00:00Z" : "2026-12-16T03:00:00Z";
        image.facts.host = "app1";
        image.facts.bootId = "7f3a9c2e-5b1d-4e8f-a6c0-d9e2b4f71a53";
        image.facts.kernel = "6.1.0-28-amd64";
        image.facts.version = "1.1.0";

        Readings& r = image.readings;
        r.bootTime = 1797368400;  // 2026-12-15T21:00:00Z
        // Start times count these ticks from boot: the second worker's 2500000 are 25000 seconds,
        // or 03:56:40, which falls between the two images.
        r.ticksPerSecond = 100;
        r.users = {{0, "root"}, {33, "www-data"}, {1000, "alice"}};
        // Sizes come in KiB and are stored in bytes, so init's 11220 becomes 11489280. The start
        // time and identity are what tell two processes with the same PID apart.
        auto process = [](std::uint32_t pid, std::uint32_t uid, std::uint32_t ruid, std::uint64_t start,
                          std::uint64_t identity, std::uint64_t rssKiB, std::uint64_t vszKiB, std::string args) {
            Readings::Process p;
            p.pid = pid;
            ProcessFacts& f = p.facts;
            f.known = true;
            f.uid = uid;
            f.ruid = ruid;
            f.startTicks = start;
            f.identity = identity;
            f.rss = rssKiB * 1024;
            f.vsize = vszKiB * 1024;
            f.args = std::move(args);
            return p;
        };
        using namespace std::string_literals;
        // Places 0 to 3 are init, app, worker and backup; the lines below address them by place,
        // and place 3 exists in the later image alone. The s suffix keeps the whole literal: built
        // from a plain pointer, the string would end at the first NUL, after the program's name.
        r.processes = {process(1, 0, 0, 12, 2, 11220, 168000, "/sbin/init\0splash\0"s),
                       process(500, 33, 33, 1500, 1041, 88000, 912000, "/usr/sbin/app\0--config\0/etc/app/app.conf\0"s),
                       // PID 600 at 04:00 is another process of the same program (started later).
                       after ? process(600, 1000, 1000, 2500000, 9180, 9000, 52000, "/usr/bin/worker\0--queue\0mail\0"s)
                             : process(600, 1000, 1000, 2000, 1077, 12000, 52000, "/usr/bin/worker\0--queue\0jobs\0"s)};
        // Set-user-ID: root's program, started by alice; an argument of two
        // words and an empty one.
        if (after)
            r.processes.push_back(process(700, 0, 1000, 2510000, 9201, 4000, 21000,
                                          "/usr/bin/backup\0--label\0nightly run\0\0--full\0/var/lib/app\0"s));
        // Each pair is a descriptor number and a place in r.files, counted from 0: the app has
        // app.log as 3 and data.bin as 7.
        r.processes[1].descriptors = {{3, 1}, {7, 0}};
        r.processes[2].descriptors = {{3, 1}};
        if (!after) r.processes[2].descriptors.push_back({5, 2});
        // These are module numbers as given to s.module, which start at 1, unlike the places in
        // the descriptor pairs.
        r.processes[0].maps = {1, 4};
        r.processes[1].maps = {2, 4};
        r.processes[2].maps = {3, 4};
        if (after) {
            // Module 5 is the plugin: this mapping is what links it to the app, since no import
            // list names it.
            r.processes[1].maps = {2, 4, 5};
            r.processes[3].maps = {4, 6};
        }
        // Where each lives: init and the app on the machine itself, the
        // worker in a container of its own (its own PID and network
        // namespaces), the backup in alice's session.
        const std::uint64_t host[7] = {4026531836, 4026531841, 4026531840, 4026531838, 4026531839, 4026531837, 4026531835};
        // Used for the worker's cgroup line and again for the path in m.groups, so that the two
        // match.
        const std::string container = "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0";
        // One entry for each process place; the null at place 2 makes the loop build the
        // container's line for the worker.
        const char* const cgroups[4] = {"0::/init.scope\n", "0::/system.slice/app.service\n", nullptr,
                                        "0::/user.slice/user-1000.slice/session-4.scope\n"};
        for (std::size_t i = 0; i < r.processes.size(); ++i) {
            ProcessFacts& f = r.processes[i].facts;
            std::copy(std::begin(host), std::end(host), f.namespaces);
            f.cgroupsRead = true;
            f.cgroups = cgroups[i] != nullptr ? cgroups[i] : "0::/system.slice/docker-" + container + ".scope\n";
        }
        // Has to come after the loop, which gives every process the host's values. Element 2 is
        // the network namespace, and the same number appears in the worker's socket and in the
        // second eth0.
        r.processes[2].facts.namespaces[0] = 4026532301;  // the container's PID
        r.processes[2].facts.namespaces[2] = 4026532300;  // and network namespaces
        // The sockets: the app listens on TCP 8080 and on a unix path, and
        // serves one client; at 04:00 it also answers UDP 5353. The worker
        // talks to a database from its container's namespace; init holds an
        // abstract name with an escape and a NUL in it.
        auto inet = [](std::uint64_t inode, std::uint64_t netns, std::uint8_t family, std::uint8_t kind,
                       std::uint8_t state, std::vector<unsigned char> local, std::uint16_t lport,
                       std::vector<unsigned char> remote, std::uint16_t rport) {
            SocketFacts k;
            k.inode = inode;
            k.netns = netns;
            k.family = family;
            k.kind = kind;
            k.state = state;
            // Copies as many bytes as the caller passes, 4 for IPv4 and 16 for IPv6, in written
            // order: {10, 0, 0, 5} is 10.0.0.5. The vector must not be longer than the array.
            std::copy(local.begin(), local.end(), k.local);
            std::copy(remote.begin(), remote.end(), k.remote);
            k.localPort = lport;
            k.remotePort = rport;
            return k;
        };
        auto local = [](std::uint64_t inode, std::uint8_t kind, std::uint8_t state, std::uint8_t nameKind,
                        std::string name) {
            SocketFacts k;
            k.inode = inode;
            k.netns = 4026531840;
            k.family = kFamilyUnix;
            k.kind = kind;
            k.state = state;
            k.nameKind = nameKind;
            k.name = std::move(name);
            return k;
        };
        const std::vector<unsigned char> any4(4, 0), any6(16, 0);
        // The sockets of the processes refer to these by place. State 10 marks the listeners, 1
        // the connected TCP sockets. The worker's connection has another inode in the later image
        // though both its ends are the same, so it counts as a new socket.
        r.sockets = {inet(20001, 4026531840, kFamilyInet, kKindTcp, 10, any4, 8080, any4, 0),
                     inet(20002, 4026531840, kFamilyInet, kKindTcp, 1, {10, 0, 0, 5}, 8080, {10, 0, 0, 9}, 51514),
                     local(20003, kKindStream, 10, kUnixPath, "/run/app/app.sock"),
                     local(20005, kKindDgram, 7, kUnixAbstract, "\x1b[31mevil\0x"s),
                     inet(after ? 20008 : 20006, 4026532300, kFamilyInet, kKindTcp, 1, {172, 17, 0, 2}, 40112,
                          {172, 17, 0, 1}, 5432)};
        // Appended last so that places 0 to 4 mean the same in both images.
        if (after) r.sockets.push_back(inet(20010, 4026531840, kFamilyInet6, kKindUdp, 7, any6, 5353, any6, 0));
        // Pairs of descriptor number and place in r.sockets: init's 9 is the abstract name at
        // place 3.
        r.processes[0].sockets = {{9, 3}};
        r.processes[1].sockets = {{4, 0}, {5, 2}, {6, 1}};
        if (after) r.processes[1].sockets.push_back({8, 5});
        r.processes[2].sockets = {{9, 4}};
        // One default entry for each module record, so it has to follow the module count given to
        // global.
        r.modules.resize(after ? 6 : 4);
        // One entry for each s.file call, in that order. The first keeps the full size, 5 << 30 or
        // 5368709120, which the record's 32 bits cannot hold; the third keeps the real bytes of
        // the path beside the cleaned text of the record.
        r.files = {{5ull << 30, {}}, {52000, {}}, {812, exactText("/srv/inbox/caf\xe9\nlist.txt", "/srv/inbox/caf??list.txt")}};
        Readings::Ipc sysv;
        sysv.facts.known = sysv.facts.sysv = true;
        sysv.facts.key = 0xd3cd416f;
        sysv.facts.id = 32768;
        sysv.facts.uid = 33;
        sysv.facts.mode = 0600;
        Readings::Ipc posix;
        posix.facts.known = true;
        posix.facts.uid = 33;
        posix.facts.mode = 0640;
        // In the order of the shmem call above; the key and ID of the first repeat what its record
        // says in text.
        r.sharedMemory = {sysv, posix};
        // What each consumed since it started, and the machine since it
        // booted (21:00): an hour apart, in which the app took 420 s of a
        // processor and wrote 400 MB; init's I/O could not be read.
        auto usage = [](char state, std::uint64_t user, std::uint64_t system, std::uint64_t majorFaults, bool io,
                        std::uint64_t readBytes, std::uint64_t writeBytes) {
            ProcessUsage u;
            u.read = true;
            u.state = state;
            u.userTicks = user;
            u.systemTicks = system;
            u.minorFaults = 10 * (user + system);
            u.majorFaults = majorFaults;
            u.switchesRead = true;
            u.voluntarySwitches = user / 2;
            u.involuntarySwitches = system / 4;
            u.ioRead = io;
            // When the I/O could not be read, the counters stay as they were made and ioRead is
            // false, which tells a reader not to take them for measured values.
            if (io) {
                u.readBytes = readBytes;
                u.writeBytes = writeBytes;
                u.readChars = 2 * readBytes;
                u.writeChars = writeBytes + 4096;
                u.readCalls = readBytes / 4096;
                u.writeCalls = writeBytes / 4096;
            }
            return u;
        };
        r.processes[0].facts.usage = after ? usage('S', 1030, 2050, 40, false, 0, 0) : usage('S', 1000, 2000, 40, false, 0, 0);
        // The app's ticks grow by 36000 and 6000; at 100 a second those 42000 are 420 seconds.
        r.processes[1].facts.usage = after ? usage('S', 86000, 26000, 900, true, 1500000000, 900000000)
                                           : usage('S', 50000, 20000, 300, true, 1000000000, 500000000);
        // User ticks fall from 9000 to 700 because PID 600 is another process by then. Subtracting
        // across the two would wrap around in unsigned arithmetic.
        r.processes[2].facts.usage = after ? usage('R', 700, 100, 2, true, 0, 1000000) : usage('S', 9000, 800, 15, true, 4096, 0);
        if (after) r.processes[3].facts.usage = usage('D', 4000, 9000, 7, true, 2000000000, 100000000);
        MachineUsage& m = r.machine;
        m.read = true;
        // The ull operand comes first so that the whole product is computed in 64 bits; seven
        // hours are 25200000000000 nanoseconds.
        m.uptimeNanos = (after ? 7ull : 6ull) * 3600 * 1000000000;
        const std::array<std::uint64_t, kCpuStates> cpu0 = after ? std::array<std::uint64_t, kCpuStates>{150000, 1000, 60000, 2240000, 40000, 500, 2500, 0, 0, 0}
                                                                 : std::array<std::uint64_t, kCpuStates>{100000, 800, 45000, 1980000, 30000, 400, 2000, 0, 0, 0};
        const std::array<std::uint64_t, kCpuStates> cpu1 = after ? std::array<std::uint64_t, kCpuStates>{130000, 1000, 50000, 2320000, 20000, 300, 1500, 0, 0, 0}
                                                                 : std::array<std::uint64_t, kCpuStates>{90000, 700, 40000, 2010000, 15000, 250, 1300, 0, 0, 0};
        m.cpus = {cpu0, cpu1};
        // The total is summed from the two processors, so it cannot drift from them: its first
        // state is 190000, then 280000.
        for (std::size_t k = 0; k < kCpuStates; ++k) m.cpuTotal[k] = cpu0[k] + cpu1[k];
        m.contextSwitches = after ? 91000000 : 80000000;
        m.forks = after ? 52000 : 47000;
        m.running = after ? 3 : 1;
        m.blocked = after ? 1 : 0;
        m.load[0] = after ? 275 : 52;
        m.load[1] = after ? 190 : 48;
        m.load[2] = after ? 120 : 40;
        const std::uint64_t gib = 1ull << 30;
        const std::uint64_t memory[9] = {8 * gib, after ? gib / 4 : 3 * gib, after ? gib / 2 : 5 * gib, gib / 8, 2 * gib,
                                         2 * gib, after ? gib : 2 * gib, gib / 16, gib / 8};
        std::copy(std::begin(memory), std::end(memory), m.memory);
        m.swapIn = after ? 52000 : 1000;
        m.swapOut = after ? 260000 : 2000;
        m.majorFaults = after ? 90000 : 20000;
        for (int k = 0; k < 3; ++k) {
            m.pressure[k].some = true;
            // The totals differ for each of the three resources: in the later image they are
            // 400000000, 807777777 and 1215555554, so mixing two of them up would show.
            m.pressure[k].someTotal = (after ? 400000000ull : 10000000ull) * (k + 1) + (after ? 7777777ull * k : 0);
            m.pressure[k].someAvg10 = after ? 1250u * (k + 1) : 10u;
            // The first resource has no full value, and its total is then left unset.
            m.pressure[k].full = k > 0;
            if (k > 0) m.pressure[k].fullTotal = (after ? 200000000ull : 5000000ull) * k;
        }
        m.disks = {{"nvme0n1", after ? 90000ull : 50000ull, after ? 6000000ull : 2000000ull, after ? 300000ull : 100000ull,
                    after ? 5000000ull : 1000000ull, after ? 900000ull : 300000ull}};
        // Two interfaces are called eth0, one on the host and one in the worker's network
        // namespace, so the name identifies an interface only together with the namespace.
        m.interfaces = {{4026531840, "eth0", after ? 9000000000ull : 5000000000ull, after ? 9000000ull : 5000000ull,
                         after ? 3000000000ull : 2000000000ull, after ? 4000000ull : 3000000ull},
                        {4026531840, "lo", 7000000, 9000, 7000000, 9000},
                        {4026532300, "eth0", after ? 800000000ull : 600000000ull, 700000, after ? 50000000ull : 40000000ull, 60000}};
        auto group = [](std::string path, std::uint64_t cpuUsec, std::uint64_t memory, std::uint64_t readBytes,
                        std::uint64_t writeBytes) {
            MachineUsage::Group g;
            g.path = std::move(path);
            // Nine bits, one for each of the nine values below: all of them are known.
            g.known = 0x1FF;
            // Two thirds and one third of the processor time, in whole numbers: 98000000 gives
            // 65333332 and 32666666, together 2 less than the total.
            const std::uint64_t values[9] = {cpuUsec, cpuUsec / 3 * 2, cpuUsec / 3, memory, readBytes, writeBytes,
                                             cpuUsec / 100, memory / 1000, writeBytes / 1000};
            std::copy(std::begin(values), std::end(values), g.values);
            return g;
        };
        // The paths are those of the cgroup lines without the leading 0:: and the newline. The
        // app's group gains 420000000 microseconds, the same 420 seconds as its process.
        m.groups = {group("/init.scope", after ? 30800000 : 30000000, 20000000, 0, 0),
                    group("/system.slice/app.service", after ? 1122000000 : 702000000, after ? 900000000 : 300000000,
                          after ? 1600000000 : 1100000000, after ? 950000000 : 520000000),
                    group("/system.slice/docker-" + container + ".scope", after ? 99000000 : 98000000, 60000000,
                          5000, after ? 1000000 : 0)};
        if (after) m.groups.push_back(group("/user.slice/user-1000.slice/session-4.scope", 130000000, 40000000, 2000000000, 100000000));
        // s, r and m refer into image, so it can be moved away only after their last use.
        images.push_back(std::move(image));
    }
    return images;
}

// Changes one text in the readings of a loaded image and returns the bytes of the new image, or
// nothing where the image has no text of that kind. The loops stop changing things once done is
// set, so the first match is the one altered. The byte is used by each kind except escape, which
// replaces a whole command line.
std::vector<unsigned char> craftedImage(const LoadedImage& image, const std::string& kind, char byte) {
    Readings r = toReadings(image.readings);
    auto put = [byte](std::string* text, std::size_t at) {
        // A text too short for the position is left alone and reported as not done, which covers
        // the empty text too. Otherwise the length stays the same: with a NUL, root becomes ro,
        // NUL, t.
        if (text->size() <= at) return false;
        (*text)[at] = byte;
        return true;
    };
    bool done = false;
    if (kind == "user" && !r.users.empty()) done = put(&r.users[0].name, r.users[0].name.size() / 2);
    // A command line that would drive a terminal if printed raw.
    if (kind == "escape" && r.processes.size() > 1 && r.processes[1].facts.known) {
        // The length is given because a constructor without it would stop at the first NUL. The 37
        // bytes include the NUL that ends the last argument.
        r.processes[1].facts.args = std::string("/usr/sbin/app\0--name=\x1b[2J\x1b]0;owned\x07x\0", 37);
        done = true;
    }
    // Position 4 is the first letter after the 0::/ prefix, so the line still starts as a cgroup
    // line. If a process's text is too short, the next process is tried.
    for (Readings::Process& p : r.processes)
        if (!done && kind == "cgroup" && p.facts.cgroupsRead) done = put(&p.facts.cgroups, 4);
    for (SocketFacts& k : r.sockets)
        if (!done && k.family == kFamilyUnix && ((kind == "unix" && k.nameKind == kUnixPath) ||
                                                 (kind == "abstract" && k.nameKind == kUnixAbstract)))
            done = put(&k.name, k.name.size() / 2);
    for (Readings::File& f : r.files) {
        if (done || kind != "file" || !f.path.differs) continue;
        // Looks for the first control byte, such as the newline in the sample path. Without the
        // cast a byte like 0xe9 would be negative where char is signed, and would pass for one
        // below 0x20.
        for (std::size_t i = 0; i < f.path.bytes.size() && !done; ++i)
            if (static_cast<unsigned char>(f.path.bytes[i]) < 0x20) done = put(&f.path.bytes, i);
    }
    // The caller tells this case by the empty result; it comes before anything is encoded.
    if (!done) return {};
    const std::vector<unsigned char> readings = encodeReadings(r, image.readings.places, image.readings.usage);
    // Keeps everything up to the four bytes in front of the readings, which hold their length, so
    // readingsAt must be at least 4. Whatever followed the old readings is not carried over.
    std::vector<unsigned char> out(image.bytes.data(), image.bytes.data() + image.readingsAt - 4);
    // The length is written afresh, lowest byte first, since a replaced command line can change
    // it: 0x1234 becomes 34 12 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(readings.size() >> (8 * i)));
    out.insert(out.end(), readings.begin(), readings.end());
    return out;
}
