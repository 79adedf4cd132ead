// vumo against the running machine, with processes and objects that the tests
// make themselves.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "snapshot/sysstate.h"
#include "tests/support.h"

extern char** environ;

namespace {
const std::string kVumo = VUMO_BINARY;
const std::string kChild = CHILD_BINARY;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string hex4(long v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04lx", v);
    return buf;
}

// The rows under one title block of a full report (up to the next blank line).
std::vector<std::string> section(const std::string& out, const std::string& title) {
    const std::vector<std::string> all = lines(out);
    std::vector<std::string> rows;
    std::size_t i = 0;
    while (i < all.size() && all[i].find(title) == std::string::npos) ++i;
    i += 5;  // title, blank, column names, dashes, blank
    for (; i < all.size() && !all[i].empty(); ++i) rows.push_back(all[i]);
    return rows;
}

bool printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || static_cast<unsigned char>(c) >= 0x20; });
}

// The helper with THREADS threads and FILES opened; argv0: what its command
// line starts with (its program stays the helper unless `program` is given).
struct Child : ReadyChild {
    Child(int threads, const std::vector<std::string>& files, const std::string& argv0 = kChild,
          const std::string& program = kChild)
        : ReadyChild(arguments(argv0, threads, files), program) {}
    static std::vector<std::string> arguments(const std::string& argv0, int threads, const std::vector<std::string>& files) {
        std::vector<std::string> args{argv0, std::to_string(threads)};
        args.insert(args.end(), files.begin(), files.end());
        return args;
    }
};

TEST(Live, ChildWithThreadsIsShownWithItsIdsThreadsAndProgram) {
    Child child(3, {});
    ASSERT_GT(child.pid, 0);
    std::vector<long> tids;
    DIR* task = opendir(("/proc/" + std::to_string(child.pid) + "/task").c_str());
    ASSERT_NE(task, nullptr);
    while (dirent* e = readdir(task))
        if (e->d_name[0] != '.') tids.push_back(std::atol(e->d_name));
    closedir(task);
    ASSERT_EQ(tids.size(), 4u);
    char exe[4096] = {};
    ASSERT_GT(readlink(kChild.c_str(), exe, sizeof exe - 1) > 0 ? 1 : (realpath(kChild.c_str(), exe) ? 1 : 0), 0);

    const Captured c = runProgram({kVumo, "-t"});
    ASSERT_EQ(c.result, 0) << c.err;
    const std::vector<std::string> rows = lines(c.out);
    const std::string head = hex4(child.pid) + " " + hex4(getpid()) + " " + hex4(getsid(0)) + " ";
    auto it = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(head, 0) == 0; });
    ASSERT_NE(it, rows.end()) << c.out;
    EXPECT_NE(it->find("   4 " + std::string(exe)), std::string::npos) << *it;
    std::set<long> shown;
    for (auto t = it + 1; t != rows.end() && t->rfind("    ", 0) == 0; ++t) {
        std::istringstream fields(*t);
        long tid;
        if (fields >> tid) shown.insert(tid);
    }
    // Three thread lines and a fourth that starts with the sums (not a tid) are read;
    // every real thread id must be among them.
    for (long tid : tids) EXPECT_EQ(shown.count(tid), 1u) << tid << "\n" << c.out;
}

// Processes that come and go while vumo reads them are listed whole or not at
// all: every process line is followed by exactly as many thread lines as its
// thread count says, and the summary agrees with the rows.
TEST(Live, ProcessesThatComeAndGoNeverLeaveHalfRecords) {
    pid_t churn = -1;
    std::vector<std::string> args{"/bin/sh", "-c", "while :; do /bin/true & /bin/true; wait; done"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&churn, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    for (int run = 0; run < 20; ++run) {
        const Captured c = runProgram({kVumo, "-g", "-t", "-n"});
        ASSERT_EQ(c.result, 0) << c.err;
        const std::vector<std::string> rows = lines(c.out);
        ASSERT_FALSE(rows.empty());
        int processes = 0, threads = 0, modules = 0;
        ASSERT_EQ(std::sscanf(rows[0].c_str(), " Processes: %d, threads: %d, modules: %d", &processes, &threads, &modules), 3);
        int seenProcesses = 0, seenThreads = 0, expected = -1, counted = 0;
        auto close = [&] {
            if (expected >= 0) {
                EXPECT_EQ(counted, expected) << c.out;
            }
        };
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const std::string& r = rows[i];
            if (r.empty() || r[0] != ' ') {  // a process line
                close();
                std::istringstream fields(r);
                std::string pid, ppid, sid, type, status;
                fields >> pid >> ppid >> sid >> type >> status >> expected;
                counted = 0;
                ++seenProcesses;
            } else if (r.size() > 27 && r.find_first_not_of(' ') == 27) {  // a thread line
                ++counted;
                ++seenThreads;
            }
        }
        close();
        EXPECT_EQ(seenProcesses, processes);
        EXPECT_EQ(seenThreads, threads);
    }
    kill(churn, SIGKILL);
    waitpid(churn, nullptr, 0);
}

