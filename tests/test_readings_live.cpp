// What an image keeps beside the snapshot, taken from this machine: the
// questions that administrators ask, each one query, against processes made
// for them (a library loaded at run time and deleted since, a 5 GiB sparse
// file held open, two users, a PID reused by a new process of one program).
// These tests run in a PID namespace of their own (own_machine_main.cpp),
// where the next PID can be chosen without racing the machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/image/image.h"
#include "platform/procfs.h"
#include "tests/support.h"

namespace {
const std::string kCapture = CAPTURE_BINARY;
const std::string kQuery = QUERY_BINARY;
const std::string kDiff = DIFF_BINARY;
const std::string kChildProgram = CHILD_BINARY;
const std::string kPlugin = PLUGIN_LIBRARY;
const std::vector<std::string> kNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The rows of a CSV answer, its header left out.
std::string answer(const std::vector<std::string>& images, const std::string& sql) {
    std::vector<std::string> args{kQuery, "-o", "csv", sql};
    args.insert(args.end(), images.begin(), images.end());
    const Captured r = runProgram(args);
    EXPECT_EQ(r.result, 0) << r.err;
    const std::size_t header = r.out.find("\r\n");
    return header == std::string::npos ? "" : r.out.substr(header + 2);
}

bool writeText(const char* path, const std::string& text) {
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

TEST(ReadingsLive, WhoHoldsWhatOwnerStartAndAReusedPidAreOneQueryEach) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // nobody's child is started from the build, not from here
    const std::string plugin = dir.path + "/libfilter.so", big = dir.path + "/data.bin";
    ASSERT_EQ(runProgram({"/bin/cp", kPlugin, plugin}).result, 0);
    {
        const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 5ll << 30), 0);  // sparse: 5 GiB that take no room
        close(fd);
    }
    ReadyChild holder({kChildProgram, "0", "dlopen:" + plugin, big});
    ASSERT_GT(holder.pid, 0) << "the child could not load the library or open the file";
    ASSERT_EQ(unlink(plugin.c_str()), 0);  // deleted since it was loaded: it needs a restart
    std::vector<std::string> asNobody = kNobody;
    asNobody.insert(asNobody.end(), {kChildProgram, "0"});
    ReadyChild other(asNobody);
    ASSERT_GT(other.pid, 0);
    ReadyChild first({kChildProgram, "0"});
    ASSERT_GT(first.pid, 0);
    const pid_t reused = first.pid;

    const std::string before = dir.path + "/before.img", after = dir.path + "/after.img";
    ASSERT_EQ(runProgram({kCapture, before}).result, 0);
    first.end();
    // The next process takes the PID that `first` had (this namespace's own counter).
    if (!writeText("/proc/sys/kernel/ns_last_pid", std::to_string(reused - 1)))
        GTEST_SKIP() << "the next PID cannot be chosen here (ns_last_pid)";
    ReadyChild second({kChildProgram, "0"});
    ASSERT_EQ(second.pid, reused) << "another process took the PID";
    ASSERT_EQ(runProgram({kCapture, after}).result, 0);
    const std::vector<std::string> both{before, after};
    const std::string holderPid = std::to_string(holder.pid);

    // Who holds this file (it is open twice), and how large it is, whole.
    EXPECT_EQ(answer(both, "SELECT f.pid, p.user, count(*) FROM fds f JOIN processes p USING (snapshot, pid) "
                           "WHERE f.snapshot = 2 AND f.path = '" + big + "' GROUP BY 1, 2"),
              holderPid + ",root,2\r\n");
    EXPECT_EQ(answer(both, "SELECT size FROM files WHERE snapshot = 2 AND path = '" + big + "'"), "5368709120\r\n");
    // Who maps a deleted library, loaded at run time: no module imports it.
    EXPECT_EQ(answer(both, "SELECT DISTINCT pid FROM maps WHERE snapshot = 2 AND path = '" + plugin + " (deleted)'"),
              holderPid + "\r\n");
    // Two users, each by name; the command line and memory as the machine gave them.
    EXPECT_EQ(answer(both, "SELECT uid, user FROM processes WHERE snapshot = 2 AND pid IN (" + holderPid + ", " +
                               std::to_string(other.pid) + ") ORDER BY pid"),
              "0,root\r\n65534,nobody\r\n");
    EXPECT_EQ(answer(both, "SELECT args, rss > 0, vsz > rss FROM processes WHERE snapshot = 2 AND pid = " + holderPid),
              kChildProgram + " 0 dlopen:" + plugin + " " + big + ",1,1\r\n");
    // Which processes started between the two snapshots: the reused PID is one.
    EXPECT_EQ(answer(both, "SELECT n.pid FROM processes n WHERE n.snapshot = 2 AND n.pid = " + std::to_string(reused) +
                               " AND NOT EXISTS (SELECT 1 FROM processes o WHERE o.snapshot = 1 AND o.pid = n.pid "
                               "AND o.start_ticks = n.start_ticks AND o.identity IS n.identity)"),
              std::to_string(reused) + "\r\n");
    // And vumo-diff shows it ended and started, not as one process.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04x ", static_cast<unsigned>(reused));
    const Captured diff = runProgram({kDiff, before, after, "-p", "-n"});
    EXPECT_NE(diff.out.find(std::string("- ") + hex), std::string::npos) << diff.out;
    EXPECT_NE(diff.out.find(std::string("+ ") + hex), std::string::npos) << diff.out;
}

