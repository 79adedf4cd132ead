// A state that does not fit the buffer does not blind vumo: every process is
// listed, and a section that had to be cut ends with a row that says exactly
// how many of its records were left out. The floods are made by an ordinary
// user, as any user could make them, and vumo runs as that user too.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "snapshot/sysstate.h"
#include "tests/support.h"

extern char** environ;

namespace {
const std::string kVumo = VUMO_BINARY;
const std::string kChild = CHILD_BINARY;
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The child helper, run as nobody, until it is destroyed.
struct NobodyChild : ReadyChild {
    explicit NobodyChild(const std::vector<std::string>& floods) : ReadyChild(arguments(floods)) {}
    static std::vector<std::string> arguments(const std::vector<std::string>& floods) {
        std::vector<std::string> args = kAsNobody;
        args.push_back(kChild);
        args.push_back("0");
        args.insert(args.end(), floods.begin(), floods.end());
        return args;
    }
};

struct FloodDir {
    std::string path;
    FloodDir() {
        char name[] = "/tmp/vumo-flood-XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        path = name;
        chmod(name, 0777);
    }
    ~FloodDir() { EXPECT_EQ(std::system(("rm -rf " + path).c_str()), 0); }
};

Captured vumoAsNobody(const std::vector<std::string>& options) {
    std::vector<std::string> argv = kAsNobody;
    argv.push_back(kVumo);
    argv.insert(argv.end(), options.begin(), options.end());
    return runProgram(argv);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The N of a "[N more WHAT not shown]" row, or -1 if there is none.
long leftOut(const std::vector<std::string>& rows, const std::string& what) {
    const std::string tail = " more " + what + " not shown]";
    for (const std::string& r : rows) {
        const std::size_t open = r.rfind('[');
        if (open != std::string::npos && r.size() > tail.size() && r.compare(r.size() - tail.size(), tail.size(), tail) == 0)
            return std::stol(r.substr(open + 1));
    }
    return -1;
}

std::string hex4(long v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04lx", v);
    return buf;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The flood's own share gives way: its files are cut and counted, and every
// process keeps its row.
TEST(Capacity, ThreeThousandLongFileNamesCutTheirOwnersShareAlone) {
    FloodDir dir;
    NobodyChild child({"open:" + dir.path + ":3000:250"});
    ASSERT_GT(child.pid, 0);
    const Captured c = vumoAsNobody({"-a", "-n"});
    ASSERT_EQ(c.result, 0) << c.err;
    const std::vector<std::string> rows = lines(c.out);
    const long n = leftOut(rows, "open files");
    ASSERT_GT(n, 0) << "the files section was not cut";
    long kept = 0;
    for (const std::string& r : rows) kept += r.find(dir.path + "/") != std::string::npos;
    // The rest left out are vumo's own few descriptors.
    EXPECT_GE(n, 3000 - kept);
    EXPECT_LE(n, 3000 - kept + 16);
    EXPECT_TRUE(endsWith(rows.back(), " [" + std::to_string(n) + " more open files not shown]")) << rows.back();
    EXPECT_EQ(leftOut(rows, "processes"), -1) << "every process keeps its row";
    EXPECT_NE(c.out.find("\n" + hex4(child.pid) + " "), std::string::npos) << "the child's process row is missing";
}

TEST(Capacity, FortyThousandSharedMemoryObjectsAreCountedToTheUnit) {
    NobodyChild child({"shm:vumo-flood-" + std::to_string(getpid()) + "-:40000"});
    ASSERT_GT(child.pid, 0);
    // Every shared-memory object there is: SysV segments and /dev/shm files that are not semaphores.
    long total = -1;  // the header line of the SysV table
    for (const std::string& l : lines(readFile("/proc/sysvipc/shm"))) total += !l.empty();
    DIR* shm = opendir("/dev/shm");
    ASSERT_NE(shm, nullptr);
    while (dirent* e = readdir(shm))
        if (e->d_name[0] != '.' && std::strncmp(e->d_name, "sem.", 4) != 0 && e->d_type == DT_REG) ++total;
    closedir(shm);
    const Captured c = vumoAsNobody({"-h", "-n"});
    ASSERT_EQ(c.result, 0) << c.err;
    const std::vector<std::string> rows = lines(c.out);
    const long n = leftOut(rows, "shared memory objects");
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<long>(rows.size()) - 1 + n, total);
    EXPECT_EQ(rows.front(), "0000 0000     0 [" + std::to_string(n) + " more shared memory objects not shown]");
}

TEST(Capacity, TenThousandMappedFilesCutTheModulesButNoProcess) {
    FloodDir dir;
    NobodyChild child({"maps:" + dir.path + ":10000"});
    ASSERT_GT(child.pid, 0);
    const Captured c = vumoAsNobody({"-g", "-l", "-m", "-n"});
    ASSERT_EQ(c.result, 0) << c.err;
    const std::vector<std::string> rows = lines(c.out);
    long processes = 0, threads = 0, modules = 0;
    ASSERT_EQ(std::sscanf(rows[0].c_str(), " Processes: %ld, threads: %ld, modules: %ld", &processes, &threads, &modules),
              3);
    EXPECT_GE(modules, 10000);
    // The summary, a row per process, then the modules: the row that says how
    // many were left out comes first among them (its handle is 0).
    ASSERT_GT(static_cast<long>(rows.size()), processes + 2);
    const std::string& closing = rows[static_cast<std::size_t>(processes) + 1];
    const long n = leftOut({closing}, "modules");
    ASSERT_GT(n, 0) << closing;
    EXPECT_EQ(closing, "0000 0000    0 [" + std::to_string(n) + " more modules not shown]");
    const long kept = static_cast<long>(rows.size()) - 2 - processes;
    EXPECT_EQ(kept + n, modules) << "the summary counts every module found, shown or not";
    bool childListed = false;
    for (long i = 1; i <= processes; ++i) childListed = childListed || rows[static_cast<std::size_t>(i)].rfind(hex4(child.pid) + " ", 0) == 0;
    EXPECT_TRUE(childListed);
}
}  // namespace

namespace {
// As nobody, `count` sleeping processes, each with its own long command word:
// to any other viewer (who may not read their programs) each is a program of
// its own. All of them end with the script, when the test closes its input.
struct NamedFlood : ReadyChild {
    explicit NamedFlood(int count)
        : ReadyChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/setsid",
                      "/bin/bash", "-c",
                      "for i in $(seq " + std::to_string(count) + "); do (exec -a \"/vumo-flood/$(printf %0240d $i)\" "
                      "sleep 600 </dev/null) & done; sleep 1; echo ready; read x; kill -KILL 0"}) {}
};
}  // namespace

