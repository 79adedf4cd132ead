// The process entry that every program shares: the run on a thread with a
// stack of its own size, running out of memory ended in order, and standard
// output made sure of at the end.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "driver/driver.h"
#include "platform/thread.h"
#include "reports/reports.h"

namespace {
// Whether standard output is a pipe or socket whose reader has gone.
bool readerGone() {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}
}  // namespace

// Runs on the thread that printed, so that errno is still the one of its
// last failed write when the final flush has nothing left to write.
int finishOutput(const char* program, int status, int writeErrorStatus) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int error = errno;
    if (error == EPIPE || readerGone()) return status;
    std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(error != 0 ? error : EIO));
    return writeErrorStatus;
}


namespace {
struct EntryCall {
    const char* program;
    int (*body)(int, char**);
    int argc;
    char** argv;
    int status;
    int writeErrorStatus;
};

void* runEntry(void* arg) {
    auto* call = static_cast<EntryCall*>(arg);
    try {
        call->status = call->body(call->argc, call->argv);
    } catch (const std::bad_alloc&) {
        // What the listings printed before is kept; the index is let go.
        std::fflush(stdout);
        delete[] processList;
        processList = nullptr;
        processCount = 0;
        std::fprintf(stderr, "%s: out of memory\n", call->program);
        call->status = kOutOfMemoryStatus;
    }
    call->status = finishOutput(call->program, call->status, call->writeErrorStatus);
    return nullptr;
}
}  // namespace

int programEntry(const char* program, int (*body)(int, char**), int argc, char* argv[], int writeErrorStatus) {
    // A reader that goes away (vumo -l | head) ends the run quietly with
    // status 0, whenever it goes: writes then fail with EPIPE, never kill us.
    std::signal(SIGPIPE, SIG_IGN);
    EntryCall call{program, body, argc, argv, 0, writeErrorStatus};
    pthread_t thread;
    const int error = startThread(&thread, kProgramStack, runEntry, &call);
    if (error != 0) {
        // Without its own stack the run would depend on the shell's limits
        // and could end in a crash: a failure, said as running out of memory.
        std::fprintf(stderr, "%s: out of memory (no thread with a %zu-byte stack: %s)\n", program, kProgramStack,
                     std::strerror(error));
        return kOutOfMemoryStatus;
    }
    pthread_join(thread, nullptr);
    return call.status;
}