TEST(Live, ReadOnlyFileOpenTwiceIsOneRowWithCountTwo) {
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string path = std::string(dir) + "/read only file";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("twelve bytes", f);
    std::fclose(f);
    chmod(path.c_str(), 0444);
    {
        Child child(0, {path});
        ASSERT_GT(child.pid, 0);
        const Captured c = runProgram({kVumo, "-f", "-n"});
        ASSERT_EQ(c.result, 0);
        std::vector<std::string> rows;
        for (const std::string& r : lines(c.out))
            if (r.size() > path.size() && r.compare(r.size() - path.size() - 1, std::string::npos, " " + path) == 0)
                rows.push_back(r);
        ASSERT_EQ(rows.size(), 1u) << c.out;
        std::istringstream fields(rows[0]);
        std::string count, sfn, refs, flags, mode, volume, attributes, size;
        fields >> count >> sfn >> refs >> flags >> mode >> volume >> attributes >> size;
        EXPECT_EQ(count, "2");
        EXPECT_EQ(refs, "1");
        EXPECT_EQ(mode, "0000");
        EXPECT_EQ(attributes, "A----R");
        EXPECT_EQ(size, "12");
    }
}

// Processes that hold one file thousands of times, beside pipes and sockets
// held as often: the file is one row counting every descriptor of every
// process, exactly, and what has no path is no row, however many workers
// read and whichever of them meets the file first.
TEST(Live, AFileHeldThousandsOfTimesIsCountedExactly) {
    TempDir dir;
    const std::string path = dir.path + "/held", other = dir.path + "/only in the second";
    std::ofstream(path) << "x";
    std::ofstream(other) << "y";
    // As many as the descriptor limit allows, up to 3,000 of each kind.
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    const long room = limit.rlim_max == RLIM_INFINITY ? 9064 : static_cast<long>(limit.rlim_max);
    const int kDups = static_cast<int>(std::min<long>(3000, (room - 64) / 3));
    ASSERT_GT(kDups, 100) << "a descriptor limit of " << room;
    struct Children {  // ended however the test ends
        pid_t pids[2] = {-1, -1};
        ~Children() {
            for (const pid_t child : pids) {
                if (child <= 0) continue;
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
        }
    } held;
    pid_t* children = held.pids;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        if (children[c] == 0) {
            close(ready[0]);
            struct rlimit raised = limit;
            raised.rlim_cur = raised.rlim_max;
            setrlimit(RLIMIT_NOFILE, &raised);
            const int fd = open(path.c_str(), O_RDONLY);
            int p[2], s[2];
            if (fd < 0 || pipe(p) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) _exit(1);
            for (int i = 1; i < kDups; ++i)
                if (dup(fd) < 0 || dup(p[0]) < 0 || dup(s[0]) < 0) _exit(1);
            if (c == 1 && open(other.c_str(), O_RDONLY) < 0) _exit(1);
            (void)!write(ready[1], "r", 1);
            pause();
            _exit(0);
        }
    }
    close(ready[1]);
    char byte;
    const bool bothReady = read(ready[0], &byte, 1) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (bothReady) {
        for (const char* workers : {"0", "0,1"}) {
            // One worker, then as many as this machine gives (taskset picks the processors).
            const Captured c = runProgram({"/usr/bin/taskset", "-c", workers, kVumo, "-f", "-n"});
            EXPECT_EQ(c.result, 0) << c.err;
            std::map<std::string, int> counts;
            for (const std::string& r : lines(c.out)) {
                for (const std::string* p : {&path, &other})
                    if (r.size() > p->size() && r.compare(r.size() - p->size() - 1, std::string::npos, " " + *p) == 0)
                        counts[*p] += std::stoi(r);
                EXPECT_EQ(r.find("pipe:"), std::string::npos) << r;
                EXPECT_EQ(r.find("socket:"), std::string::npos) << r;
            }
            EXPECT_EQ(counts[path], 2 * kDups) << workers;
            EXPECT_EQ(counts[other], 1) << workers;
        }
    }
    ASSERT_TRUE(bothReady) << "the children could not hold their descriptors (limit " << limit.rlim_cur << ")";
}

int rowsOf(const char* option) {
    const Captured c = runProgram({kVumo, option, "-n"});
    return static_cast<int>(lines(c.out).size());
}

bool listed(const char* option, const std::string& name) {
    const Captured c = runProgram({kVumo, option, "-n"});
    int hits = 0;
    for (const std::string& r : lines(c.out))
        if (r.size() >= name.size() && r.compare(r.size() - name.size(), std::string::npos, name) == 0) ++hits;
    return hits == 1;
}

