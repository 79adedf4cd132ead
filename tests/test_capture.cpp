// One snapshot of this machine, printed by the driver as vumo prints it and
// kept as an image: vumo-replay must print the very same bytes from it.
// The live snapshot call is wrapped at link time to keep a copy of what it
// filled in.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/image/image.h"
#include "platform/procfs.h"
#include "tests/sample_images.h"
#include "tests/support.h"

extern char** environ;

// Where the file system cannot make unnamed files: the test says so by
// refusing O_TMPFILE while noUnnamedFiles is set.
std::atomic<bool> noUnnamedFiles{false};
extern "C" int __real_openat(int dir, const char* path, int flags, ...);
extern "C" int __wrap_openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && noUnnamedFiles.load()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_openat(dir, path, flags, mode);
}

extern "C" APIRET __real_DosQuerySysState(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, void*, std::uint32_t);

namespace {
std::vector<unsigned char> lastSnapshot;
}

extern "C" APIRET __wrap_DosQuerySysState(std::uint32_t list, std::uint32_t level, std::uint32_t pid,
                                          std::uint32_t tid, void* buf, std::uint32_t size) {
    const APIRET rc = __real_DosQuerySysState(list, level, pid, tid, buf, size);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    lastSnapshot.assign(bytes, bytes + size);
    return rc;
}

namespace {
const std::string kReplay = REPLAY_BINARY;
const std::string kCapture = CAPTURE_BINARY;

TEST(Capture, ThisMachineReplaysToTheSameBytes) {
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string image = std::string(dir) + "/now.img";
    for (const char* option : {"-a", "-lp"}) {
        char a0[] = "vumo";
        std::string a1 = option;
        char* argv[] = {a0, a1.data(), nullptr};
        const Captured live = capture([&] { return vumoMain(2, argv); });
        ASSERT_EQ(live.result, 0) << live.err;
        ASSERT_EQ(writeImage(image.c_str(), lastSnapshot.data(), snapshotLength(lastSnapshot.data(), kSnapshotSize)), 0);
        const Captured replayed = runProgram({kReplay, image, option});
        EXPECT_EQ(replayed.result, 0);
        EXPECT_EQ(replayed.err, "");
        EXPECT_EQ(replayed.out, live.out) << option;
    }
    unlink(image.c_str());
    rmdir(dir);
}

// A snapshot that had to be cut is a snapshot like any other.
TEST(Capture, ACutSnapshotReplaysToTheSameBytes) {
    const std::string prefix = "/vumo-capture-cut-" + std::to_string(getpid()) + "-";
    for (int i = 0; i < 40000; ++i) {
        const int fd = shm_open((prefix + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string image = std::string(dir) + "/cut.img";
    char a0[] = "vumo", a1[] = "-a";
    char* argv[] = {a0, a1, nullptr};
    const Captured live = capture([&] { return vumoMain(2, argv); });
    for (int i = 0; i < 40000; ++i) shm_unlink((prefix + std::to_string(i)).c_str());
    ASSERT_EQ(live.result, 0) << live.err;
    EXPECT_NE(live.out.find(" more shared memory objects not shown]\n"), std::string::npos);
    ASSERT_EQ(writeImage(image.c_str(), lastSnapshot.data(), snapshotLength(lastSnapshot.data(), kSnapshotSize)), 0);
    const Captured replayed = runProgram({kReplay, image, "-a"});
    EXPECT_EQ(replayed.result, 0);
    EXPECT_EQ(replayed.out, live.out);
    unlink(image.c_str());
    rmdir(dir);
}

TEST(Capture, WritesTheImageWholeOrNotAtAll) {
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string image = std::string(dir) + "/machine.img";
    const Captured ok = runProgram({kCapture, image});
    EXPECT_EQ(ok.result, 0) << ok.err;
    EXPECT_EQ(ok.out + ok.err, "");
    const Captured replayed = runProgram({kReplay, image, "-g", "-n"});
    EXPECT_EQ(replayed.result, 0);
    EXPECT_EQ(replayed.out.rfind(" Processes: ", 0), 0u) << replayed.out;

    // Nothing but the image is left in the directory: no temporary file.
    std::vector<std::string> names;
    DIR* d = opendir(dir);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"machine.img"});

    const std::string unwritable = std::string(dir) + "/no/such/dir/x.img";
    const Captured bad = runProgram({kCapture, unwritable});
    EXPECT_EQ(bad.result, 29);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "vumo-capture: cannot write " + unwritable + ": No such file or directory\n");
    EXPECT_NE(access(unwritable.c_str(), F_OK), 0);

    const Captured version = runProgram({kCapture, "--version"});
    EXPECT_EQ(version.result, 0);
    EXPECT_EQ(version.out, std::string("vumo-capture ") + VUMO_VERSION + "\n");

    const Captured usage = runProgram({kCapture});
    EXPECT_EQ(usage.result, 9999 & 0xFF);
    EXPECT_EQ(usage.err, "vumo-capture: no FILE\nusage: vumo-capture FILE\n\tkeeps this machine's snapshot in FILE for vumo-replay\n");
    unlink(image.c_str());
    rmdir(dir);
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

mode_t typeOf(const std::string& path, bool follow = false) {
    struct stat st{};
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return 0;
    return st.st_mode & S_IFMT;
}

bool replaysAsAnImage(const std::string& path) {
    const Captured r = runProgram({kReplay, path, "-g", "-n"});
    return r.result == 0 && r.out.rfind(" Processes: ", 0) == 0;
}

// Where FILE belongs, an argument that begins with '-' (but '-' itself) is an
// option: an unknown one is named, the usage line follows, and nothing is
// written; --help prints the usage line on standard output. A file of such a
// name is reached as ./-x.
TEST(Capture, AnOptionWhereFileBelongsWritesNothing) {
    TempDir dir;
    const std::string usage = "usage: vumo-capture FILE\n\tkeeps this machine's snapshot in FILE for vumo-replay\n";
    for (const char* option : {"--help", "-x", "-a", "--"}) {
        const Captured r = runProgram({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" \"$2\"", kCapture, dir.path, option});
        if (std::string(option) == "--help") {
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out, usage);
        } else {
            EXPECT_EQ(r.result, 9999 & 0xFF) << option;
            EXPECT_EQ(r.err, "vumo-capture: " + std::string(option) + ": no such option (a file of that name is ./" + option +
                                 ")\n" + usage)
                << option;
        }
        EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{}) << option;
    }
    const Captured dashed = runProgram({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" ./-x", kCapture, dir.path});
    EXPECT_EQ(dashed.result, 0) << dashed.err;
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"-x"});
}

