// What an image keeps beside the snapshot, taken from this machine: the
// questions that administrators ask, each one query, against processes made
// for them (a library loaded at run time and deleted since, a 5 GiB sparse
// file held open, two users, a PID reused by a new process of one program).
// These tests run in a PID namespace of their own (own_machine_main.cpp),
// where the next PID can be chosen without racing the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/image/image.h"
#include "platform/procfs.h"
#include "platform/readings/gather.h"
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

// A process this test forks that sets up what `body` makes, says "ready" on
// a pipe (with what it wants the test to know) and waits to be killed; it is
// killed and reaped when the test ends, however it ends.
struct Forked {
    pid_t pid = -1;
    std::string said;  // what it wrote before it waits
    template <typename Body>
    explicit Forked(Body body) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            const std::string line = body() + "\n";
            if (write(p[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
            for (;;) pause();
        }
        close(p[1]);
        char buf[512];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) {
            said.append(buf, static_cast<std::size_t>(n));
            if (said.back() == '\n') break;
        }
        close(p[0]);
        if (said.empty() || said.back() != '\n') end();
        else said.pop_back();
    }
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;
    ~Forked() { end(); }
    void end() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// A socket made for the test at a fixed descriptor (so the test knows where
// to look), or -1.
int at(int fd, int where) {
    if (fd < 0) return -1;
    if (dup2(fd, where) != where) return -1;
    close(fd);
    return where;
}
int bound(int family, int type, const char* address) {
    const int fd = socket(family, type, 0);
    if (fd < 0) return -1;
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, address, &v4->sin_addr);
        len = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        len = sizeof *v6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || (type == SOCK_STREAM && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}
int portOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}
std::uint64_t inodeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
std::string hexOf(const std::string& bytes) {
    std::string out;
    char h[3];
    for (const unsigned char c : bytes) {
        std::snprintf(h, sizeof h, "%02X", c);
        out += h;
    }
    return out;
}

// The hierarchy where a control group of the test's own decides where a
// process lives (the unified one, else systemd's own), with this process's
// path in it; empty where there is none.
std::pair<std::string, std::string> ownHierarchy() {
    std::ifstream mounts("/proc/self/mounts"), mine("/proc/self/cgroup");
    std::string line, unified, systemd;
    while (std::getline(mounts, line)) {
        std::istringstream words(line);
        std::string what, where, type, options;
        words >> what >> where >> type >> options;
        if (type == "cgroup2" && unified.empty()) unified = where;
        if (type == "cgroup" && ("," + options + ",").find(",name=systemd,") != std::string::npos) systemd = where;
    }
    std::string unifiedPath, systemdPath;
    while (std::getline(mine, line)) {
        if (line.rfind("0::", 0) == 0) unifiedPath = line.substr(3);
        else if (line.find(":name=systemd:") != std::string::npos) systemdPath = line.substr(line.find(":name=systemd:") + 14);
    }
    if (!unified.empty() && !unifiedPath.empty()) return {unified, unifiedPath};
    if (!systemd.empty() && !systemdPath.empty()) return {systemd, systemdPath};
    return {};
}