// A flood of one-off programs costs its owner's share, names included: the
// flood is cut, every other user's processes keep their rows and names, and
// the closing row counts what was left out.
TEST(Capacity, OneUsersFloodOfProgramsIsCutWithinItsShare) {
    NamedFlood flood(1700);
    ASSERT_GT(flood.pid, 0);
    // Another unprivileged user looks: the flood's names alone would take more than the buffer.
    const Captured c = runProgram({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", kVumo, "-l", "-n"});
    ASSERT_EQ(c.result, 0) << c.err;
    long flooders = 0, unnamed = 0;
    std::string init;
    const std::vector<std::string> rows = lines(c.out);
    for (const std::string& row : rows) {
        if (row.find("/vumo-flood/") != std::string::npos) ++flooders;
        if (endsWith(row, " ???")) ++unnamed;
        if (row.rfind("0001 ", 0) == 0) init = row;
    }
    const long left = leftOut(rows, "processes");
    EXPECT_GT(left, 0) << "the flood is cut";
    EXPECT_GT(flooders, 0) << "and keeps a share";
    EXPECT_GE(flooders + left, 1700) << "every process is counted";
    EXPECT_EQ(unnamed, 0) << "a kept row keeps its name";
    EXPECT_FALSE(init.empty()) << "root's processes keep their rows";
    EXPECT_FALSE(endsWith(init, " ???")) << "and their names: " << init;
}

// The fair cut against an adversary: an unprivileged user's floods of every
// kind, alone and mixed, never take a row from root or from a third user
// whose rows fit within an equal share. They are small stand-ins, read by
// vumo itself with a buffer of 64 KiB instead of 512 (bench/floods.sh runs
// them at full size against the real buffer).
namespace {
constexpr std::uint32_t kSmallBuffer = 64 * 1024;
std::vector<unsigned char> smallBuffer;

APIRET takeSmall(const QTOPLEVEL** top) {
    smallBuffer.assign(kSmallBuffer, 0);
    *top = reinterpret_cast<const QTOPLEVEL*>(smallBuffer.data());
    return DosQuerySysState(0x3F, 0, 0, 0, smallBuffer.data(), kSmallBuffer);
}

std::string vumoWithSmallBuffer(const char* option) {
    const Captured c = capture([&] {
        char name[] = "vumo";
        char opt[8];
        std::snprintf(opt, sizeof opt, "%s", option);
        char* argv[] = {name, opt, nullptr};
        return vumoMainWith(2, argv, takeSmall, os2Message);
    });
    EXPECT_EQ(c.result, 0) << c.err;
    return c.out;
}

const char* const kThirdUser = "--reuid=65533";

// What the floods must not touch: a root daemon of four threads holding ten
// files, a third user's process of two threads holding one, and (where
// asked) a SysV semaphore set and a POSIX object of root's.
struct Bystanders {
    TempDir dir;
    std::vector<std::string> rootFiles;
    std::string thirdFile;
    std::unique_ptr<ReadyChild> daemon, third;
    int semaphoreSet = -1;
    std::string sharedName;

    explicit Bystanders(bool ipc) {
        chmod(dir.path.c_str(), 0755);
        std::vector<std::string> args = {kChild, "4"};
        for (int i = 0; i < 10; ++i) {
            rootFiles.push_back(dir.path + "/root-file-" + std::to_string(i));
            std::fclose(std::fopen(rootFiles.back().c_str(), "w"));
            args.push_back(rootFiles.back());
        }
        daemon = std::make_unique<ReadyChild>(args);
        thirdFile = dir.path + "/third-file";
        std::fclose(std::fopen(thirdFile.c_str(), "w"));
        chmod(thirdFile.c_str(), 0644);
        std::vector<std::string> thirdArgs = {"/usr/bin/setpriv", kThirdUser, "--regid=65533", "--clear-groups", kChild, "2",
                                              thirdFile};
        if (ipc) thirdArgs.push_back("sem:1");
        third = std::make_unique<ReadyChild>(thirdArgs);
        if (ipc) {
            semaphoreSet = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
            sharedName = "/vumo-root-" + std::to_string(getpid());
            const int fd = shm_open(sharedName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) close(fd);
        }
    }
    ~Bystanders() {
        if (semaphoreSet >= 0) semctl(semaphoreSet, 0, IPC_RMID);
        if (!sharedName.empty()) shm_unlink(sharedName.c_str());
    }
    bool started() const { return daemon->pid > 0 && third->pid > 0 && (sharedName.empty() || semaphoreSet >= 0); }

    // Every row of theirs is in vumo's listing, and so is every row of the
    // namespace's first process and of this test (root's too).
    void expectWhole(const std::string& out) const {
        const std::size_t from = out.find("-== Processes list ==-"), to = out.find("-==", from + 3);
        ASSERT_NE(to, std::string::npos);
        const std::string processes = out.substr(from, to - from);
        for (const pid_t pid : {pid_t{1}, getpid(), daemon->pid, third->pid})
            EXPECT_NE(processes.find("\n" + hex4(pid) + " "), std::string::npos) << "process " << pid << " was cut";
        for (const std::string& f : rootFiles) EXPECT_NE(out.find(" " + f + "\n"), std::string::npos) << f << " was cut";
        // The daemon's libraries: the files it maps executable.
        std::istringstream maps(readFile("/proc/" + std::to_string(daemon->pid) + "/maps"));
        const std::size_t modules = out.find("-== Modules ==-");
        ASSERT_NE(modules, std::string::npos);
        for (std::string line; std::getline(maps, line);) {
            const std::size_t path = line.find(" /");
            if (path == std::string::npos || line.find(" r-xp ") == std::string::npos) continue;
            EXPECT_NE(out.find(" " + line.substr(path + 1) + "\n", modules), std::string::npos)
                << "the daemon's module " << line.substr(path + 1) << " was cut";
        }
        EXPECT_NE(out.find(" " + thirdFile + "\n"), std::string::npos) << "the third user's file was cut";
        if (sharedName.empty()) return;
        EXPECT_NE(out.find(sharedName + "\n"), std::string::npos) << "root's shared-memory object was cut";
        // The SysV sets of root's and of the third user's, by id.
        std::istringstream table(readFile("/proc/sysvipc/sem"));
        std::string line;
        std::getline(table, line);
        int sets = 0;
        while (std::getline(table, line)) {
            long long key = 0, id = 0, perms = 0, nsems = 0, creator = 0;
            if (std::sscanf(line.c_str(), "%lld %lld %llo %lld %*d %*d %lld", &key, &id, &perms, &nsems, &creator) != 5)
                continue;
            if (creator != 0 && creator != 65533) continue;
            ++sets;
            EXPECT_NE(out.find(" id " + std::to_string(id) + "]"), std::string::npos) << "semaphore set " << id << " was cut";
        }
        EXPECT_EQ(sets, 2);
    }
};

// As nobody, in a session of its own: `body` starts the flood, then the
// script says ready and ends it all when its input closes.
std::unique_ptr<ReadyChild> nobodyScript(const std::string& body) {
    return std::make_unique<ReadyChild>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/setsid", "/bin/bash", "-c",
        body + "; sleep 1; echo ready; read x; kill -KILL 0"});
}

// `count` copies of sleep run by nobody as root: set-user-ID root, as `su`
// is while it waits for a password. `at` is a folder of root's.
std::unique_ptr<ReadyChild> setuidFlood(const std::string& at, int count) {
    const std::string program = at + "/setuid-sleep";
    if (std::system(("cp /bin/sleep '" + program + "' && chmod 4755 '" + program + "'").c_str()) != 0) return nullptr;
    return nobodyScript("for i in $(seq " + std::to_string(count) + "); do '" + program + "' 600 </dev/null & done");
}

// `count` processes of nobody's, each its own program under a path of about
// 210 bytes (copies of sleep in `at`).
std::unique_ptr<ReadyChild> programFlood(const std::string& at, int count) {
    const std::string folder = at + "/" + std::string(180, 'p');
    const std::string make = "mkdir -p '" + folder + "' && for i in $(seq " + std::to_string(count) + "); do cp /bin/sleep '" +
                             folder + "'/$(printf %024d $i) || exit 1; done && chmod -R a+rX '" + at + "'";
    if (std::system(make.c_str()) != 0) return nullptr;
    return nobodyScript("for i in $(seq " + std::to_string(count) + "); do '" + folder +
                        "'/$(printf %024d $i) 600 </dev/null & done");
}

bool asRoot() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

// The flood did not fit: its share was cut (else the test shows nothing).
void expectCut(const std::string& out) {
    EXPECT_NE(out.find(" more processes not shown]"), std::string::npos) << "the flood fits: nothing was tried";
}
}  // namespace