// A PID reused within one clock tick: the new process has the old one's PID
// and start, and only the kernel's identity of it tells them apart. A
// hundred times over, each pair of snapshots is taken in this test's own
// process (a capture's own start would take longer than a tick), kept as
// images, and vumo-diff and vumo-query each tell the two processes apart.
TEST(ReadingsLive, APidReusedWithinOneTickIsAnotherProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under a sanitizer a snapshot takes longer than a clock tick: no two fit in one";
#endif
    UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(proc.fd, 0);
    // A process that waits to be killed, under the PID chosen (the next one
    // this namespace gives is the one after ns_last_pid).
    auto startAt = [](pid_t pid) -> pid_t {
        if (!writeText("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1))) return -1;
        const pid_t child = fork();
        if (child == 0) {
            for (;;) pause();
        }
        return child;
    };
    auto endIt = [](pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    };
    // The readings of one process in a snapshot of this machine now.
    auto snapshot = [&](pid_t pid, std::vector<unsigned char>* image, ProcessFacts* facts) {
        std::vector<unsigned char> buffer;
        Readings r;
        if (hostWholeSnapshot(proc.fd, -1, 1, kMaxSnapshotSize, &buffer, &r) != NO_ERROR) return false;
        ImageFacts where;
        where.present = true;
        where.host = "tick";
        where.bootId = "5e1f0000-0000-4000-8000-000000000001";
        const std::vector<unsigned char> beside = encodeReadings(r);
        *image = imageBytes(buffer.data(), snapshotLength(buffer.data(), static_cast<std::uint32_t>(buffer.size())),
                            kAddressBase, &where, &beside);
        for (const Readings::Process& p : r.processes)
            if (p.pid == static_cast<std::uint32_t>(pid)) *facts = p.facts;
        return facts->known;
    };
    const long tick = 1000000000L / sysconf(_SC_CLK_TCK);
    TempDir dir;
    std::vector<std::string> images;
    // A hundred pairs, as many as fit in a minute: a busy machine lets fewer
    // pairs of snapshots fit in one tick, and too few says so (skipped).
    constexpr int kWanted = 100, kFewest = 10;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool identities = true;
    while (static_cast<int>(images.size()) < 2 * kWanted && std::chrono::steady_clock::now() < until) {
        // From the start of a tick, so that both fit in it.
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        const long into = now.tv_nsec % tick;
        const timespec wait{0, tick - into};
        nanosleep(&wait, nullptr);
        const pid_t pid = 300 + static_cast<pid_t>(images.size() / 2);
        std::vector<unsigned char> before, after;
        ProcessFacts a, b;
        const pid_t first = startAt(pid);
        ASSERT_EQ(first, pid) << "the next PID cannot be chosen here (ns_last_pid)";
        const bool readA = snapshot(pid, &before, &a);
        endIt(first);
        const pid_t second = startAt(pid);
        ASSERT_EQ(second, pid);
        const bool readB = snapshot(pid, &after, &b);
        endIt(second);
        ASSERT_TRUE(readA && readB);
        if (a.startTicks != b.startTicks) continue;  // the tick ran out: again
        identities = identities && a.identity != 0;
        if (!identities) break;
        EXPECT_NE(a.identity, b.identity);
        for (const auto* bytes : {&before, &after}) {
            const std::string path = dir.path + "/" + std::to_string(images.size()) + ".img";
            ASSERT_EQ(writeImageFile(path.c_str(), *bytes), 0);
            images.push_back(path);
        }
    }
    if (!identities) GTEST_SKIP() << "this kernel gives processes no identity of their own (pidfs, Linux 6.9)";
    const int kPairs = static_cast<int>(images.size() / 2);
    if (kPairs < kFewest)
        GTEST_SKIP() << "only " << kPairs << " pairs of snapshots fit in one clock tick in a minute (a busy machine)";
    // Each pair: the same PID and start, another process.
    int apart = 0;
    for (int k = 0; k < kPairs; ++k) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%04x ", 300u + static_cast<unsigned>(k));
        const Captured diff = runProgram({kDiff, images[2 * k], images[2 * k + 1], "-p", "-n"});
        apart += diff.out.find(std::string("- ") + hex) != std::string::npos &&
                 diff.out.find(std::string("+ ") + hex) != std::string::npos;
    }
    EXPECT_EQ(apart, kPairs);
    EXPECT_EQ(answer(images, "SELECT count(*) FROM processes n JOIN processes o ON o.snapshot = n.snapshot - 1 AND "
                             "o.pid = n.pid AND o.start_ticks = n.start_ticks WHERE n.snapshot % 2 = 0 AND "
                             "n.pid BETWEEN 300 AND 399 AND o.identity IS NOT n.identity"),
              std::to_string(kPairs) + "\r\n");
}

// Resident memory as ps shows it (VmRSS, the counter the kernel sums
// exactly), for every process of this machine (the tests' own namespace):
// to the KiB, but for the three that are not idle meanwhile: the capture,
// ps, and this test, which runs them.
TEST(ReadingsLive, ResidentMemoryIsWhatPsShowsForEveryProcess) {
    ReadyChild idle({kChildProgram, "4"});  // a few threads, idle
    ReadyChild loaded({kChildProgram, "1", "dlopen:" + kPlugin});
    ASSERT_GT(idle.pid, 0);
    ASSERT_GT(loaded.pid, 0);
    TempDir dir;
    const std::string image = dir.path + "/now.img";
    ASSERT_EQ(runProgram({kCapture, image}).result, 0);
    const Captured ps = runProgram({"/bin/ps", "-e", "-o", "pid=,rss=,comm="});
    ASSERT_EQ(ps.result, 0) << ps.err;
    std::string fromPs;
    int compared = 0;
    std::size_t at = 0;
    for (std::size_t end; (end = ps.out.find('\n', at)) != std::string::npos; at = end + 1) {
        long long pid = 0, rss = 0;
        char comm[64] = {};
        if (std::sscanf(ps.out.c_str() + at, "%lld %lld %63s", &pid, &rss, comm) != 3) continue;
        if (std::strcmp(comm, "ps") == 0 || std::strcmp(comm, "vumo-capture") == 0 || pid == getpid()) continue;
        fromPs += std::to_string(pid) + "," + std::to_string(rss) + "\r\n";
        ++compared;
    }
    EXPECT_GE(compared, 3);  // the namespace's first process and the two children at least
    EXPECT_EQ(answer({image}, "SELECT pid, rss FROM processes WHERE program NOT LIKE '%/vumo-capture' AND pid <> " +
                                  std::to_string(getpid()) + " ORDER BY pid"),
              fromPs);
}
}  // namespace