// Every socket a process holds, with where it lives: a TCP and a UDP
// listener on IPv4 and IPv6, an established TCP pair, a unix socket bound to
// a path (with a line end in it), one bound to a path that fills all 108
// bytes the system allows, and one with an abstract name (an escape and a NUL
// in it), a socket pair whose one end a second process holds too, a
// process in a network namespace of its own, and one in a control group of
// its own: each row as the test set it up, read back with vumo-query.
TEST(ReadingsLive, SocketsNamespacesAndControlGroupsAreWhatTheTestSetUp) {
    TempDir dir;
    const std::string path = dir.path + "/app\nsock";
    const std::string abstract = std::string("\0vumo\x1b[31m\0", 11) + std::to_string(getpid());
    const std::string longest = dir.path + "/" + std::string(sizeof(sockaddr_un::sun_path) - dir.path.size() - 1, 'L');
    Forked server([&] {
        const int v4 = at(bound(AF_INET, SOCK_STREAM, "127.0.0.1"), 100);
        const int v6 = at(bound(AF_INET6, SOCK_STREAM, "::1"), 101);
        const int u4 = at(bound(AF_INET, SOCK_DGRAM, "127.0.0.1"), 102);
        const int u6 = at(bound(AF_INET6, SOCK_DGRAM, "::1"), 103);
        // A client and the server's end of its connection.
        int client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(portOf(v4)));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::string("connect");
        client = at(client, 104);
        at(accept(v4, nullptr, nullptr), 105);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, path.data(), path.size());
        const int named = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(named, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || listen(named, 1) != 0) return std::string("unix");
        at(named, 106);
        sockaddr_un ab{};
        ab.sun_family = AF_UNIX;
        std::memcpy(ab.sun_path, abstract.data(), abstract.size());
        const int hidden = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (bind(hidden, reinterpret_cast<sockaddr*>(&ab),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size())) != 0)
            return std::string("abstract");
        at(hidden, 107);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return std::string("pair");
        at(pair[0], 108);
        at(pair[1], 109);
        sockaddr_un full{};
        full.sun_family = AF_UNIX;
        std::memcpy(full.sun_path, longest.data(), longest.size());  // no NUL: the kernel adds it
        const int filled = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(filled, reinterpret_cast<sockaddr*>(&full), sizeof full) != 0 || listen(filled, 1) != 0)
            return std::string("longest");
        at(filled, 110);
        return std::to_string(portOf(v4)) + " " + std::to_string(portOf(v6)) + " " + std::to_string(portOf(u4)) +
               " " + std::to_string(portOf(u6)) + " " + std::to_string(portOf(client));
    });
    ASSERT_GT(server.pid, 0);
    int v4 = 0, v6 = 0, u4 = 0, u6 = 0, client = 0;
    ASSERT_EQ(std::sscanf(server.said.c_str(), "%d %d %d %d %d", &v4, &v6, &u4, &u6, &client), 5) << server.said;
    const bool ipv6 = v6 != 0 && u6 != 0;
    // The second holder of the pair's first end: a child of the server would
    // hold all of them, so this one takes that one from the server.
    Forked sharer([&] {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server.pid, 0));
        const int got = pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, 108, 0));
        return std::string(at(got, 108) == 108 ? "ok" : "no");
    });
    ASSERT_GT(sharer.pid, 0);
    const bool shared = sharer.said == "ok";
    // A listener in a network namespace of its own, on a port the host may use too.
    Forked alone([] {
        if (unshare(CLONE_NEWNET) != 0) return std::string("no");
        return std::string(at(bound(AF_INET, SOCK_STREAM, "0.0.0.0"), 100) == 100 ? "ok" : "no");
    });
    ASSERT_GT(alone.pid, 0);
    const bool ownNet = alone.said == "ok";
    // A control group of its own, with a unit's name and an escape in it.
    const auto [hierarchy, parent] = ownHierarchy();
    const std::string group = std::string(parent == "/" ? "" : parent) + "/vumo\x1b[1mtest-" + std::to_string(getpid()) + ".service";
    Forked grouped([] { return std::string("ok"); });
    ASSERT_GT(grouped.pid, 0);
    bool ownGroup = !hierarchy.empty() && mkdir((hierarchy + group).c_str(), 0755) == 0;
    struct Remove {
        std::string dir;
        Forked* in;
        ~Remove() {
            if (dir.empty()) return;
            in->end();
            // An emptied group can be removed once the kernel has let go of its last process.
            for (int tries = 0; tries < 100 && rmdir(dir.c_str()) != 0 && errno == EBUSY; ++tries) usleep(10000);
        }
    } remove{ownGroup ? hierarchy + group : "", &grouped};
    ownGroup = ownGroup && writeText((hierarchy + group + "/cgroup.procs").c_str(), std::to_string(grouped.pid));

    const std::string image = dir.path + "/now.img";
    const Captured capture = runProgram({kCapture, image});
    ASSERT_EQ(capture.result, 0) << capture.err;
    const std::string pid = std::to_string(server.pid);
    const std::string proc = "/proc/" + pid + "/fd/";
    auto ino = [&](int fd) { return std::to_string(inodeOf(proc + std::to_string(fd))); };
    const std::string net = std::to_string(inodeOf("/proc/" + pid + "/ns/net"));

    // The server's sockets, by descriptor, each as it set them up.
    std::string expected;
    auto row = [&](int fd, const std::string& rest) { expected += std::to_string(fd) + "," + rest + "," + ino(fd) + "," + net + "\r\n"; };
    row(100, "inet,tcp,127.0.0.1," + std::to_string(v4) + ",0.0.0.0,0,LISTEN,");
    if (ipv6) row(101, "inet6,tcp,::1," + std::to_string(v6) + ",::,0,LISTEN,");
    row(102, "inet,udp,127.0.0.1," + std::to_string(u4) + ",0.0.0.0,0,CLOSE,");
    if (ipv6) row(103, "inet6,udp,::1," + std::to_string(u6) + ",::,0,CLOSE,");
    row(104, "inet,tcp,127.0.0.1," + std::to_string(client) + ",127.0.0.1," + std::to_string(v4) + ",ESTABLISHED,");
    row(105, "inet,tcp,127.0.0.1," + std::to_string(v4) + ",127.0.0.1," + std::to_string(client) + ",ESTABLISHED,");
    row(106, "unix,stream," + hexOf(path) + ",,,,LISTEN,");
    row(107, "unix,dgram," + hexOf("@vumo\x1b[31m@" + std::to_string(getpid())) + ",,,,CLOSE,");
    row(108, "unix,stream,,,,,ESTABLISHED," + ino(109));
    row(109, "unix,stream,,,,,ESTABLISHED," + ino(108));
    row(110, "unix,stream," + hexOf(longest) + ",,,,LISTEN,");
    const std::string local = "CASE family WHEN 'unix' THEN hex(local_address) ELSE local_address END";
    EXPECT_EQ(answer({image}, "SELECT fd, family, protocol, " + local + ", local_port, remote_address, remote_port, "
                              "state, peer, inode, net_ns FROM sockets WHERE pid = " + pid + " ORDER BY fd"),
              expected);
    // Who listens on the server's port: the server, once; the listeners view
    // has its four listeners (and the unix one), not its connections.
    EXPECT_EQ(answer({image}, "SELECT pid, fd FROM listeners WHERE local_port = " + std::to_string(v4)), pid + ",100\r\n");
    EXPECT_EQ(answer({image}, "SELECT group_concat(fd, ' ') FROM (SELECT fd FROM listeners WHERE pid = " + pid + " ORDER BY fd)"),
              ipv6 ? "100 101 102 103 106 110\r\n" : "100 102 106 110\r\n");
    // Where the server lives: each namespace as the kernel names it.
    std::string namespaces;
    for (const char* ns : {"pid", "mnt", "net", "uts", "ipc", "user", "cgroup"})
        namespaces += (namespaces.empty() ? "" : ",") + std::to_string(inodeOf("/proc/" + pid + "/ns/" + ns));
    EXPECT_EQ(answer({image}, "SELECT pid_ns, mnt_ns, net_ns, uts_ns, ipc_ns, user_ns, cgroup_ns FROM processes WHERE pid = " + pid),
              namespaces + "\r\n");
    // Where a namespace may not be entered, its /proc tables say the same of
    // these sockets, but for what they cannot say: no unix peer, and a unix
    // name only up to a line end in it.
    {
        UniqueFd procFd(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(procFd.fd, 0);
        WantedSockets wanted;
        for (int fd = 100; fd <= 110; ++fd)
            if (const std::uint64_t inode = inodeOf(proc + std::to_string(fd))) wanted.insert(inode);
        const NetSpace space{inodeOf("/proc/" + pid + "/ns/net"), server.pid};
        const std::vector<SocketFacts> fromNetlink = readSockets(procFd.fd, {space}, wanted);
        const std::vector<SocketFacts> fromProc = readProcSockets(procFd.fd, space, wanted);
        ASSERT_EQ(fromNetlink.size(), wanted.size());
        ASSERT_EQ(fromProc.size(), wanted.size());
        for (std::size_t i = 0; i < fromProc.size(); ++i) {
            SocketFacts want = fromNetlink[i];
            const SocketFacts& got = fromProc[i];
            want.peer = 0;
            if (want.name == path) want.name = path.substr(0, path.find('\n'));
            if (want.nameKind == kUnixAbstract) std::replace(want.name.begin(), want.name.end(), '\0', '@');
            EXPECT_EQ(got.inode, want.inode);
            EXPECT_EQ(got.netns, want.netns);
            EXPECT_EQ(got.family, want.family) << want.inode;
            EXPECT_EQ(got.kind, want.kind) << want.inode;
            EXPECT_EQ(got.state, want.state) << want.inode;
            EXPECT_EQ(std::memcmp(got.local, want.local, 16), 0) << want.inode;
            EXPECT_EQ(std::memcmp(got.remote, want.remote, 16), 0) << want.inode;
            EXPECT_EQ(got.localPort, want.localPort) << want.inode;
            EXPECT_EQ(got.remotePort, want.remotePort) << want.inode;
            EXPECT_EQ(got.nameKind, want.nameKind) << want.inode;
            EXPECT_EQ(got.name, want.name) << want.inode;
            EXPECT_EQ(got.peer, 0u);
        }
    }
    if (shared) {
        EXPECT_EQ(answer({image}, "SELECT pid, fd FROM sockets WHERE inode = " + ino(108) + " ORDER BY pid"),
                  pid + ",108\r\n" + std::to_string(sharer.pid) + ",108\r\n");
    } else {
        std::printf("note: a socket could not be taken from another process here (pidfd_getfd)\n");
    }
    if (ownNet) {
        const std::string theirs = std::to_string(inodeOf("/proc/" + std::to_string(alone.pid) + "/ns/net"));
        EXPECT_NE(theirs, net);
        EXPECT_EQ(answer({image}, "SELECT p.net_ns, k.net_ns, k.local_address, k.state FROM processes p JOIN sockets k "
                                  "USING (snapshot, pid) WHERE pid = " + std::to_string(alone.pid)),
                  theirs + "," + theirs + ",0.0.0.0,LISTEN\r\n");
    } else {
        std::printf("note: no network namespace may be made here\n");
    }
    if (ownGroup) {
        EXPECT_EQ(answer({image}, "SELECT hex(cgroup), hex(unit), container FROM processes WHERE pid = " +
                                      std::to_string(grouped.pid)),
                  hexOf(group) + "," + hexOf(group.substr(group.rfind('/') + 1)) + ",\r\n");
    } else {
        std::printf("note: no control group may be made here\n");
    }
}
}  // namespace

