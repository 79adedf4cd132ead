#include "driver/driver.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "getopt/getopt.h"
#include "platform/safetext.h"
#include "platform/thread.h"
#include "reports/reports.h"
#include "snapshot/sysstate.h"

ReportFlags parseReportFlags(int argc, char* argv[]) {
    ReportFlags flags = F_SHORT_PROCESS;
    bool shortMarker = false;  // -p: kept outside the word, so -a cannot erase it
    char empty[] = "";
    GetOptBlock block{1, 0, nullptr, empty, nullptr};

    for (int c; (c = getopt(argc, argv, "ptfshmlnadg?", &block)) != -1;) {
        switch (c) {
            case 'a': flags = F_ALL; break;
            case 'd': flags |= F_DEPENDENCIES | F_MODULES; break;
            case 'f': flags |= F_FILES; break;
            case 'g': flags |= F_SUMMARY; break;
            case 'h': flags |= F_SHMEM; break;
            case 'l': flags |= F_PROCESS; break;
            case 'm': flags |= F_MODULES; break;
            case 'n': flags |= F_NO_TITLES; break;
            case 'p': shortMarker = true; break;
            case 's': flags |= F_SEMA16; break;
            case 't': flags |= F_THREADS | F_PROCESS; break;
            default: flags |= F_USAGE; break;  // -? and every rejected character
        }
    }
    for (; block.optind < argc; ++block.optind) flags |= F_USAGE;
    if (flags & F_USAGE) return flags;

    if (flags & ~(F_SHORT_PROCESS | F_NO_TITLES)) flags &= ~F_SHORT_PROCESS;
    if (shortMarker) flags |= F_SHORT_PROCESS;
    return flags;
}

int vumoMain(int argc, char* argv[]) { return vumoMainWith(argc, argv, os2Message); }

int vumoMainWith(int argc, char* argv[], void (*report)(int rc)) {
    const ReportFlags flags = parseReportFlags(argc, argv);
    if (flags & F_USAGE) {
        dumpUsage();
        return kUsageStatus;
    }

    alignas(8) unsigned char buffer[kSnapshotSize];
    std::memset(buffer, 0, sizeof buffer);
    const APIRET rc = DosQuerySysState(0x3F, 0, 0, 0, buffer, sizeof buffer);

    if (rc != NO_ERROR) {
        report(static_cast<int>(rc));
    } else {
        const auto* top = reinterpret_cast<const QTOPLEVEL*>(buffer);
        const int noTitles = static_cast<int>(flags & F_NO_TITLES);
        if (flags & F_SUMMARY) dumpSummary(top, noTitles);
        if (flags & F_PROCESS) dumpProcess(top, static_cast<int>(flags & F_THREADS), noTitles);
        if (flags & F_SHORT_PROCESS) dumpShortProcess(top, noTitles);
        if (flags & F_SEMA16) dumpSema16(top, noTitles);
        if (flags & F_SHMEM) dumpShmem(top, noTitles);
        if (flags & F_MODULES) dumpModules(top, noTitles, static_cast<int>(flags & F_DEPENDENCIES));
        if (flags & F_FILES) dumpFiles(top, noTitles);
    }
    delete[] processList;
    // Cleared so that a second run in the same process (the tests) starts afresh.
    processList = nullptr;
    processCount = 0;
    return static_cast<int>(rc);
}

void dumpUsage() {
    std::fprintf(stderr,
                 "\n\nUsage: vumo [-?adfghlmnpst]\n\n\tOptions:\n\n\t\t-? this text\n\t\t-a all information\n"
                 "\t\t-d modules depedencies\n\t\t-f opened files\n\t\t-g general information\n"
                 "\t\t-h shared memory\n\t\t-l long processes info\n\t\t-m modules\n\t\t-n no titles\n"
                 "\t\t-p short processes info (default)\n\t\t-s 16-bit semaphores\n\t\t-t threads info\n\n");
}

void os2Message(int rc) {
    char text[513] = {};
    const char* const insertions[1] = {"dummy"};
    std::uint32_t length = 511;
    DosGetMessage(insertions, 0, text, 511, static_cast<std::uint32_t>(rc), "OSO001.MSG", &length);
    text[length <= 511 ? length : 511] = '\0';
    std::fprintf(stderr, "%s\n", text);
}

void imageMessage(const char* program, const char* file, int rc, const char* reason) {
    char text[513] = {};
    const char* const insertions[1] = {"dummy"};
    std::uint32_t length = 511;
    DosGetMessage(insertions, 0, text, 511, static_cast<std::uint32_t>(rc), "OSO001.MSG", &length);
    text[length <= 511 ? length : 511] = '\0';
    const std::string name = std::strcmp(file, "-") == 0 ? "standard input" : safeString(file);
    std::fprintf(stderr, "%s: %s: %s%s%s%s\n", program, name.c_str(), text, reason != nullptr ? " (" : "",
                 reason != nullptr ? safeString(reason).c_str() : "", reason != nullptr ? ")" : "");
}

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