// `count` processes of nobody's of `threads` threads each.
std::vector<std::unique_ptr<ReadyChild>> threadFlood(int count, int threads) {
    std::vector<std::unique_ptr<ReadyChild>> out;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> args = kAsNobody;
        args.push_back(kChild);
        args.push_back(std::to_string(threads));
        out.push_back(std::make_unique<ReadyChild>(args));
    }
    return out;
}

bool allStarted(const std::vector<std::unique_ptr<ReadyChild>>& children) {
    for (std::size_t i = 0; i < children.size(); ++i)
        if (children[i] == nullptr || children[i]->pid <= 0) {
            ADD_FAILURE() << "flood " << i << " did not start";
            return false;
        }
    return !children.empty();
}

// A set-user-ID process is its invoker's: 600 of nobody's, running as root,
// and 1,500 threads of nobody's besides cost nobody's share, not root's.
TEST(Capacity, ProcessesThatBorrowRootsNameCostTheirInvoker) {
    if (!asRoot()) GTEST_SKIP() << "needs root and setpriv";
    Bystanders by(false);
    ASSERT_TRUE(by.started());
    TempDir flood;
    chmod(flood.path.c_str(), 0755);
    std::vector<std::unique_ptr<ReadyChild>> floods = threadFlood(6, 250);
    floods.push_back(setuidFlood(flood.path, 600));
    ASSERT_TRUE(allStarted(floods));
    const std::string out = vumoWithSmallBuffer("-a");
    expectCut(out);
    by.expectWhole(out);
}