TEST(Capture, WhatIsNotARegularFileIsLeftAsItWas) {
    TempDir dir;
    const std::string fifo = dir.path + "/fifo", sub = dir.path + "/sub", link = dir.path + "/to-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(symlink("fifo", link.c_str()), 0);
    for (const auto& [path, type] : {std::pair{fifo, S_IFIFO}, std::pair{sub, S_IFDIR}, std::pair{link, S_IFLNK}}) {
        const Captured r = runProgram({kCapture, path});
        EXPECT_EQ(r.result, 29) << path;
        EXPECT_EQ(r.err, "vumo-capture: cannot write " + path + ": not a regular file; left as it is\n");
        EXPECT_EQ(typeOf(path), static_cast<mode_t>(type)) << path;
    }
    EXPECT_EQ(typeOf(fifo), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"fifo", "sub", "to-fifo"}));
}

TEST(Capture, ALinkIsFollowedAndStaysALink) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path + "/images").c_str(), 0700), 0);
    const std::string target = dir.path + "/images/old.img";
    { std::FILE* f = std::fopen(target.c_str(), "w"); std::fputs("old", f); std::fclose(f); }
    ASSERT_EQ(symlink("images/old.img", (dir.path + "/latest").c_str()), 0);
    ASSERT_EQ(symlink("images/new.img", (dir.path + "/dangling").c_str()), 0);
    for (const char* name : {"latest", "dangling"}) {
        const Captured r = runProgram({kCapture, dir.path + "/" + name});
        EXPECT_EQ(r.result, 0) << r.err;
        EXPECT_EQ(typeOf(dir.path + "/" + name), static_cast<mode_t>(S_IFLNK)) << name;
        EXPECT_TRUE(replaysAsAnImage(dir.path + "/" + name)) << name;
    }
    EXPECT_EQ(namesIn(dir.path + "/images"), (std::vector<std::string>{"new.img", "old.img"}));
}