std::string sysvName(int id) {
    char name[64];
    std::snprintf(name, sizeof name, "[sysv key 0x00000000 id %d]", id);
    return name;
}

TEST(Live, EachIpcObjectAddsExactlyOneRow) {
    const int semsBefore = rowsOf("-s");
    const int shmBefore = rowsOf("-h");
    const std::string posixName = "/vumo-test-" + std::to_string(getpid());

    const int shmid = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
    const int semid = semget(IPC_PRIVATE, 3, IPC_CREAT | 0600);
    const int posixShm = shm_open(posixName.c_str(), O_CREAT | O_RDWR, 0600);
    sem_t* posixSem = sem_open(posixName.c_str(), O_CREAT, 0600, 1);
    ASSERT_GE(shmid, 0);
    ASSERT_GE(semid, 0);
    ASSERT_GE(posixShm, 0);
    ASSERT_NE(posixSem, SEM_FAILED);

    EXPECT_EQ(rowsOf("-s"), semsBefore + 2);
    EXPECT_EQ(rowsOf("-h"), shmBefore + 2);
    EXPECT_TRUE(listed("-h", sysvName(shmid)));
    EXPECT_TRUE(listed("-h", " " + posixName));
    EXPECT_TRUE(listed("-s", sysvName(semid)));
    EXPECT_TRUE(listed("-s", " " + posixName));

    sem_close(posixSem);
    sem_unlink(posixName.c_str());
    close(posixShm);
    shm_unlink(posixName.c_str());
    semctl(semid, 0, IPC_RMID);
    shmctl(shmid, IPC_RMID, nullptr);
    EXPECT_EQ(rowsOf("-s"), semsBefore);
    EXPECT_EQ(rowsOf("-h"), shmBefore);
}

// vumo's imports, read in a PID namespace of its own where it can (as root):
// no other user's flood, however large, crowds the modules out.
TEST(Live, OwnImportsIncludeTheCLibrary) {
    const Captured c = geteuid() == 0
                           ? runProgram({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", kVumo, "-d", "-n"})
                           : runProgram({kVumo, "-d", "-n"});
    ASSERT_EQ(c.result, 0);
    char self[4096] = {};
    ASSERT_NE(realpath(kVumo.c_str(), self), nullptr);
    const std::vector<std::string> rows = lines(c.out);
    auto it = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) {
        return r.size() > 15 && r.substr(15) == self;
    });
    ASSERT_NE(it, rows.end()) << c.out;
    bool libc = false;
    for (auto d = it + 1; d != rows.end() && d->rfind("                 ", 0) == 0; ++d)
        libc = libc || d->find("libc.so") != std::string::npos;
    EXPECT_TRUE(libc);
}

TEST(Live, SummaryCountsMatchTheRowsOfTheSameRun) {
    const Captured c = runProgram({kVumo, "-g", "-l", "-m"});
    ASSERT_EQ(c.result, 0);
    const std::vector<std::string> all = lines(c.out);
    ASSERT_GE(all.size(), 4u);
    int processes = -1, threads = -1, modules = -1;
    ASSERT_EQ(std::sscanf(all[3].c_str(), " Processes: %d, threads: %d, modules: %d", &processes, &threads, &modules), 3);
    const std::vector<std::string> procRows = section(c.out, "-== Processes list ==-");
    EXPECT_EQ(static_cast<int>(procRows.size()), processes);
    int threadSum = 0;
    for (const std::string& r : procRows) {
        std::istringstream fields(r);
        std::string pid, ppid, sid, type, status;
        int count = 0;
        fields >> pid >> ppid >> sid >> type >> status >> count;
        threadSum += count;
    }
    EXPECT_EQ(threadSum, threads);
    EXPECT_EQ(static_cast<int>(section(c.out, "-== Modules ==-").size()), modules);
}

TEST(Live, AllPrintsEverySectionInOrder) {
    const Captured c = runProgram({kVumo, "-a"});
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.err, "");
    std::size_t at = 0;
    for (const char* t : {"-== Summary ==-", "-== Processes list ==-", "-== 16-bit Semaphores ==-",
                          "-== Shared memory ==-", "-== Modules ==-", "-== Opened files ==-"}) {
        const std::size_t found = c.out.find(t, at);
        ASSERT_NE(found, std::string::npos) << t;
        at = found + 1;
    }
    EXPECT_EQ(c.out.find("-== Processes list ==-", c.out.find("-== Processes list ==-") + 1), std::string::npos)
        << "no short listing without -p";
    EXPECT_TRUE(printable(c.out)) << "control byte in output";
}