// 300 one-off programs of nobody's under long paths: their rows and names
// cost nobody's share, and the other sections keep every other user's rows.
TEST(Capacity, OneUsersProgramsLeaveTheOtherSectionsToOthers) {
    if (!asRoot()) GTEST_SKIP() << "needs root and setpriv";
    Bystanders by(false);
    ASSERT_TRUE(by.started());
    TempDir flood;
    chmod(flood.path.c_str(), 0755);
    std::vector<std::unique_ptr<ReadyChild>> floods;
    floods.push_back(programFlood(flood.path, 300));
    ASSERT_TRUE(allStarted(floods));
    const std::string out = vumoWithSmallBuffer("-a");
    expectCut(out);
    by.expectWhole(out);
}

// Every kind at once: borrowed names, threads, programs, open files, mapped
// files, SysV semaphores (handed to root, as their owner may) and POSIX
// objects, all nobody's doing.
TEST(Capacity, AllFloodsAtOnceLeaveEveryOtherUserWhole) {
    if (!asRoot()) GTEST_SKIP() << "needs root and setpriv";
    Bystanders by(true);
    ASSERT_TRUE(by.started());
    TempDir flood;
    chmod(flood.path.c_str(), 0777);
    std::vector<std::unique_ptr<ReadyChild>> floods = threadFlood(2, 250);
    floods.push_back(setuidFlood(flood.path, 200));
    floods.push_back(programFlood(flood.path, 100));
    const std::string files = flood.path + "/files", maps = flood.path + "/maps";
    for (const std::string& folder : {files, maps}) {
        mkdir(folder.c_str(), 0700);
        chmod(folder.c_str(), 0777);
    }
    floods.push_back(std::make_unique<NobodyChild>(std::vector<std::string>{
        "open:" + files + ":300:200", "maps:" + maps + ":200", "semroot:400",
        "shm:vumo-flood-" + std::to_string(getpid()) + "-:400"}));
    ASSERT_TRUE(allStarted(floods));
    const std::string out = vumoWithSmallBuffer("-a");
    for (const char* what : {"open files", "semaphores", "shared memory objects"})
        EXPECT_NE(out.find(std::string(" more ") + what + " not shown]"), std::string::npos) << what << " were not flooded";
    by.expectWhole(out);
}

