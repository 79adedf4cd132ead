// The entry of the tests that read the live machine: they run in a machine of
// their own, a new PID namespace with its own /proc, so that what they check
// (their own children's rows, files and modules) is never crowded out of a
// snapshot by what other users run meanwhile: a flood of another user's
// processes changes no verdict. The namespace's first process only reaps
// what is orphaned, as the machine's init does; the tests run as its child
// and everything they start stays inside, and ends with them, SysV and POSIX
// objects included (an IPC namespace and a /dev/shm of their own).
// Where namespaces may not be made (no privilege) the tests run on the
// machine as it is, and say so once.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int kNoNamespace = 77;

int runTests(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

int statusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The namespace's first process: mounts its /proc, starts the tests and reaps
// every orphan until they end. Never returns.
[[noreturn]] void namespaceInit(int argc, char** argv) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(kNoNamespace);
    // POSIX objects of its own too: a test's floods of them end with the
    // namespace, even where the test itself does not.
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    const pid_t tests = fork();
    if (tests < 0) _exit(kNoNamespace);
    if (tests == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::exit(runTests(argc, argv));
    }
    for (;;) {
        int status = 0;
        const pid_t ended = wait(&status);
        if (ended == tests) _exit(statusOf(status));
        if (ended < 0 && errno != EINTR) _exit(2);
    }
}
}  // namespace

int main(int argc, char** argv) {
    // gtest_discover_tests lists the tests: that needs no namespace.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return runTests(argc, argv);
    std::fflush(nullptr);
    const pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC) != 0) _exit(kNoNamespace);
        const pid_t init = fork();
        if (init < 0) _exit(kNoNamespace);
        if (init == 0) namespaceInit(argc, argv);
        int status = 0;
        while (waitpid(init, &status, 0) < 0)
            if (errno != EINTR) _exit(2);
        _exit(statusOf(status));
    }
    int status = 0;
    if (outer > 0)
        while (waitpid(outer, &status, 0) < 0)
            if (errno != EINTR) break;
    if (outer > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)) return statusOf(status);
    std::fprintf(stderr, "note: no PID namespace may be made here: the live tests read the machine as it is\n");
    return runTests(argc, argv);
}