TEST(Live, UsageStatusReachesTheShellAsItsLowByte) {
    const Captured c = runProgram({kVumo, "-x"});
    EXPECT_EQ(c.result, 9999 & 0xFF);
    EXPECT_EQ(c.out, "");
}

TEST(Live, QuietInPipesAndHonestAboutLostOutput) {
    // A reader that stops early, with SIGPIPE as it comes and with it ignored:
    // vumo's own status (pipefail) is 0 either way, whatever the timing.
    const std::string vumo = "'" + kVumo + "' -a";
    for (const std::string& script : {"set -o pipefail; " + vumo + " | head -1 >/dev/null; echo $?",
                                      "set -o pipefail; trap '' PIPE; " + vumo + " | head -1 >/dev/null; echo $?"}) {
        const Captured r = runProgram({"/bin/bash", "-c", script});
        EXPECT_EQ(r.err, "") << script;
        EXPECT_EQ(r.out, "0\n") << script;
    }
    // A reader that is gone before anything is written: vumo sees EPIPE and
    // ends quietly, status 0, whether the signal came to it ignored or not.
    for (const bool ignore : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        FILE* err = std::tmpfile();
        posix_spawn_file_actions_t a;
        posix_spawn_file_actions_init(&a);
        posix_spawn_file_actions_adddup2(&a, fds[1], 1);
        posix_spawn_file_actions_adddup2(&a, fileno(err), 2);
        // An ignored signal stays ignored across exec; a default one stays default.
        struct sigaction old{}, set{};
        set.sa_handler = ignore ? SIG_IGN : SIG_DFL;
        sigaction(SIGPIPE, &set, &old);
        std::string program = kVumo, option = "-a";
        char* argv[] = {program.data(), option.data(), nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &a, nullptr, argv, environ), 0);
        sigaction(SIGPIPE, &old, nullptr);
        posix_spawn_file_actions_destroy(&a);
        close(fds[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(std::ftell(err), 0) << "nothing on standard error";
        std::fclose(err);
    }

    const Captured full = runProgram({"/bin/sh", "-c", "'" + kVumo + "' -a > /dev/full"});
    EXPECT_EQ(full.result, 1);
    EXPECT_EQ(full.err, "vumo: write error: No space left on device\n");
    const Captured noStdout = runProgram({"/bin/sh", "-c", "'" + kVumo + "' -a >&-"});
    EXPECT_EQ(noStdout.result, 1);
    EXPECT_EQ(noStdout.err, "vumo: write error: Bad file descriptor\n");
}

// Runs a copy of vumo that nobody may run (wherever the build tree lies), in
// dir, as nobody.
Captured runAsNobody(const std::string& dir, const std::vector<std::string>& options) {
    chmod(dir.c_str(), 0755);
    const std::string copy = dir + "/vumo";
    if (runProgram({"/bin/cp", kVumo, copy}).result != 0) return Captured{"", "cannot copy vumo", -1};
    chmod(copy.c_str(), 0755);
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy};
    args.insert(args.end(), options.begin(), options.end());
    Captured c = runProgram(args);
    unlink(copy.c_str());
    return c;
}

TEST(Live, AsNobodyEveryProcessStillHasAName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const Captured c = runAsNobody(dir, {"-n"});
    ASSERT_EQ(c.result, 0) << c.err;
    const std::vector<std::string> rows = lines(c.out);
    EXPECT_GT(rows.size(), 1u);
    bool sawSelf = false, sawInit = false;
    for (const std::string& r : rows) {
        ASSERT_GT(r.size(), 10u) << "a process without a name: " << r;
        EXPECT_NE(r.substr(10), "???") << r;
        sawSelf = sawSelf || r.rfind(hex4(getpid()) + " ", 0) == 0;
        sawInit = sawInit || r.rfind("0001 ", 0) == 0;
    }
    EXPECT_TRUE(sawSelf) << "a root process that nobody cannot inspect is still listed";
    EXPECT_TRUE(sawInit);
}

// Names a process chooses for itself and file names can hold any byte; none
// of them may reach the terminal as a control character.
TEST(Live, HostileNamesArePrintedSafely) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string file = std::string(dir) + "/bad\x1b[2Jname\nx";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    {
        Child child(0, {file}, "\x1b]0;pwned\x07" "evil \x9b");
        ASSERT_GT(child.pid, 0);
        const Captured files = runProgram({kVumo, "-f", "-n"});
        EXPECT_TRUE(printable(files.out));
        EXPECT_NE(files.out.find(std::string(dir) + "/bad?[2Jname?x\n"), std::string::npos) << files.out;

        // As nobody the program cannot be read, so the command line names it.
        const Captured nobody = runAsNobody(dir, {"-n"});
        EXPECT_TRUE(printable(nobody.out));
        EXPECT_NE(nobody.out.find(hex4(child.pid) + " " + hex4(getsid(0)) + " ?]0;pwned?evil\n"), std::string::npos)
            << nobody.out;
    }
}

