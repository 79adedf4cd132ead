// The host layer end to end on a tree that stands for /proc: a few dozen
// processes written by the test, with threads, maps, program links and
// descriptors that point at real files. The scan must give the same bytes
// with any number of workers, and the listings the text in tests/fixture.
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/image/image.h"
#include "reports/reports.h"
#include "tests/support.h"

// Allocations fail once this many more have been made (in any thread); -1 never.
static std::atomic<long> allocationsLeft{-1};

void* operator new(std::size_t size) {
    if (allocationsLeft.load(std::memory_order_relaxed) >= 0 && allocationsLeft.fetch_sub(1) <= 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
// The library's own nothrow form (std::stable_sort's buffer) must come from
// the same heap as the delete below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (allocationsLeft.load(std::memory_order_relaxed) >= 0 && allocationsLeft.fetch_sub(1) <= 0) return nullptr;
    return std::malloc(size != 0 ? size : 1);
}
// The replacement pair above and below is malloc and free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {
const std::string kExpected = FIXTURE_EXPECTED_DIR;

// Bytes up to the last non-zero one.
std::size_t snapshotLength(const std::vector<unsigned char>& buf) {
    std::size_t n = buf.size();
    while (n > 0 && buf[n - 1] == 0) --n;
    return n;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A 64-bit ELF shared object with a soname and the libraries it needs.
std::vector<unsigned char> elfFile(const std::string& soname, const std::vector<std::string>& needed) {
    std::vector<unsigned char> f(1024);
    auto put = [&](std::size_t at, std::uint64_t v, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) f[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    std::memcpy(f.data(), "\177ELF\2\1\1", 7);
    put(16, 3, 2);  // ET_DYN
    put(32, 64, 8);
    put(54, 56, 2);
    put(56, 3, 2);  // two loadable segments and the dynamic one
    const std::size_t dynOff = 256, strOff = 600;
    std::string strings(1, '\0');
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dyn;
    for (const std::string& n : needed) {
        dyn.push_back({1, strings.size()});
        strings += n + '\0';
    }
    if (!soname.empty()) {
        dyn.push_back({14, strings.size()});
        strings += soname + '\0';
    }
    dyn.push_back({5, strOff});
    dyn.push_back({10, strings.size()});
    dyn.push_back({0, 0});
    std::memcpy(f.data() + strOff, strings.data(), strings.size());
    auto phdr = [&](std::size_t i, std::uint32_t type, std::uint64_t off, std::uint64_t size) {
        const std::size_t p = 64 + i * 56;
        put(p, type, 4);
        put(p + 8, off, 8);
        put(p + 16, off, 8);
        put(p + 32, size, 8);
    };
    phdr(0, 1, 0, 512);
    phdr(1, 1, 512, f.size() - 512);
    phdr(2, 2, dynOff, dyn.size() * 16);
    for (std::size_t i = 0; i < dyn.size(); ++i) {
        put(dynOff + i * 16, dyn[i].first, 8);
        put(dynOff + i * 16 + 8, dyn[i].second, 8);
    }
    return f;
}

struct Thread {
    long tid;
    char state;
    long utime, stime, processor, nice;
};

struct Process {
    long pid, ppid, session;
    std::string comm;
    char state = 'S';
    long ttyNr = 0;
    bool kernel = false;
    std::vector<Thread> threads;
    std::string exe;                    // the program link's target, or none
    std::vector<std::string> mapped;    // files mapped executable, in maps order; none: no maps file
    bool mapsReadable = true;
    std::string cmdline;
    std::vector<std::pair<int, std::string>> fds;  // descriptor, link target
    std::vector<std::string> rawMaps;              // extra maps lines, as written
};

// The tree: ROOT/proc stands for /proc, ROOT/files holds the real files, and
// a folder on another file system (/dev/shm) stands for a FUSE mount.
struct Fixture {
    std::string root, proc, files, fuse;
    dev_t dev = 0, fuseDev = 0;

    Fixture() {
        char name[] = "/tmp/vumo-fixture-XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        root = name;
        proc = root + "/proc";
        files = root + "/files";
        mkdir(proc.c_str(), 0755);
        mkdir(files.c_str(), 0755);
        mkdir((proc + "/self").c_str(), 0755);
        char shm[] = "/dev/shm/vumo-fixture-XXXXXX";
        if (mkdtemp(shm) == nullptr) std::abort();
        fuse = shm;
        struct stat st;
        stat(files.c_str(), &st);
        dev = st.st_dev;
        stat(fuse.c_str(), &st);
        fuseDev = st.st_dev;
        // The machine's own mounts, so that the files below are reached as
        // on the machine; the other file system is said to be a FUSE mount
        // too, and its files must never be opened.
        char fuseLine[256];
        std::snprintf(fuseLine, sizeof fuseLine, "999999 1 %u:%u / /mnt/fuse rw - fuse.sshfs remote rw\n",
                      major(fuseDev), minor(fuseDev));
        writeText(proc + "/self/mountinfo", readFile("/proc/self/mountinfo") + fuseLine);
    }
    ~Fixture() { EXPECT_EQ(std::system(("rm -rf '" + root + "' '" + fuse + "'").c_str()), 0); }

    std::string file(const std::string& name, const std::string& content, mode_t mode = 0644) {
        const std::string path = files + "/" + name;
        writeText(path, content);
        chmod(path.c_str(), mode);
        return path;
    }
    std::string elf(const std::string& name, const std::string& soname, const std::vector<std::string>& needed) {
        const std::vector<unsigned char> bytes = elfFile(soname, needed);
        return file(name, std::string(bytes.begin(), bytes.end()), 0755);
    }
    std::string fuseElf(const std::string& name) {
        const std::vector<unsigned char> bytes = elfFile(name, {"libc.so.6"});
        const std::string path = fuse + "/" + name;
        writeText(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    static std::string statLine(long id, const std::string& comm, char state, long ppid, long session, long ttyNr,
                                bool kernel, const Thread& t) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "%ld (%s) %c %ld %ld %ld %ld %ld %u 0 0 0 0 %ld %ld 0 0 20 %ld 1 0 100 0 0 0 0 0 0 0 0 0 0 0 0 "
                      "%d 0 0 17 %ld 0 0 0 0 0\n",
                      id, comm.c_str(), state, ppid, session, session, ttyNr, ttyNr != 0 ? session : -1,
                      kernel ? 0x00208040u : 0x00400100u, t.utime, t.stime, t.nice, state == 'S' ? 1 : 0,
                      t.processor);
        return line;
    }

    void add(const Process& p) {
        const std::string dir = proc + "/" + std::to_string(p.pid);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/task").c_str(), 0755);
        const Thread main = p.threads.empty() ? Thread{p.pid, p.state, 0, 0, 0, 0} : p.threads[0];
        writeText(dir + "/stat", statLine(p.pid, p.comm, p.state, p.ppid, p.session, p.ttyNr, p.kernel, main));
        for (const Thread& t : p.threads) {
            mkdir((dir + "/task/" + std::to_string(t.tid)).c_str(), 0755);
            writeText(dir + "/task/" + std::to_string(t.tid) + "/stat",
                      statLine(t.tid, p.comm, t.state, p.ppid, p.session, p.ttyNr, p.kernel, t));
        }
        if (!p.exe.empty()) {
            EXPECT_EQ(symlink(p.exe.c_str(), (dir + "/exe").c_str()), 0);
        }
        writeText(dir + "/cmdline", p.cmdline);
        if (p.kernel) return;
        if (p.mapsReadable) {
            std::string maps;
            unsigned long at = 0x400000;
            for (const std::string& path : p.mapped) {
                struct stat st{};
                stat(path.c_str(), &st);
                char line[1024];
                // A data mapping of the file, then its code, as the loader lays them out.
                for (const char* perms : {"r--p", "r-xp"}) {
                    std::string escaped;  // maps writes a newline in a path as \012
                    for (char c : path) escaped += c == '\n' ? std::string("\\012") : std::string(1, c);
                    std::snprintf(line, sizeof line, "%lx-%lx %s 00000000 %02x:%02x %lu                   %s\n", at,
                                  at + 0x1000, perms, major(st.st_dev), minor(st.st_dev),
                                  static_cast<unsigned long>(st.st_ino), escaped.c_str());
                    maps += line;
                    at += 0x1000;
                }
            }
            maps += "7ffc0000-7ffc1000 rw-p 00000000 00:00 0                          [stack]\n";
            for (const std::string& raw : p.rawMaps) maps += raw;
            writeText(dir + "/maps", maps);
        }
        mkdir((dir + "/fd").c_str(), 0755);
        mkdir((dir + "/fdinfo").c_str(), 0755);
        for (const auto& [fd, target] : p.fds) {
            EXPECT_EQ(symlink(target.c_str(), (dir + "/fd/" + std::to_string(fd)).c_str()), 0);
            writeText(dir + "/fdinfo/" + std::to_string(fd), "pos:\t0\nflags:\t0100002\nmnt_id:\t20\nino:\t1\n");
        }
    }
};

// The machine the fixture stands for.
void populate(Fixture* f) {
    const std::string libc = f->elf("libc.so.6", "libc.so.6", {});
    const std::string libm = f->elf("libm.so.6", "libm.so.6", {"libc.so.6"});
    const std::string init = f->elf("init", "", {"libc.so.6"});
    const std::string app = f->elf("app", "", {"libm.so.6", "libc.so.6", "libgone.so.1"});
    const std::string newline = f->elf("new\nline", "", {"libc.so.6"});
    const std::string data = f->file("data.db", std::string(5000, 'd'));
    const std::string config = f->file(".config", "x=1\n", 0444);
    const std::string longName = f->file(std::string(240, 'L'), "long");

    f->add({1, 0, 1, "init", 'S', 0, false, {{1, 'S', 120, 340, 0, 0}}, init, {init, libc}, true, "/sbin/init",
            {{0, data}, {1, config}}, {}});
    f->add({2, 0, 0, "kthreadd", 'S', 0, true, {{2, 'S', 0, 3, 1, 0}}, "", {}, true, "", {}, {}});
    for (long pid = 100; pid < 130; ++pid) {
        Process p{pid, 1, 100, "app", 'S', 34816, false, {}, app, {app, libm, libc}, true, "app --serve", {}, {}};
        for (long t = 0; t < 1 + pid % 4; ++t)
            p.threads.push_back({pid + t * 1000, t == 0 ? 'R' : 'S', pid, 2 * pid + t, t % 2, pid % 3 == 0 ? 5 : 0});
        p.fds = {{0, data}, {3, f->file("log." + std::to_string(pid), std::string(static_cast<std::size_t>(pid), 'l'))}};
        if (pid % 5 == 0) p.fds.push_back({7, data});
        if (pid == 101) {
            // A deleted file keeps the kernel's mark in its link; a link that
            // leads nowhere (gone while read) is left out.
            p.fds.push_back({9, f->file("old.log (deleted)", "old")});
            p.fds.push_back({10, f->files + "/vanished"});
        }
        f->add(p);
    }
    // Another user's process: neither its program nor its maps can be read,
    // and its command line is all that names it (with an escape in it).
    const char hostile[] = "\x1b]0;owned\x07shell\0-x";
    f->add({200, 1, 200, "sec\x1bret", 'S', 0, false, {{200, 'S', 1, 1, 0, 0}}, "", {}, false,
            std::string(hostile, sizeof hostile - 1), {}, {}});
    // A program whose path holds a newline, and a module on a FUSE mount.
    f->add({300, 1, 300, "nl", 'S', 0, false, {{300, 'S', 0, 0, 0, 0}}, newline, {newline, libc, f->fuseElf("plugin.so")},
            true, "", {{5, longName}}, {}});
    // A process that vanished between the listing and its stat, one with no
    // thread left, and one whose id passes 0xFFFF.
    mkdir((f->proc + "/400").c_str(), 0755);
    f->add({401, 1, 401, "ghost", 'Z', 0, false, {}, "", {}, false, "", {}, {}});
    EXPECT_EQ(std::system(("rm -rf '" + f->proc + "/401/task/401'").c_str()), 0);
    f->add({74565, 300, 300, "big", 'S', 0, false, {{74565, 'S', 9, 9, 1, 0}, {74566, 'S', 1, 1, 0, 0}}, app,
            {app, libm, libc}, true, "", {{0, data}}, {}});
}

std::vector<unsigned char> snapshot(const Fixture& f, unsigned workers) {
    std::vector<unsigned char> buf(kSnapshotSize);
    const int procFd = open(f.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(procFd, 0);
    EXPECT_EQ(hostSnapshot(procFd, -1, workers, buf.data(), kSnapshotSize), NO_ERROR);
    close(procFd);
    return buf;
}

// What the listings print, with the two things that depend on where the test
// runs written as words: the fixture's folder and its device.
std::string listings(const Fixture& f, std::vector<unsigned char>& buf) {
    const auto* top = reinterpret_cast<const QTOPLEVEL*>(buf.data());
    const Captured c = capture([&] {
        dumpSummary(top, 0);
        dumpProcess(top, 0x002, 0);
        dumpModules(top, 0, 0x100);
        dumpFiles(top, 0);
        delete[] processList;
        processList = nullptr;
        processCount = 0;
        return 0;
    });
    std::string text = c.out;
    for (std::size_t at; (at = text.find(f.files)) != std::string::npos;) text.replace(at, f.files.size(), "FILES");
    for (std::size_t at; (at = text.find(f.fuse)) != std::string::npos;) text.replace(at, f.fuse.size(), "FUSE");
    char vhd[16];
    const unsigned ma = major(f.dev), mi = minor(f.dev);
    std::snprintf(vhd, sizeof vhd, " %x ", ma < 256 && mi < 256 ? (ma << 8 | mi) : 0xFFFF);
    for (std::size_t at; (at = text.find(vhd)) != std::string::npos;) text.replace(at, std::strlen(vhd), " DEV ");
    return text;
}

// The rows under a title of listings() (up to the next blank line).
std::vector<std::string> rowsUnder(const std::string& text, const std::string& title) {
    std::vector<std::string> rows;
    std::istringstream in(text.substr(text.find(title)));
    std::string line;
    for (int skip = 0; skip < 5 && std::getline(in, line); ++skip) {
    }
    while (std::getline(in, line) && !line.empty()) rows.push_back(line);
    return rows;
}

// The smallest buffer size at or above `low` for which the scan succeeds and
// `whole` holds of what the listings print.
template <class Whole>
std::uint32_t smallestSize(const Fixture& f, int procFd, std::uint32_t low, Whole whole) {
    std::uint32_t high = kSnapshotSize;
    while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        std::vector<unsigned char> buf(kSnapshotSize);
        if (hostSnapshot(procFd, -1, 1, buf.data(), mid) == NO_ERROR && whole(listings(f, buf))) high = mid;
        else low = mid + 1;
    }
    return low;
}

// What fits is decided by a rule that can be checked to the byte. No process
// here says who runs it, so all are root's, and the cut follows root's own
// order: its processes oldest first (all started together here: by PID),
// each with its row's name; then the files they hold; then the modules they
// map. The snapshot that just fits is the whole one; one byte less cuts the
// last of that order (a module); the least size that keeps every process
// row has cut every file and every module no row names; smaller sizes cut
// the youngest processes; the least that still succeeds holds the closing
// rows alone; one byte less fails with 111. Every cut is counted to the unit.
TEST(HostFixture, WhatDoesNotFitIsCutByARuleAndCountedToTheUnit) {
    Fixture f;
    populate(&f);
    const std::vector<unsigned char> fullBuf = snapshot(f, 1);
    std::vector<unsigned char> copy = fullBuf;
    const std::string full = listings(f, copy);
    const int procFd = open(f.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procFd, 0);
    auto scan = [&](std::uint32_t size, std::string* text) {
        std::vector<unsigned char> buf(kSnapshotSize);
        const APIRET rc = hostSnapshot(procFd, -1, 1, buf.data(), size);
        *text = rc == NO_ERROR ? listings(f, buf) : "";
        return rc;
    };
    // A section's records (a module's import rows go with it), and what its
    // closing row says was left out (0 if it has none).
    auto records = [](const std::vector<std::string>& rows) {
        std::vector<std::string> out;
        for (const std::string& line : rows)
            if (!line.empty() && line[0] != ' ' && line.find(" not shown]") == std::string::npos) out.push_back(line);
        return out;
    };
    auto leftOut = [](const std::vector<std::string>& rows, const std::string& what) -> std::size_t {
        const std::string tail = " more " + what + " not shown]";
        for (const std::string& r : rows)
            if (r.size() > tail.size() && r.compare(r.size() - tail.size(), tail.size(), tail) == 0)
                return std::stoul(r.substr(r.rfind('[') + 1));
        return 0;
    };
    const char* const kProcesses = "Processes list";
    const char* const kModules = "-== Modules ==-";
    const char* const kFiles = "-== Opened files ==-";
    const std::vector<std::string> allProcesses = records(rowsUnder(full, kProcesses));
    const std::size_t allModules = records(rowsUnder(full, kModules)).size();
    const std::vector<std::string> allFiles = rowsUnder(full, kFiles);
    // Every cut is counted to the unit, the summary counts the whole machine,
    // and the processes kept are the oldest: the first rows, by PID.
    auto honest = [&](const std::string& text, std::uint32_t size) {
        EXPECT_EQ(text.substr(0, text.find(kProcesses)), full.substr(0, full.find(kProcesses))) << size;
        const std::vector<std::string> rows = rowsUnder(text, kProcesses);
        const std::vector<std::string> kept = records(rows);
        EXPECT_EQ(kept.size() + leftOut(rows, "processes"), allProcesses.size()) << size;
        EXPECT_EQ(kept, std::vector<std::string>(allProcesses.begin(), allProcesses.begin() + static_cast<long>(std::min(kept.size(), allProcesses.size()))))
            << "the oldest processes are kept, each whole with its name, at " << size;
        const std::vector<std::string> modules = rowsUnder(text, kModules);
        EXPECT_EQ(records(modules).size() + leftOut(modules, "modules"), allModules) << size;
        // A file's row is all of its record; those kept come first in their order.
        std::vector<std::string> files = rowsUnder(text, kFiles);
        const std::size_t filesLeft = leftOut(files, "open files");
        if (filesLeft > 0) files.pop_back();
        EXPECT_EQ(files.size() + filesLeft, allFiles.size()) << size;
        EXPECT_EQ(files, std::vector<std::string>(allFiles.begin(), allFiles.begin() + static_cast<long>(std::min(files.size(), allFiles.size()))))
            << size;
        return kept.size();
    };

    const std::uint32_t fits = smallestSize(f, procFd, 1, [&](const std::string& t) { return t == full; });
    std::string text;
    ASSERT_EQ(scan(fits, &text), NO_ERROR);
    EXPECT_EQ(text.find("not shown]"), std::string::npos);
    ASSERT_EQ(scan(fits - 1, &text), NO_ERROR);
    honest(text, fits - 1);
    EXPECT_EQ(rowsUnder(text, kProcesses), rowsUnder(full, kProcesses));
    EXPECT_EQ(rowsUnder(text, kFiles), allFiles) << "the files come before the modules they do not name";
    EXPECT_GE(leftOut(rowsUnder(text, kModules), "modules"), 1u);

    const std::uint32_t named = smallestSize(f, procFd, 1, [&](const std::string& t) {
        return rowsUnder(t, kProcesses) == rowsUnder(full, kProcesses);
    });
    ASSERT_EQ(scan(named, &text), NO_ERROR);
    honest(text, named);
    EXPECT_GE(leftOut(rowsUnder(text, kFiles), "open files"), allFiles.size() - 1) << "the files come after the processes";
    const std::uint32_t least = smallestSize(f, procFd, 1, [](const std::string&) { return true; });
    for (const std::uint32_t size : {named - 1, least + (named - least) / 2, least}) {
        ASSERT_EQ(scan(size, &text), NO_ERROR) << size;
        const std::size_t kept = honest(text, size);
        EXPECT_LT(kept, allProcesses.size()) << size;
        if (size == least) {
            EXPECT_EQ(kept, 0u) << "the least size holds the closing rows alone";
        }
    }
    EXPECT_EQ(scan(least - 1, &text), ERROR_SNAPSHOT_OVERFLOW);
    close(procFd);
}

TEST(HostFixture, AnyNumberOfWorkersWritesTheSameBytes) {
    Fixture f;
    populate(&f);
    const std::vector<unsigned char> one = snapshot(f, 1);
    for (unsigned workers : {2u, 3u, 8u}) {
        for (int round = 0; round < 5; ++round) EXPECT_EQ(snapshot(f, workers), one) << workers << " workers";
    }
}

// Memory that runs out anywhere in the scan, in a worker or in the merge,
// ends it with ERROR_NOT_ENOUGH_MEMORY: never a crash, a hang or a snapshot
// that claims success half made.
TEST(HostFixture, RunningOutOfMemoryAnywhereEndsTheScanInOrder) {
    Fixture f;
    populate(&f);
    const std::vector<unsigned char> whole = snapshot(f, 1);
    const int procFd = open(f.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procFd, 0);
    int failed = 0, succeeded = 0;
    for (unsigned workers : {1u, 3u}) {
        for (long budget = 0; budget < 20000; budget = budget * 3 / 2 + 1) {
            std::vector<unsigned char> buf(kSnapshotSize);
            allocationsLeft = budget;
            const APIRET rc = hostSnapshot(procFd, -1, workers, buf.data(), kSnapshotSize);
            allocationsLeft = -1;
            if (rc == ERROR_NOT_ENOUGH_MEMORY) {
                ++failed;
                EXPECT_EQ(snapshotLength(buf), 0u) << "a failed snapshot holds nothing: " << budget;
            } else {
                ++succeeded;
                EXPECT_EQ(rc, NO_ERROR) << budget;
                EXPECT_EQ(buf, whole) << "a scan that did not fail is whole: " << budget << " allocations";
            }
        }
    }
    close(procFd);
    EXPECT_GT(failed, 0);
    EXPECT_GT(succeeded, 0);
}

// Many modules on devices that our namespace does not know, mapped by
// processes of one other namespace: that namespace's table is read once, not
// once for every such device.
TEST(HostFixture, EachMountNamespaceIsReadOnce) {
    Fixture f;
    char device[32];
    std::snprintf(device, sizeof device, " %u:%u ", major(f.fuseDev), minor(f.fuseDev));
    const std::string machine = readFile("/proc/self/mountinfo");
    std::string ours;
    for (std::size_t at = 0, end; at < machine.size(); at = end + 1) {
        end = machine.find('\n', at);
        if (end == std::string::npos) end = machine.size();
        const std::string line = machine.substr(at, end - at);
        if (line.find(device) == std::string::npos) ours += line + "\n";
    }
    writeText(f.proc + "/self/mountinfo", ours);
    writeText(f.root + "/their-namespace", "");
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    for (long pid = 500; pid < 520; ++pid) {
        const std::string module = f.fuseElf("m" + std::to_string(pid) + ".so");
        f.add({pid, 1, pid, "p", 'S', 0, false, {{pid, 'S', 0, 0, 0, 0}}, module, {module}, true, "", {}, {}});
        const std::string dir = f.proc + "/" + std::to_string(pid);
        mkdir((dir + "/ns").c_str(), 0755);
        ASSERT_EQ(symlink((f.root + "/their-namespace").c_str(), (dir + "/ns/mnt").c_str()), 0);
        writeText(dir + "/mountinfo", machine);
        ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
    }
    std::vector<unsigned char> buf = snapshot(f, 1);
    int reads = 0;
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (char* p = events; p < events + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len > 0 && std::strcmp(e->name, "mountinfo") == 0) ++reads;
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(watch);
    EXPECT_EQ(reads, 1);
    // And every module is still there, under its name.
    EXPECT_NE(listings(f, buf).find("FUSE/m519.so"), std::string::npos);
}

TEST(HostFixture, ListingsShowTheMachineAsItIs) {
    Fixture f;
    populate(&f);
    std::vector<unsigned char> buf = snapshot(f, 2);
    const std::string text = listings(f, buf);
    const std::string golden = kExpected + "/all.out";
    if (std::getenv("VUMO_UPDATE_EXPECTED") != nullptr) writeText(golden, text);
    EXPECT_EQ(text, readFile(golden));
}
}  // namespace

// An image's snapshot holds the whole machine. A machine that fits vumo's
// buffer gives the very bytes of vumo's snapshot; one with more open files
// than that buffer holds (2,100 of about 270 bytes each) gives a buffer
// exactly as long as its records, every file in it, which the listings read
// whole and the image checks accept at its own size; past the ceiling the
// cuts apply.
TEST(HostFixture, AWholeSnapshotHoldsWhatTheListingsBufferCannot) {
    Fixture f;
    populate(&f);
    const int procFd = open(f.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procFd, 0);
    std::vector<unsigned char> whole;
    ASSERT_EQ(hostWholeSnapshot(procFd, -1, 2, kMaxSnapshotSize, &whole), NO_ERROR);
    EXPECT_EQ(whole, snapshot(f, 1));

    const std::string app = f.files + "/app";
    Process many{500, 1, 500, "many", 'S', 0, false, {{500, 'S', 0, 0, 0, 0}}, app, {app}, true, "many", {}, {}};
    constexpr int kFiles = 2100;
    for (int i = 0; i < kFiles; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%05d", i);
        many.fds.push_back({i, f.file(name + std::string(200, 'f'), "")});
    }
    f.add(many);
    ASSERT_EQ(hostWholeSnapshot(procFd, -1, 2, kMaxSnapshotSize, &whole), NO_ERROR);
    ASSERT_GT(whole.size(), kSnapshotSize);
    EXPECT_EQ(checkSnapshot(whole.data(), static_cast<std::uint32_t>(whole.size()), kAddressBase), NO_ERROR);
    const std::string text = listings(f, whole);
    setSnapshotBuffer(whole.data(), kAddressBase, kSnapshotSize);
    EXPECT_EQ(text.find("not shown]"), std::string::npos);
    const std::vector<std::string> files = rowsUnder(text, "-== Opened files ==-");
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string& row) { return row.find(std::string(200, 'f')) != std::string::npos; }),
              kFiles);

    // The buffer of the listings cuts the same machine, as a ceiling does.
    const std::vector<unsigned char> listing = snapshot(f, 1);
    EXPECT_NE(std::string(listing.begin(), listing.end()).find("more open files not shown]"), std::string::npos);
    std::vector<unsigned char> capped;
    ASSERT_EQ(hostWholeSnapshot(procFd, -1, 2, kSnapshotSize, &capped), NO_ERROR);
    EXPECT_EQ(capped, listing);
    close(procFd);
}