namespace {
// A container of nobody's: a user namespace nobody made, in which 100 of its
// users (100000 to 100099 outside, as a runtime maps them) each run a
// process of 30 threads. Outside, each has a uid of its own; all of them
// are nobody's doing.
struct NobodysContainer {
    pid_t init = -1;
    int input = -1;  // closed: everything in the container ends
    bool ready = false;

    NobodysContainer() {
        int go[2], in[2], out[2];
        if (pipe(go) != 0 || pipe(in) != 0 || pipe(out) != 0) return;
        init = fork();
        if (init == 0) {
            close(go[1]);
            close(in[1]);
            close(out[0]);
            char c;
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0 || unshare(CLONE_NEWUSER) != 0)
                _exit(77);
            if (read(go[0], &c, 1) != 1) _exit(1);  // the maps are written
            for (int uid = 0; uid < 100; ++uid) {
                if (fork() != 0) continue;
                if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
                dup2(in[0], 0);
                dup2(out[1], 1);
                execl(kChild.c_str(), kChild.c_str(), "30", static_cast<char*>(nullptr));
                _exit(1);
            }
            close(in[0]);
            close(out[1]);
            while (wait(nullptr) > 0) {
            }
            _exit(0);
        }
        close(go[0]);
        close(in[0]);
        close(out[1]);
        input = in[1];
        if (init < 0) return;
        // As a runtime does: the maps, written by root once the namespace is made.
        const std::string proc = "/proc/" + std::to_string(init);
        struct stat ours{}, theirs{};
        stat("/proc/self/ns/user", &ours);
        for (int tries = 0; tries < 2500; ++tries) {  // up to 5 s for it to make its namespace
            if (stat((proc + "/ns/user").c_str(), &theirs) != 0 || theirs.st_ino != ours.st_ino) break;
            usleep(2000);
        }
        const bool mapped = theirs.st_ino != ours.st_ino && writeAll(proc + "/setgroups", "deny") &&
                            writeAll(proc + "/uid_map", "0 100000 100\n") && writeAll(proc + "/gid_map", "0 100000 100\n");
        if (!mapped || write(go[1], "g", 1) != 1) return;
        close(go[1]);
        // Every process in it says ready once its threads run.
        std::string said;
        char buf[600];
        for (ssize_t n; said.size() < 600 && (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        ready = said.size() == 600;
    }
    ~NobodysContainer() {
        if (input >= 0) close(input);
        if (init > 0) waitpid(init, nullptr, 0);
    }
    static bool writeAll(const std::string& path, const std::string& text) {
        const int fd = open(path.c_str(), O_WRONLY);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        return ok;
    }
};
}  // namespace

// The users of a container are its maker's: 100 uids of nobody's container
// make one share, not 100 that would leave root and the third user a
// hundredth of the room each.
TEST(Capacity, AContainersUsersShareTheirMakersShare) {
    if (!asRoot()) GTEST_SKIP() << "needs root and setpriv";
    Bystanders by(false);
    ASSERT_TRUE(by.started());
    NobodysContainer container;
    if (!container.ready && container.init > 0) {
        int status = 0;
        if (waitpid(container.init, &status, WNOHANG) == container.init && WIFEXITED(status) && WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no user namespace may be made here";
    }
    ASSERT_TRUE(container.ready);
    const std::string out = vumoWithSmallBuffer("-a");
    expectCut(out);
    by.expectWhole(out);
}