namespace {
// A capture short of descriptors fails (status 4) and writes nothing; one
// that succeeds has read every socket the test's process holds from the
// kernel's tables (never a socket of unknown kind because the table could
// not be opened).
TEST(ReadingsLive, ACaptureShortOfDescriptorsFailsRatherThanLosesSockets) {
    Forked holder([] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || at(pair[0], 100) != 100 || at(pair[1], 101) != 101)
            return std::string("no");
        return std::string(at(bound(AF_INET, SOCK_STREAM, "127.0.0.1"), 102) == 102 ? "ok" : "no");
    });
    ASSERT_EQ(holder.said, "ok");
    TempDir dir;
    std::set<int> outcomes;
    for (const int limit : {6, 8, 10, 12, 14, 16, 20, 24, 32, 48, 64, 4096}) {
        const std::string image = dir.path + "/" + std::to_string(limit) + ".img";
        const Captured c = runProgram({"/bin/sh", "-c", "exec > \"$1\" && ulimit -n " + std::to_string(limit) + " && exec \"$0\" -",
                                       kCapture, image});
        outcomes.insert(c.result);
        if (c.result != 0) {
            EXPECT_EQ(c.result, 4) << "at " << limit << ": " << c.err;
            struct stat st {};
            EXPECT_TRUE(stat(image.c_str(), &st) == 0 && st.st_size == 0) << "at " << limit;
            continue;
        }
        EXPECT_EQ(answer({image}, "SELECT group_concat(family, ' ') FROM (SELECT family FROM sockets WHERE pid = " +
                                      std::to_string(holder.pid) + " ORDER BY fd)"),
                  "unix unix inet\r\n")
            << "at " << limit;
    }
    EXPECT_TRUE(outcomes.count(0) && outcomes.count(4)) << "the sweep should see both a failure and a whole capture";

    // A capture's scan needs more descriptors than the tables do, so the
    // sweep may never meet the moment the tables are the one thing left to
    // open: there, the reading itself says that it ran out.
    UniqueFd procFd(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(procFd.fd, 0);
    const std::string held = "/proc/" + std::to_string(holder.pid);
    const NetSpace space{inodeOf(held + "/ns/net"), holder.pid};
    const WantedSockets wanted{inodeOf(held + "/fd/100")};
    ASSERT_NE(*wanted.begin(), 0u);
    takeExhaustion();
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit none = was;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);  // every descriptor below it is taken
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const std::vector<SocketFacts> read = readSockets(procFd.fd, {space}, wanted);
    setrlimit(RLIMIT_NOFILE, &was);
    EXPECT_EQ(takeExhaustion(), ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(read.size(), 1u);
}
}  // namespace

