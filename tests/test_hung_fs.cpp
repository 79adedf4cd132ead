// A FUSE file system whose server stops answering, as a dead NFS server or a
// hung FUSE daemon does: vumo -a must still finish. The server speaks the
// kernel's protocol on /dev/fuse directly, just enough for a process to open
// a file on it and map it executable.
#include <gtest/gtest.h>
#include <linux/fuse.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

extern char** environ;

namespace {
const std::string kVumo = VUMO_BINARY;
const std::string kChild = CHILD_BINARY;
constexpr std::uint64_t kFileNode = 2;

struct HungFs {
    int fd = -1;
    std::string mountPoint;
    std::atomic<bool> answering{true};
    std::thread server;

    void reply(std::uint64_t unique, int error, const void* body, std::size_t len) {
        fuse_out_header out{static_cast<std::uint32_t>(sizeof out + len), error, unique};
        std::vector<unsigned char> msg(sizeof out + len);
        std::memcpy(msg.data(), &out, sizeof out);
        if (len > 0) std::memcpy(msg.data() + sizeof out, body, len);
        (void)!write(fd, msg.data(), msg.size());
    }

    static fuse_attr attrOf(std::uint64_t node) {
        fuse_attr a{};
        a.ino = node;
        a.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0755);
        a.nlink = 1;
        a.size = node == FUSE_ROOT_ID ? 0 : 4096;
        a.blksize = 4096;
        return a;
    }

    void serve() {
        std::vector<unsigned char> buf(FUSE_MIN_READ_BUFFER + 1024 * 1024);
        while (answering) {
            const ssize_t n = read(fd, buf.data(), buf.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted or aborted
            fuse_in_header in;
            std::memcpy(&in, buf.data(), sizeof in);
            if (!answering) return;  // the request stays unanswered, for ever
            const unsigned char* arg = buf.data() + sizeof in;
            switch (in.opcode) {
                case FUSE_INIT: {
                    fuse_init_out o{};
                    o.major = FUSE_KERNEL_VERSION;
                    o.minor = FUSE_KERNEL_MINOR_VERSION;
                    o.max_write = 4096;
                    o.max_readahead = 4096;
                    reply(in.unique, 0, &o, sizeof o);
                    break;
                }
                case FUSE_LOOKUP: {
                    if (std::strcmp(reinterpret_cast<const char*>(arg), "module") != 0) {
                        reply(in.unique, -ENOENT, nullptr, 0);
                        break;
                    }
                    fuse_entry_out o{};  // valid for no time at all: every use asks again
                    o.nodeid = kFileNode;
                    o.attr = attrOf(kFileNode);
                    reply(in.unique, 0, &o, sizeof o);
                    break;
                }
                case FUSE_GETATTR: {
                    fuse_attr_out o{};
                    o.attr = attrOf(in.nodeid);
                    reply(in.unique, 0, &o, sizeof o);
                    break;
                }
                case FUSE_OPEN: {
                    fuse_open_out o{};
                    o.fh = 1;
                    reply(in.unique, 0, &o, sizeof o);
                    break;
                }
                case FUSE_READ: {
                    std::vector<unsigned char> zeros(4096);
                    reply(in.unique, 0, zeros.data(), zeros.size());
                    break;
                }
                case FUSE_FLUSH: case FUSE_RELEASE: case FUSE_DESTROY:
                    reply(in.unique, 0, nullptr, 0);
                    break;
                case FUSE_FORGET: case FUSE_BATCH_FORGET: case FUSE_INTERRUPT:
                    break;  // these have no reply
                default:
                    reply(in.unique, -ENOSYS, nullptr, 0);
            }
        }
    }

    // Empty when mounted (on `over`, or on a folder of its own), else why it could not be.
    std::string mount(const std::string& over = "") {
        fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        char dir[] = "/tmp/vumo-hungfs-XXXXXX";
        if (over.empty() && mkdtemp(dir) == nullptr) return "no temporary directory";
        const std::string point = over.empty() ? dir : over;
        const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("vumo-test", point.c_str(), "fuse.vumo-test", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return std::string("cannot mount a FUSE file system: ") + std::strerror(errno);
        mountPoint = point;
        ownPoint = over.empty();
        server = std::thread([this] { serve(); });
        return "";
    }
    bool ownPoint = true;

    ~HungFs() {
        answering = false;
        if (fd >= 0) close(fd);  // aborts the connection: whatever waits on it fails
        if (!mountPoint.empty()) {
            umount2(mountPoint.c_str(), MNT_DETACH);
            if (ownPoint) rmdir(mountPoint.c_str());
        }
        if (server.joinable()) server.join();
    }
};

struct Finished {
    bool finished;
    int status;
    std::string out;
};

// Runs argv with a deadline: past it the connection to the file system is
// aborted, which frees whatever waits on it.
Finished runWithDeadline(HungFs* fs, std::vector<std::string> argv) {
    char outName[] = "/tmp/vumo-hungfs-out-XXXXXX";
    const int outFd = mkstemp(outName);
    unlink(outName);  // the descriptor is all it needs: nothing stays behind, however the test ends
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    Finished f{false, -1, ""};
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return f;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    for (int tenths = 0; tenths < 300 && !f.finished; ++tenths) {
        f.finished = waitpid(pid, &status, WNOHANG) == pid;
        if (!f.finished) usleep(100000);
    }
    if (!f.finished) {
        close(fs->fd);
        fs->fd = -1;
        waitpid(pid, &status, 0);
    }
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.out.resize(1 << 20);
    f.out.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(outFd, f.out.data(), f.out.size(), 0))));
    close(outFd);
    return f;
}