// The test's own SysV objects live in an IPC namespace of their own where the
// tests may make one (as root): nothing of the machine's is in the way, and
// whatever a failed test leaves there ends with the namespace.
struct PrivateIpc {
    int home = open("/proc/self/ns/ipc", O_RDONLY | O_CLOEXEC);
    bool own = home >= 0 && unshare(CLONE_NEWIPC) == 0;
    PrivateIpc() = default;
    PrivateIpc(const PrivateIpc&) = delete;
    PrivateIpc& operator=(const PrivateIpc&) = delete;
    ~PrivateIpc() {
        if (own && setns(home, CLONE_NEWIPC) != 0) std::abort();  // the later tests must not run in it
        if (home >= 0) close(home);
    }
};

// Where the kernel lists an id in its table: the kernel lists the order of its
// slots, not of its ids.
std::size_t placeInTable(const char* table, int id) {
    std::size_t place = 0;
    for (const std::string& row : lines(readFile(table))) {
        long long key, rowId;
        if (std::sscanf(row.c_str(), "%lld %lld", &key, &rowId) != 2) continue;
        if (rowId == id) return place;
        ++place;
    }
    return std::string::npos;
}

// An older object and a newer one that the kernel lists before it. Slots are
// handed out in a cycle, so: make the older one with a free slot before it
// (the slot of one made just before it and removed), then make objects (and
// remove them again) until the cycle wraps into that slot, which takes at most
// one turn of it. Both are -1 if that could not be arranged.
struct Wrapped {
    int older = -1, newer = -1;
};

Wrapped newerInAnEarlierSlot(const char* table, int (*makeOlder)(), int (*make)(), void (*remove)(int)) {
    for (int round = 0; round < 100; ++round) {
        const int before = make();
        const int older = makeOlder();
        if (before < 0 || older < 0) {
            if (before >= 0) remove(before);
            if (older >= 0) remove(older);
            return {};
        }
        const bool freeSlotBefore = placeInTable(table, before) < placeInTable(table, older);
        remove(before);
        if (!freeSlotBefore) {  // the cycle wrapped between the two: again
            remove(older);
            continue;
        }
        for (int tries = 0; tries < 100000; ++tries) {
            const int id = make();
            if (id < 0) break;
            if (id > older && placeInTable(table, id) < placeInTable(table, older)) return {older, id};
            remove(id);
        }
        remove(older);
        return {};
    }
    return {};
}

std::size_t rowOf(const std::vector<std::string>& rows, const std::string& name) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].find(name) != std::string::npos) return i;
    return std::string::npos;
}

// SysV sets and segments are listed in id order, whatever slots the kernel
// gave them, and waiters are counted over a bounded number of semaphores per
// run (4,096, in that same order), so huge sets cost no more than that.
TEST(Live, SysvObjectsComeInIdOrderAndWaitersAreCountedWithinABudget) {
    const PrivateIpc ipc;
    auto set = [] { return semget(IPC_PRIVATE, 1, IPC_CREAT | 0600); };
    auto bigSet = [] { return semget(IPC_PRIVATE, 4096, IPC_CREAT | 0600); };  // takes the whole budget
    auto removeSet = [](int id) { semctl(id, 0, IPC_RMID); };
    auto segment = [] { return shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600); };
    auto removeSegment = [](int id) { shmctl(id, IPC_RMID, nullptr); };
    const Wrapped sets = newerInAnEarlierSlot("/proc/sysvipc/sem", bigSet, set, removeSet);
    const Wrapped segments = newerInAnEarlierSlot("/proc/sysvipc/shm", segment, segment, removeSegment);
    const int big = sets.older, small = sets.newer;
    ASSERT_GE(small, 0) << "no newer set in an earlier slot";
    ASSERT_GE(segments.newer, 0) << "no newer segment in an earlier slot";

    const pid_t waiter = fork();
    if (waiter == 0) {
        sembuf down{0, -1, 0};
        const timespec limit{30, 0};  // a failed test must not leave it waiting
        semtimedop(small, &down, 1, &limit);
        _exit(0);
    }
    for (int tries = 0; tries < 500 && semctl(small, 0, GETNCNT) != 1; ++tries) usleep(2000);
    ASSERT_EQ(semctl(small, 0, GETNCNT), 1);

    const std::vector<std::string> sems = lines(runProgram({kVumo, "-s", "-n"}).out);
    const std::size_t bigRow = rowOf(sems, sysvName(big)), smallRow = rowOf(sems, sysvName(small));
    ASSERT_NE(smallRow, std::string::npos);
    EXPECT_LT(bigRow, smallRow) << "the older set first";
    EXPECT_EQ(std::atoi(sems[smallRow].c_str() + 5), 0) << "past the budget nothing more is counted";
    const std::vector<std::string> shms = lines(runProgram({kVumo, "-h", "-n"}).out);
    EXPECT_LT(rowOf(shms, sysvName(segments.older)), rowOf(shms, sysvName(segments.newer))) << "the older segment first";

    semctl(big, 0, IPC_RMID);
    const std::vector<std::string> after = lines(runProgram({kVumo, "-s", "-n"}).out);
    ASSERT_NE(rowOf(after, sysvName(small)), std::string::npos);
    EXPECT_EQ(std::atoi(after[rowOf(after, sysvName(small))].c_str() + 5), 1)
        << "the waiter is counted while the budget lasts";
    semctl(small, 0, IPC_RMID);  // wakes the waiter with an error
    removeSegment(segments.older);
    removeSegment(segments.newer);
    waitpid(waiter, nullptr, 0);
}