TEST(Capture, ImagesAreOnlyTheirOwnersAndNamesMayBeLong) {
    TempDir dir;
    const std::string longName = dir.path + "/" + std::string(255, 'n');
    const Captured r = runProgram({kCapture, longName});
    ASSERT_EQ(r.result, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(stat(longName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // it holds every user's programs and open file paths
    EXPECT_TRUE(replaysAsAnImage(longName));
    // Replacing a file keeps no looser mode either.
    ASSERT_EQ(chmod(longName.c_str(), 0644), 0);
    ASSERT_EQ(runProgram({kCapture, longName}).result, 0);
    ASSERT_EQ(stat(longName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{std::string(255, 'n')});
}

TEST(Capture, DashIsStandardOutputButNeverATerminal) {
    TempDir dir;
    const Captured r = runProgram({kCapture, "-"});
    ASSERT_EQ(r.result, 0) << r.err;
    const std::string image = dir.path + "/piped.img";
    { std::FILE* f = std::fopen(image.c_str(), "wb"); std::fwrite(r.out.data(), 1, r.out.size(), f); std::fclose(f); }
    EXPECT_TRUE(replaysAsAnImage(image));

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    char errName[] = "/tmp/vumo-capture-err-XXXXXX";
    const int err = mkstemp(errName);
    unlink(errName);  // the descriptor is all the test needs: nothing stays behind, however it ends
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(terminal, 1);
        dup2(err, 2);
        execl(kCapture.c_str(), kCapture.c_str(), "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 29);
    char text[256] = {};
    EXPECT_GT(pread(err, text, sizeof text - 1, 0), 0);
    EXPECT_STREQ(text, "vumo-capture: will not write an image to a terminal; redirect standard output\n");
    close(err);
    close(terminal);
    close(master);
}

TEST(Capture, AKillAtAnyMomentLeavesTheFileWholeOrUntouched) {
    TempDir dir;
    const std::string image = dir.path + "/machine.img";
    // Kills spread over the whole of a run, the write at its end included.
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    ASSERT_EQ(runProgram({kCapture, image}).result, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long runMicros = (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000 + 1;
    std::mt19937 random(11);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int round = 0; round < 40; ++round) {
        pid_t pid;
        std::string file = image;
        char* argv[] = {const_cast<char*>(kCapture.c_str()), file.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
        usleep(static_cast<useconds_t>(random() % static_cast<unsigned long>(runMicros + runMicros / 4)));
        kill(pid, SIGKILL);
        // What vumo-capture left running to finish a replacement comes to us
        // (a subreaper) and is waited for too.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        ASSERT_EQ(namesIn(dir.path), std::vector<std::string>{"machine.img"}) << "round " << round;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(replaysAsAnImage(image));
}

// A link that another user planted in a shared sticky folder (as /tmp is) is
// followed only where the kernel would follow it, whatever the machine's
// fs.protected_symlinks says: a capture run by root into /tmp must not be
// turned into a way to replace or create any file.
TEST(Capture, PlantedLinksInSharedFoldersAreNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant links as another user";
    TempDir dir;
    const std::string shared = dir.path + "/shared", secret = dir.path + "/secret";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // sticky and world-writable
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    const std::string victim = secret + "/existing";
    { std::FILE* f = std::fopen(victim.c_str(), "w"); std::fputs("precious", f); std::fclose(f); }
    auto plant = [](const std::string& to, const std::string& at, uid_t owner) {
        ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
    };
    plant(victim, shared + "/snap.img", 65534);                 // replaces a file
    plant(secret + "/created", shared + "/new.img", 65534);     // creates one
    plant(secret, shared + "/folder", 65534);                   // a link on the way, not the last name
    const std::pair<std::string, std::string> refused[] = {
        {shared + "/snap.img", shared + "/snap.img"}, {shared + "/new.img", shared + "/new.img"},
        {shared + "/folder/existing", shared + "/folder"}};
    for (const auto& [path, link] : refused) {
        const Captured r = runProgram({kCapture, path});
        EXPECT_EQ(r.result, 29) << path;
        EXPECT_EQ(r.err, "vumo-capture: cannot write " + path + ": " + link +
                             " is a symbolic link in a shared sticky folder that neither you nor the folder's owner "
                             "own; it is not followed: name the file it points to\n");
    }
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(namesIn(secret), std::vector<std::string>{"existing"});

    // Links that we own are followed as the kernel follows them.
    plant(secret + "/ours.img", shared + "/ours", 0);
    EXPECT_EQ(runProgram({kCapture, shared + "/ours"}).result, 0);
    EXPECT_TRUE(replaysAsAnImage(secret + "/ours.img"));

    // A sticky folder of root's that others may write (as /tmp is) takes a
    // new image, and replaces one that is ours alone; one that another user
    // put there first is left as it is, and named.
    EXPECT_EQ(runProgram({kCapture, shared + "/x.img"}).result, 0);
    EXPECT_TRUE(replaysAsAnImage(shared + "/x.img"));
    EXPECT_EQ(runProgram({kCapture, shared + "/x.img"}).result, 0);
    EXPECT_TRUE(replaysAsAnImage(shared + "/x.img"));
    const std::string theirs = shared + "/theirs.img";
    { std::FILE* f = std::fopen(theirs.c_str(), "w"); std::fputs("theirs", f); std::fclose(f); }
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const Captured notOurs = runProgram({kCapture, theirs});
    EXPECT_EQ(notOurs.result, 29);
    EXPECT_EQ(notOurs.err, "vumo-capture: cannot write " + theirs + ": " + theirs +
                               " lies in a folder that others may write, and is not yours alone; it is left as it "
                               "is: choose another name, or remove it first\n");
    EXPECT_EQ(readFile(theirs), "theirs");

    // No image is written in a folder that another user owns, nor below
    // one, nor in one that others may write and that is not sticky: they
    // could plant its name, or move the folder away. That holds for a link
    // that the kernel would follow, too (one that the owner of its sticky
    // folder owns). The message names the folder and says what to do.
    const std::string owned = dir.path + "/owned", open = dir.path + "/open";
    ASSERT_EQ(mkdir(owned.c_str(), 0777), 0);
    ASSERT_EQ(chmod(owned.c_str(), 01777), 0);
    ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    plant(secret + "/by-owner.img", owned + "/link", 65534);
    ASSERT_EQ(mkdir((owned + "/inner").c_str(), 0700), 0);
    const std::pair<std::string, std::string> shared_[] = {
        {owned + "/link", owned}, {owned + "/inner/x.img", owned}, {owned + "/x.img", owned}, {open + "/x.img", open}};
    for (const auto& [path, folder] : shared_) {
        const Captured r = runProgram({kCapture, path});
        EXPECT_EQ(r.result, 29) << path;
        EXPECT_EQ(r.err, "vumo-capture: cannot write " + path + ": another user may write to " + folder +
                             " (or owns it), who could move the image away or put another file in its place; write "
                             "it in a folder that only you (or root) may write, or in a sticky one such as /tmp "
                             "(chmod +t)\n");
    }
    EXPECT_EQ(namesIn(secret), (std::vector<std::string>{"existing", "ours.img"}));
    EXPECT_EQ(namesIn(owned), (std::vector<std::string>{"inner", "link"}));
    EXPECT_EQ(namesIn(open), std::vector<std::string>{});
}

// A capture to FILE that is still between its two steps holds its scratch
// file: another capture to the same FILE leaves it alone, and both end with
// FILE one whole image.
TEST(Capture, ASecondCaptureToOneFileLeavesTheFirstOnesScratchFileAlone) {
    TempDir dir;
    const std::string image = dir.path + "/machine.img";
    ASSERT_EQ(runProgram({kCapture, image}).result, 0);
    const std::string whole = readFile(image);
    // The first run, held back after its first step: its file, locked and
    // linked under the scratch name.
    const std::string scratch = imageScratchName("machine.img");
    UniqueFd held(open(dir.path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_GE(held.fd, 0);
    ASSERT_EQ(write(held.fd, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
    ASSERT_EQ(flock(held.fd, LOCK_EX), 0);
    const std::string self = "/proc/self/fd/" + std::to_string(held.fd);
    ASSERT_EQ(linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (dir.path + "/" + scratch).c_str(), AT_SYMLINK_FOLLOW), 0);

    ASSERT_EQ(runProgram({kCapture, image}).result, 0);
    struct stat st, mine;
    ASSERT_EQ(fstat(held.fd, &mine), 0);
    ASSERT_EQ(stat((dir.path + "/" + scratch).c_str(), &st), 0) << "the running capture's file was removed";
    EXPECT_EQ(st.st_ino, mine.st_ino);
    // The first run's second step still works.
    EXPECT_EQ(rename((dir.path + "/" + scratch).c_str(), image.c_str()), 0);
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"machine.img"});
    EXPECT_TRUE(replaysAsAnImage(image));
}

// Killing vumo-capture together with its helper (a group kill, as Ctrl-C or a
// service manager does) can leave one scratch file, of a known name, beside
// the image; the next capture to the same file removes it.
TEST(Capture, AGroupKillLeavesAtMostTheScratchFileAndTheNextRunRemovesIt) {
    TempDir dir;
    const std::string image = dir.path + "/machine.img";
    ASSERT_EQ(runProgram({kCapture, image}).result, 0);
    const std::string scratch = imageScratchName("machine.img");
    // What a kill in the window leaves: a whole image under the scratch name.
    const std::string whole = readFile(image);
    { std::FILE* f = std::fopen((dir.path + "/" + scratch).c_str(), "wb"); std::fwrite(whole.data(), 1, whole.size(), f); std::fclose(f); }
    ASSERT_EQ(runProgram({kCapture, image}).result, 0);
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"machine.img"});

    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    ASSERT_EQ(runProgram({kCapture, image}).result, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long runMicros = (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000 + 1;
    std::mt19937 random(13);
    for (int round = 0; round < 40; ++round) {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        pid_t pid;
        std::string file = image;
        char* argv[] = {const_cast<char*>(kCapture.c_str()), file.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, &attr, argv, environ), 0);
        posix_spawnattr_destroy(&attr);
        usleep(static_cast<useconds_t>(random() % static_cast<unsigned long>(runMicros + runMicros / 4)));
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        usleep(2000);  // the helper, if any, is gone with its group
        const std::vector<std::string> names = namesIn(dir.path);
        EXPECT_TRUE(names == std::vector<std::string>{"machine.img"} ||
                    names == (std::vector<std::string>{scratch, "machine.img"}))
            << "round " << round << ": " << ::testing::PrintToString(names);
        EXPECT_TRUE(replaysAsAnImage(image));
    }
    ASSERT_EQ(runProgram({kCapture, image}).result, 0);
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"machine.img"});
}
}  // namespace

// Every scratch file that a killed run left (under the fixed name or any
// other of ours) is removed by the next capture into the folder; a scratch
// file that a running capture holds, or one it is still creating, is not.
TEST(Capture, LeftoversOfAnyScratchNameAreRemovedButNotARunningCapturesFile) {
    TempDir dir;
    const std::string image = dir.path + "/machine.img";
    auto make = [&](const std::string& name, mode_t mode) {
        const std::string path = dir.path + "/" + name;
        std::ofstream(path) << "leftover";
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    };
    make(".vumo-0123456789abcdef", 0600);
    make(".vumo-fedcba9876543210", 0600);
    const std::string old = make(".vumo-00000000000000aa", 0);
    const timespec longAgo[2] = {{0, UTIME_OMIT}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), longAgo, 0), 0);  // left by a run killed while creating it
    make(".vumo-00000000000000bb", 0);  // being created right now: left alone
    make(".vumo-not-ours", 0600);       // no scratch name: left alone
    const std::string held = make(".vumo-1111111111111111", 0600);
    UniqueFd lock(open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(lock.fd, LOCK_EX), 0);
    ASSERT_EQ(runProgram({kCapture, image}).result, 0);
    std::vector<std::string> names = namesIn(dir.path);
    EXPECT_EQ(names, (std::vector<std::string>{".vumo-00000000000000bb", ".vumo-1111111111111111", ".vumo-not-ours",
                                               "machine.img"}));
}

// Where unnamed files cannot be made, two captures to one FILE at once each
// write a scratch file of their own, locked before another could take it for
// a leftover: FILE is always one whole image, and nothing stays behind.
TEST(Capture, WithoutUnnamedFilesConcurrentCapturesStayWhole) {
    TempDir dir;
    const std::string image = dir.path + "/machine.img";
    TestSnapshot s = sampleSnapshot();
    const std::uint32_t length = snapshotLength(s.bytes.data(), kSnapshotSize);
    std::vector<std::vector<unsigned char>> images;
    for (const char* host : {"one", "two"}) {
        ImageFacts facts;
        facts.host = host;
        images.push_back(imageBytes(s.bytes.data(), length, s.base, &facts));
    }
    noUnnamedFiles = true;
    for (int round = 0; round < 100; ++round) {
        pid_t writers[2];
        for (int w = 0; w < 2; ++w) {
            writers[w] = fork();
            if (writers[w] == 0) _exit(writeImageFile(image.c_str(), images[static_cast<std::size_t>(w)]) == 0 ? 0 : 1);
        }
        for (const pid_t w : writers) {
            int status = 0;
            ASSERT_EQ(waitpid(w, &status, 0), w);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        const std::string kept = readFile(image);
        EXPECT_TRUE(kept == std::string(images[0].begin(), images[0].end()) ||
                    kept == std::string(images[1].begin(), images[1].end()))
            << "round " << round << ": FILE is not one whole image";
        EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"machine.img"}) << "round " << round;
        if (::testing::Test::HasFailure()) break;
    }
    noUnnamedFiles = false;
}
