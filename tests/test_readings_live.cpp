// What an image keeps beside the snapshot, taken from this machine: the
// questions that administrators ask, each one query, against processes made
// for them (a library loaded at run time and deleted since, a 5 GiB sparse
// file held open, two users, a PID reused by a new process of one program).
// These tests run in a PID namespace of their own (own_machine_main.cpp),
// where the next PID can be chosen without racing the machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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
                               "AND o.start_ticks = n.start_ticks)"),
              std::to_string(reused) + "\r\n");
    // And vumo-diff shows it ended and started, not as one process.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04x ", static_cast<unsigned>(reused));
    const Captured diff = runProgram({kDiff, before, after, "-p", "-n"});
    EXPECT_NE(diff.out.find(std::string("- ") + hex), std::string::npos) << diff.out;
    EXPECT_NE(diff.out.find(std::string("+ ") + hex), std::string::npos) << diff.out;
}
}  // namespace