// A process whose ids pass 0xFFFF is listed under its own ids, in id order.
TEST(Live, IdsAbove16BitsAreListedWhole) {
    const char* const pidMax = "/proc/sys/kernel/pid_max";
    const char* const lastPid = "/proc/sys/kernel/ns_last_pid";
    std::string before;
    {
        std::FILE* f = std::fopen(pidMax, "r");
        char buf[32] = {};
        if (f == nullptr || std::fgets(buf, sizeof buf, f) == nullptr) GTEST_SKIP() << "cannot read " << pidMax;
        std::fclose(f);
        before = buf;
    }
    auto put = [](const char* path, const std::string& value) {
        std::FILE* f = std::fopen(path, "w");
        if (f == nullptr) return false;
        const bool ok = std::fputs(value.c_str(), f) >= 0;
        return std::fclose(f) == 0 && ok;
    };
    if (std::atol(before.c_str()) <= 0x20000 && !put(pidMax, "200000"))
        GTEST_SKIP() << "raising kernel.pid_max is not permitted here";
    if (!put(lastPid, "74564")) {  // the next process gets 74565, 0x12345
        put(pidMax, before);
        GTEST_SKIP() << "writing ns_last_pid is not permitted here";
    }
    {
        Child child(2, {});
        put(pidMax, before);
        ASSERT_GT(child.pid, 0xFFFF) << "another process took the id";
        const Captured c = runProgram({kVumo, "-t", "-n"});
        ASSERT_EQ(c.result, 0);
        const std::vector<std::string> rows = lines(c.out);
        const std::string head = hex4(child.pid) + " " + hex4(getpid()) + " ";
        auto it = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(head, 0) == 0; });
        ASSERT_NE(it, rows.end()) << c.out;
        std::set<long> shown;
        for (auto t = it + 1; t != rows.end() && t->rfind("    ", 0) == 0; ++t) shown.insert(std::atol(t->c_str()));
        EXPECT_EQ(shown.count(child.pid), 1u) << c.out;  // the main thread, in decimal
        EXPECT_GE(shown.size(), 3u);
        // Id order: every process row before it has a smaller id, every one after a larger.
        long previous = -1;
        for (const std::string& r : rows) {
            if (r.rfind("    ", 0) == 0) continue;
            const long pid = std::strtol(r.c_str(), nullptr, 16);
            EXPECT_GT(pid, previous) << r;
            previous = pid;
        }
    }
}

// maps escapes a newline in a path as "\012", the exe link does not, and
// maps leaves a backslash as it is: a path with a newline and one with the
// four characters "\012" must each be one module, typed, and the process
// row must name it.
TEST(Live, AProgramWhosePathHoldsANewlineOrItsEscapeIsOneModule) {
    TempDir dir;
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {{"new\nline", "new?line"}, {"new\\012line", "new\\012line"}};
    for (const auto& c : cases) {
        const std::string program = dir.path + "/" + c.name;
        ASSERT_EQ(runProgram({"/bin/cp", kChild, program}).result, 0);
        chmod(program.c_str(), 0755);
        Child child(0, {}, program, program);
        ASSERT_GT(child.pid, 0);
        const Captured out = runProgram({kVumo, "-m", "-p", "-n"});
        const std::string shown = dir.path + "/" + c.shown;
        std::vector<std::string> rows;
        std::string processRow;
        for (const std::string& r : lines(out.out)) {
            if (r.size() < shown.size() || r.compare(r.size() - shown.size(), shown.size(), shown) != 0) continue;
            if (r.rfind(hex4(child.pid) + " ", 0) == 0) processRow = r;
            else rows.push_back(r);
        }
        ASSERT_EQ(rows.size(), 1u) << c.shown << "\n" << out.out;
        EXPECT_EQ(rows[0].substr(5, 4), "0203") << rows[0];
        EXPECT_FALSE(processRow.empty()) << c.shown << ": the process names the module\n" << out.out;
    }
}