namespace {
// A process that waits for a word from the test, then does its work, says
// "done" and waits to be ended: alive in both captures around its work.
struct Worker {
    pid_t pid = -1;
    int go = -1, done = -1;
    template <typename Work>
    explicit Worker(Work work) {
        int g[2], d[2];
        if (pipe2(g, O_CLOEXEC) != 0 || pipe2(d, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            char c;
            if (read(g[0], &c, 1) != 1) _exit(1);
            const bool ok = work();
            if (write(d[1], ok ? "y" : "n", 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(g[0]);
        close(d[1]);
        go = g[1];
        done = d[0];
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    bool run() {
        char c = 0;
        return write(go, "g", 1) == 1 && read(done, &c, 1) == 1 && c == 'y';
    }
    ~Worker() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(go);
        close(done);
    }
};

// The machine's counters now, from /proc/stat: user ticks, context switches, forks.
std::vector<unsigned long long> procStat() {
    std::ifstream in("/proc/stat");
    std::string key;
    std::vector<unsigned long long> v(3, 0);
    while (in >> key) {
        if (key == "cpu") in >> v[0];
        else if (key == "ctxt") in >> v[1];
        else if (key == "processes") in >> v[2];
        std::string rest;
        std::getline(in, rest);
    }
    return v;
}

// What vmstat -s says: the machine's totals since boot, a line each.
std::string vmstatTotals() {
    if (access("/usr/bin/vmstat", X_OK) != 0) return "";
    const Captured r = runProgram({"/usr/bin/vmstat", "-s"});
    return r.result == 0 ? r.out : "";
}
unsigned long long vmstatValue(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.size() > key.size() && line.compare(line.size() - key.size(), key.size(), key) == 0)
            return std::strtoull(line.c_str(), nullptr, 10);
    ADD_FAILURE() << "vmstat -s has no " << key;
    return 0;
}

// What a process consumed between two captures, as the usage view and
// vumo-diff --usage give it, against what it was made to consume: a second
// of a processor, and 8 MiB written to a disk with fsync (within 5%). The
// machine's counters lie between /proc's (and vmstat -s's) read just before
// and just after each capture; pidstat (sysstat) over the same work agrees within its
// sampling (its figures are rates of two decimals over its own interval).
TEST(ReadingsLive, WhatAProcessConsumedIsFoundInTheInterval) {
    char dirName[] = "/var/tmp/vumo-usage-XXXXXX";
    if (mkdtemp(dirName) == nullptr) GTEST_SKIP() << "no folder of its own in /var/tmp";
    const std::string dir = dirName;
    struct Remove {
        std::string dir;
        ~Remove() {
            unlink((dir + "/written").c_str());
            for (const char* f : {"/a.img", "/b.img", "/pidstat"}) unlink((dir + f).c_str());
            rmdir(dir.c_str());
        }
    } remove{dir};
    struct statfs fs{};
    if (statfs(dir.c_str(), &fs) != 0 || fs.f_type == 0x01021994 /* tmpfs */ || fs.f_type == 0x858458f6 /* ramfs */)
        GTEST_SKIP() << "/var/tmp is in memory here: no bytes reach a disk to be counted";
    constexpr double kBurn = 1.0;
    constexpr std::size_t kWrite = 8u << 20;
    Worker burner([] {
        timespec t{};
        for (unsigned long long x = 0;; x = x + 1) {
            asm volatile("" : "+r"(x));  // a loop the compiler keeps
            if ((x & 0xFFFF) != 0) continue;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
            if (static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 >= kBurn) return true;
        }
    });
    const std::string file = dir + "/written";
    Worker writer([&file] {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::vector<char> block(1 << 20, 'w');
        for (std::size_t n = 0; n < kWrite; n += block.size())
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return false;
        return fsync(fd) == 0 && close(fd) == 0;
    });
    ASSERT_GT(burner.pid, 0);
    ASSERT_GT(writer.pid, 0);
    const std::string a = dir + "/a.img", b = dir + "/b.img";
    ASSERT_EQ(runProgram({kCapture, a}).result, 0);
    // pidstat over the work, where sysstat is installed.
    pid_t pidstat = -1;
    const bool sysstat = access("/usr/bin/pidstat", X_OK) == 0;
    const auto pidstatStart = std::chrono::steady_clock::now();
    if (sysstat) {
        pidstat = fork();
        if (pidstat == 0) {
            const int out = open((dir + "/pidstat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            const std::string pids = std::to_string(burner.pid) + "," + std::to_string(writer.pid);
            execl("/usr/bin/pidstat", "pidstat", "-u", "-d", "-h", "-p", pids.c_str(), "3", "1", static_cast<char*>(nullptr));
            _exit(127);
        }
        usleep(200000);  // its first sample is taken before the work starts
    }
    ASSERT_TRUE(burner.run());
    ASSERT_TRUE(writer.run());
    // (pidstat's three seconds must hold the whole work to be compared.)
    const bool withinPidstat = std::chrono::steady_clock::now() - pidstatStart < std::chrono::milliseconds(2800);
    int pidstatStatus = -1;
    if (pidstat > 0) waitpid(pidstat, &pidstatStatus, 0);
    const std::vector<unsigned long long> before = procStat();
    const std::string vmstatBefore = vmstatTotals();
    ASSERT_EQ(runProgram({kCapture, b}).result, 0);
    const std::string vmstatAfter = vmstatTotals();
    const std::vector<unsigned long long> after = procStat();

    const std::string rows = answer({a, b}, "SELECT pid, cpu_seconds, write_bytes FROM usage WHERE pid IN (" +
                                               std::to_string(burner.pid) + ", " + std::to_string(writer.pid) + ") ORDER BY pid");
    int pid1 = 0, pid2 = 0;
    double cpu1 = 0, cpu2 = 0;
    long long written1 = -1, written2 = -1;
    ASSERT_EQ(std::sscanf(rows.c_str(), "%d,%lf,%lld\r\n%d,%lf,%lld", &pid1, &cpu1, &written1, &pid2, &cpu2, &written2), 6)
        << rows;
    const double burnt = pid1 == burner.pid ? cpu1 : cpu2;
    const long long written = pid1 == writer.pid ? written1 : written2;
    EXPECT_NEAR(burnt, kBurn, kBurn * 0.05) << rows;
    EXPECT_NEAR(static_cast<double>(written), static_cast<double>(kWrite), kWrite * 0.05) << rows;
    const Captured diff = runProgram({kDiff, a, b, "--usage", "-n"});
    char hex[16];
    std::snprintf(hex, sizeof hex, "  %04x ", static_cast<unsigned>(burner.pid));
    const std::size_t at = diff.out.find(hex);
    ASSERT_NE(at, std::string::npos) << diff.out;
    double diffCpu = 0;
    ASSERT_EQ(std::sscanf(diff.out.c_str() + at + std::strlen(hex), "%*u %lf", &diffCpu), 1) << diff.out;
    EXPECT_NEAR(diffCpu, kBurn, kBurn * 0.05) << diff.out;

    // The machine's counters, between /proc's on either side of the capture.
    const std::string host = answer({b}, "SELECT user_ticks, context_switches, forks FROM host_stats");
    unsigned long long user = 0, ctxt = 0, forks = 0;
    ASSERT_EQ(std::sscanf(host.c_str(), "%llu,%llu,%llu", &user, &ctxt, &forks), 3) << host;
    EXPECT_GE(user, before[0]);
    EXPECT_LE(user, after[0]);
    EXPECT_GE(ctxt, before[1]);
    EXPECT_LE(ctxt, after[1]);
    EXPECT_GE(forks, before[2]);
    EXPECT_LE(forks, after[2]);
    // And between what vmstat -s (procps) says on either side: its totals of
    // system and idle ticks, context switches and forks, and the memory's size.
    if (!vmstatBefore.empty() && !vmstatAfter.empty()) {
        // (Not the user ticks: vmstat may count a guest's apart from them.)
        const std::string totals = answer({b}, "SELECT system_ticks, idle_ticks, context_switches, forks, "
                                                "mem_total / 1024 FROM host_stats");
        unsigned long long ours[5] = {};
        ASSERT_EQ(std::sscanf(totals.c_str(), "%llu,%llu,%llu,%llu,%llu", &ours[0], &ours[1], &ours[2], &ours[3], &ours[4]),
                  5);
        const char* const keys[5] = {"system cpu ticks", "idle cpu ticks", "CPU context switches", "forks",
                                     "K total memory"};
        for (int k = 0; k < 5; ++k) {
            const unsigned long long low = vmstatValue(vmstatBefore, keys[k]), high = vmstatValue(vmstatAfter, keys[k]);
            EXPECT_GE(ours[k], low) << keys[k];
            EXPECT_LE(ours[k], high) << keys[k];
        }
    } else {
        std::printf("note: vmstat is missing (apt-get install procps): not compared with it\n");
    }

    if (!sysstat) {
        std::printf("note: pidstat is missing (apt-get install sysstat): not compared with sysstat\n");
        return;
    }
    if (!withinPidstat) {
        std::printf("note: the work outlasted pidstat's interval on this busy machine: not compared with sysstat\n");
        return;
    }
    ASSERT_TRUE(WIFEXITED(pidstatStatus) && WEXITSTATUS(pidstatStatus) == 0);
    // "# Time UID PID %usr %system %guest %wait %CPU CPU kB_rd/s kB_wr/s kB_ccwr/s iodelay Command"
    std::ifstream in(dir + "/pidstat");
    double pidstatCpu = -1, pidstatWritten = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line.find("Linux") == 0) continue;
        std::istringstream w(line);
        std::string time;
        long uid = 0, pid = 0;
        double usr = 0, sys = 0, guest = 0, wait = 0, cpu = 0, rd = 0, wr = 0;
        if (!(w >> time >> uid >> pid >> usr >> sys >> guest >> wait >> cpu)) continue;
        std::string processor;
        w >> processor >> rd >> wr;
        if (pid == burner.pid) pidstatCpu = (usr + sys) / 100 * 3;
        if (pid == writer.pid) pidstatWritten = wr * 1024 * 3;
    }
    ASSERT_GE(pidstatCpu, 0) << "pidstat named no burner";
    // pidstat's interval (3 s) holds the whole burn; its rate has two
    // decimals, its ticks one in a hundred: 3% of a second either way.
    EXPECT_NEAR(pidstatCpu, burnt, 0.03 + kBurn * 0.02);
    if (pidstatWritten >= 0) {
        EXPECT_NEAR(pidstatWritten, static_cast<double>(written), kWrite * 0.05);
    }
}
}  // namespace
