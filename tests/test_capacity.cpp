// A state that does not fit the buffer does not blind vumo: every process is
// listed, and a section that had to be cut ends with a row that says exactly
// how many of its records were left out. The floods are made by an ordinary
// user, as any user could make them, and vumo runs as that user too.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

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

TEST(Capacity, ThreeThousandLongFileNamesCutTheFilesAlone) {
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
    // The child's files come first in /proc order among what nobody may read;
    // the rest left out are vumo's own few descriptors.
    EXPECT_GE(n, 3000 - kept);
    EXPECT_LE(n, 3000 - kept + 16);
    EXPECT_TRUE(endsWith(rows.back(), " [" + std::to_string(n) + " more open files not shown]")) << rows.back();
    EXPECT_EQ(leftOut(rows, "modules"), -1);  // the other sections are whole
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