// The kernel gives no path longer than PATH_MAX for a descriptor; the file is
// listed all the same.
TEST(Live, ADescriptorWithAPathPastPathMaxIsListed) {
    TempDir tmp;  // removed however the test ends
    const char* top = tmp.path.c_str();
    const std::string level(200, 'd');
    int dir = open(top, O_PATH | O_DIRECTORY);
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(mkdirat(dir, level.c_str(), 0700), 0);
        const int next = openat(dir, level.c_str(), O_PATH | O_DIRECTORY);
        close(dir);
        dir = next;
    }
    const int file = openat(dir, "held", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "12345", 5), 5);
    const Captured c = runProgram({kVumo, "-f", "-n"});
    EXPECT_EQ(c.result, 0);
    bool found = false;
    for (const std::string& r : lines(c.out))
        found = found || (r.find(" 5 [path longer than 4096 bytes]") != std::string::npos && r.find("A-----") != std::string::npos);
    EXPECT_TRUE(found) << c.out;
    close(file);
    close(dir);
}

TEST(Live, AProcThatIsNotProcfsIsAFailureNotAnEmptyMachine) {
    const std::string script = "mount -t tmpfs none /proc 2>/dev/null || exit 77; exec " + kVumo + " -g";
    const Captured c = runProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script});
    if (c.result == 77 || c.err.find("unshare") != std::string::npos) GTEST_SKIP() << "cannot mount here: " << c.err;
    EXPECT_EQ(c.out, "");
    EXPECT_NE(c.err.find("VUMO0002: The process table in /proc could not be read.\n"), std::string::npos) << c.err;
    // A sanitizer build's leak checker needs /proc itself and fails at exit.
    if (c.err.find("LeakSanitizer has encountered a fatal error") == std::string::npos) {
        EXPECT_EQ(c.result, 2);
    }
}

TEST(Live, StateThatDoesNotFitTheBufferFailsWithItsCode) {
    // Too small for even the closing records; a few pages hold those and
    // every process that fits beside them.
    std::vector<unsigned char> small(256);
    EXPECT_EQ(DosQuerySysState(0x3F, 0, 0, 0, small.data(), static_cast<std::uint32_t>(small.size())),
              ERROR_SNAPSHOT_OVERFLOW);
    small.assign(4096, 0);
    EXPECT_EQ(DosQuerySysState(0x3F, 0, 0, 0, small.data(), static_cast<std::uint32_t>(small.size())), NO_ERROR);
    std::vector<unsigned char> full(kSnapshotSize);
    EXPECT_EQ(DosQuerySysState(0x3F, 0, 0, 0, full.data(), kSnapshotSize), NO_ERROR);
    EXPECT_EQ(DosQuerySysState(0x1, 0, 0, 0, full.data(), kSnapshotSize), ERROR_SNAPSHOT_PARAMETER);
}
// Whether an open-files listing has a row for path.
bool fileListed(const std::string& out, const std::string& path) {
    for (const std::string& r : section(out, "-== Opened files ==-"))
        if (r.size() > path.size() && r.compare(r.size() - path.size(), std::string::npos, path) == 0) return true;
    return false;
}

// What a process holds is read wherever the kernel shows it: a program run
// from a memfd is read as any local file (root reaches it through map_files),
// and a process whose first thread has ended shows its program and its open
// files through a thread that lives on, and is no zombie.
TEST(Live, AMemfdProgramAndAProcessWithoutItsFirstThreadAreReadWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "map_files needs root";
    ReadyChild memfd({kChild, "0", "memfd"});
    ASSERT_GT(memfd.pid, 0);
    TempDir dir;  // removed however the test ends
    const std::string file = dir.path + "/held";
    std::ofstream(file) << "x";
    ReadyChild headless({kChild, "1", "leaderexits", file});
    ASSERT_GT(headless.pid, 0);
    // Until the first thread has ended, there is nothing to see.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(headless.pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = all.rfind(')');
        if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') break;
        usleep(10000);
    }
    char exe[4096] = {};
    ASSERT_NE(realpath(kChild.c_str(), exe), nullptr);

    const Captured c = runProgram({kVumo, "-l", "-m", "-f"});
    ASSERT_EQ(c.result, 0) << c.err;
    std::string memfdRow, headlessRow, memfdModule;
    for (const std::string& r : section(c.out, "Processes list")) {
        if (r.rfind(hex4(memfd.pid) + " ", 0) == 0) memfdRow = r;
        if (r.rfind(hex4(headless.pid) + " ", 0) == 0) headlessRow = r;
    }
    for (const std::string& r : section(c.out, "-== Modules ==-"))
        if (r.find("/memfd:vumo-child (deleted)") != std::string::npos) memfdModule = r;
    EXPECT_NE(memfdRow.find("/memfd:vumo-child (deleted)"), std::string::npos) << memfdRow;
    ASSERT_FALSE(memfdModule.empty()) << c.out;
    EXPECT_NE(memfdModule.substr(5, 4), "0000") << "typed: " << memfdModule;
    EXPECT_NE(memfdModule.substr(10, 4), "   0") << "with its segments: " << memfdModule;

    ASSERT_FALSE(headlessRow.empty()) << c.out;
    unsigned status = 0;
    ASSERT_EQ(std::sscanf(headlessRow.c_str() + 19, "%x", &status), 1) << headlessRow;
    EXPECT_EQ(status & 0x040, 0u) << "not a zombie: " << headlessRow;
    EXPECT_TRUE(headlessRow.size() > std::strlen(exe) && headlessRow.compare(headlessRow.size() - std::strlen(exe), std::string::npos, exe) == 0)
        << headlessRow;
    EXPECT_TRUE(fileListed(c.out, file)) << "its open file: " << file;
    memfd.end();
    headless.end();
}