TEST(HungFileSystem, VumoFinishesWhenAFuseServerStopsAnswering) {
    HungFs fs;
    const std::string why = fs.mount();
    if (!why.empty()) GTEST_SKIP() << "FUSE is not available here (" << why << ")";
    const std::string file = fs.mountPoint + "/module";

    // A process that has the file open and mapped executable, as a module.
    ReadyChild child({kChild, "0", file, "map:" + file});
    ASSERT_GT(child.pid, 0);

    fs.answering = false;  // from now on every request to the server waits for ever
    const Finished run = runWithDeadline(&fs, {kVumo, "-a"});
    EXPECT_TRUE(run.finished) << "vumo hung on the file system that does not answer";
    EXPECT_EQ(run.status, 0);
    const std::string& text = run.out;
    // The module keeps its name, with no type, segments or imports; the open file is listed.
    EXPECT_NE(text.find(" 0000    0 " + file + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("A-----       4096 " + file + "\n"), std::string::npos) << text;

    close(fs.fd);  // aborts the connection: the helper can end without an answer
    fs.fd = -1;
    child.end();
}

// A program on a local disk whose folder a FUSE mount has since covered: its
// path now leads into the server. As root, vumo reads the mapped file itself
// (map_files); as the program's owner, through its exe link; and neither
// walks the path at all.
TEST(HungFileSystem, AProgramWhoseFolderIsCoveredIsNeverLookedUpThere) {
    TempDir tmp;  // removed however the test ends, once the mount over it is gone
    const char* dir = tmp.path.c_str();
    ASSERT_EQ(chmod(dir, 0755), 0);
    const std::string prog = std::string(dir) + "/prog";
    ASSERT_EQ(std::system(("cp " + kChild + " " + prog).c_str()), 0);
    // The program runs as nobody, so that nobody's vumo may read its maps.
    ReadyChild child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", prog, "0"});
    ASSERT_GT(child.pid, 0);

    {
        HungFs fs;
        const std::string why = fs.mount(dir);
        if (why.empty()) {
            fs.answering = false;
            const std::string row = " " + prog + "\n";
            const Finished root = runWithDeadline(&fs, {kVumo, "-m", "-n"});
            EXPECT_TRUE(root.finished) << "vumo walked into the server";
            EXPECT_EQ(root.status, 0);
            // The mapped file itself was read: it has a type and segments.
            const std::size_t at = root.out.find(row);
            ASSERT_NE(at, std::string::npos) << root.out;
            const std::string line = root.out.substr(root.out.rfind('\n', at) + 1, at - root.out.rfind('\n', at) - 1);
            EXPECT_NE(line.find(" 0203 "), std::string::npos) << line;

            const Finished nobody = runWithDeadline(
                &fs, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kVumo, "-m", "-n"});
            EXPECT_TRUE(nobody.finished) << "vumo walked into the server";
            EXPECT_EQ(nobody.status, 0);
            const std::size_t mine = nobody.out.find(row);
            ASSERT_NE(mine, std::string::npos) << nobody.out;
            const std::size_t start = nobody.out.rfind('\n', mine) + 1;
            EXPECT_NE(nobody.out.substr(start, mine - start).find(" 0203 "), std::string::npos) << nobody.out;
        }
        child.end();
        if (!why.empty()) GTEST_SKIP() << "FUSE is not available here (" << why << ")";
    }
}
}  // namespace