// A process whose first thread has ended and whose other threads come and
// go, none for long: each run shows it whole (running its program, with its
// open file, no zombie) or, when no thread stayed long enough to answer, not
// at all; never as a zombie of another name.
TEST(Live, AProcessWhoseThreadsComeAndGoIsReadWholeOrNotAtAll) {
    TempDir dir;
    const std::string file = dir.path + "/held-by-churn";
    std::ofstream(file) << "x";
    ReadyChild churn({kChild, "0", "churn", file});
    ASSERT_GT(churn.pid, 0);
    char exe[4096] = {};
    ASSERT_NE(realpath(kChild.c_str(), exe), nullptr);
    int seen = 0;
    for (int run = 0; run < 20; ++run) {
        const Captured c = runProgram({kVumo, "-l", "-f"});
        ASSERT_EQ(c.result, 0) << c.err;
        std::string row;
        for (const std::string& r : section(c.out, "Processes list"))
            if (r.rfind(hex4(churn.pid) + " ", 0) == 0) row = r;
        if (row.empty()) continue;
        ++seen;
        unsigned status = 0;
        ASSERT_EQ(std::sscanf(row.c_str() + 19, "%x", &status), 1) << row;
        EXPECT_EQ(status & 0x040, 0u) << "run " << run << ", not a zombie: " << row;
        EXPECT_TRUE(row.size() > std::strlen(exe) &&
                    row.compare(row.size() - std::strlen(exe), std::string::npos, exe) == 0)
            << "run " << run << ": " << row;
        EXPECT_TRUE(fileListed(c.out, file)) << "run " << run << ": its open file";
    }
    EXPECT_GT(seen, 0) << "the process was never caught with a thread";
}

// A thread with a descriptor table of its own holds files that no other
// table shows: they are listed too, also once the first thread has ended.
TEST(Live, EveryDescriptorTableOfAProcessIsRead) {
    TempDir dir;
    const std::string shared = dir.path + "/in-the-shared-table", own = dir.path + "/in-a-table-of-its-own";
    std::ofstream(shared) << "x";
    std::ofstream(own) << "y";
    for (const bool leaderExits : {false, true}) {
        std::vector<std::string> args{kChild, "0", "unshare:" + own, shared};
        if (leaderExits) args.push_back("leaderexits");
        ReadyChild child(args);
        ASSERT_GT(child.pid, 0);
        const Captured c = runProgram({kVumo, "-f"});
        ASSERT_EQ(c.result, 0) << c.err;
        EXPECT_TRUE(fileListed(c.out, shared)) << "leader exits: " << leaderExits;
        EXPECT_TRUE(fileListed(c.out, own)) << "leader exits: " << leaderExits;
    }
}

// A user who looks at its own program run from a memfd (no path to walk, no
// map_files without privilege) still sees it typed: the exe link opens for
// the process's owner.
TEST(Live, AUsersOwnMemfdProgramIsReadWithoutPrivilege) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run both as nobody";
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> args = asNobody;
    args.insert(args.end(), {kChild, "0", "memfd"});
    ReadyChild memfd(args);
    ASSERT_GT(memfd.pid, 0);
    args = asNobody;
    args.insert(args.end(), {kVumo, "-m", "-n"});
    const Captured c = runProgram(args);
    ASSERT_EQ(c.result, 0) << c.err;
    std::string row;
    for (const std::string& r : lines(c.out))
        if (r.find("/memfd:vumo-child (deleted)") != std::string::npos) row = r;
    ASSERT_FALSE(row.empty()) << c.out;
    EXPECT_NE(row.substr(5, 4), "0000") << "typed: " << row;
}

}  // namespace
