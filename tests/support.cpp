/*
 * Builds machine snapshots in memory for the tests, and runs functions and programs while keeping
 * what they print. The builder methods take space from one buffer through alloc, in call order,
 * and hang their records on the top record by address. wideIds has to be set before global and
 * process are called, because it changes the layout of both records. For output, capture redirects
 * descriptors 1 and 2 of this process, runProgram those of a child, and runMeasured wraps
 * runProgram to learn the peak memory too.
 */
#include "tests/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>

extern char** environ;

// Aligns the start of a block, not its end: with used at 13, a request for 5 bytes gets base + 16
// and leaves used at 21. Running past the buffer aborts.
Addr TestSnapshot::alloc(std::uint32_t size) {
    used = (used + 3u) & ~3u;
    const Addr a = base + used;
    used += size;
    if (used > bytes.size()) std::abort();
    return a;
}

Addr TestSnapshot::text(const char* s) {
    const Addr a = alloc(static_cast<std::uint32_t>(std::strlen(s) + 1));
    std::memcpy(at<char>(a), s, std::strlen(s) + 1);
    return a;
}

Addr TestSnapshot::global(std::uint32_t threads, std::uint32_t processes, std::uint32_t modules) {
    const Addr a = alloc(sizeof(GlobalRecord) + (wideIds ? sizeof kWideIdMarker : 0));
    *at<GlobalRecord>(a) = GlobalRecord{threads, processes, modules};
    if (wideIds) std::memcpy(at<unsigned char>(a + sizeof(GlobalRecord)), &kWideIdMarker, sizeof kWideIdMarker);
    top()->globalRec = a;
    return a;
}

namespace {
// An id over 0xFFFF becomes 0 instead of losing its high bits: 0x2FFFE cut to 0xFFFE would pass
// for another id.
std::uint16_t fit16(std::uint32_t id) { return id <= 0xFFFF ? static_cast<std::uint16_t>(id) : 0; }
}  // namespace

// One block holds the record, the full ids if wideIds is set, then the threads. Process records
// get no link to one another and only the first is in the top record, so the calls belong back to
// back, with the samples' alloc(4) after the last.
Addr TestSnapshot::process(std::uint32_t pid, std::uint32_t ppid, std::uint32_t sid, std::uint32_t type,
                           std::uint32_t status, std::uint16_t module, std::vector<ThreadRecord> threads) {
    const std::uint32_t ids = wideIds ? sizeof(ProcessIds) : 0;
    const Addr a = alloc(sizeof(ProcessRecord) + ids + kThreadRecordSize * static_cast<std::uint32_t>(threads.size()));
    ProcessRecord* p = at<ProcessRecord>(a);
    p->recType = kProcessRecordType;
    p->threadRecs = a + sizeof(ProcessRecord) + ids;
    p->pid = fit16(pid);
    p->ppid = fit16(ppid);
    if (wideIds) *at<ProcessIds>(a + sizeof(ProcessRecord)) = ProcessIds{pid, ppid};
    for (ThreadRecord& t : threads)
        if (!wideIds) t.wideTid = 0;  // those bytes stay as a snapshot without full ids has them
    p->processType = type;
    p->status = status;
    p->sid = sid;
    p->moduleHandle = module;
    p->threadCount = static_cast<std::uint16_t>(threads.size());
    if (!threads.empty()) std::memcpy(at<unsigned char>(p->threadRecs), threads.data(), threads.size() * kThreadRecordSize);
    if (top()->processRec == 0) top()->processRec = a;
    return a;
}

// The list follows the order of the calls, whatever the handles are; lastModule remembers which
// record takes the next link.
Addr TestSnapshot::module(std::uint16_t handle, std::uint16_t type, std::uint32_t segs, const char* name,
                          std::vector<std::uint16_t> imports) {
    const Addr a = alloc(sizeof(ModuleRecord) + 2 * static_cast<std::uint32_t>(imports.size()));
    const Addr nameAt = text(name);
    ModuleRecord* m = at<ModuleRecord>(a);
    m->handle = handle;
    m->moduleType = type;
    m->segmentCount = segs;
    m->importCount = static_cast<std::uint32_t>(imports.size());
    m->name = nameAt;
    for (std::size_t i = 0; i < imports.size(); ++i) m->imports[i].handle = imports[i];
    if (lastModule != 0) at<ModuleRecord>(lastModule)->next = a;
    else top()->moduleRec = a;
    lastModule = a;
    return a;
}

// The top record points to the header and nothing points to the first row, which is found by its
// place after the header. No end row is added: the samples pass one with an empty name.
Addr TestSnapshot::sem16(std::vector<SemRow> rows) {
    const Addr section = alloc(kSem16HeaderSize);
    top()->sem16Rec = section;
    Addr previous = 0;
    for (const SemRow& r : rows) {
        const Addr a = alloc(static_cast<std::uint32_t>(sizeof(Sem16Record) + std::strlen(r.name) + 1));
        Sem16Record* s = at<Sem16Record>(a);
        s->index = r.index;
        s->requests = r.requests;
        s->flags = r.flags;
        s->refCount = r.refCount;
        std::memcpy(s->name, r.name, std::strlen(r.name) + 1);
        if (previous != 0) at<Sem16Record>(previous)->next = a;
        previous = a;
    }
    return section;
}

Addr TestSnapshot::shmem(std::vector<ShmRow> rows) {
    Addr previous = 0;
    for (const ShmRow& r : rows) {
        const Addr a = alloc(static_cast<std::uint32_t>(sizeof(SharedMemRecord) + std::strlen(r.name) + 1));
        SharedMemRecord* s = at<SharedMemRecord>(a);
        s->handle = r.handle;
        s->selector = r.selector;
        s->refCount = r.refCount;
        std::memcpy(s->name, r.name, std::strlen(r.name) + 1);
        if (previous != 0) at<SharedMemRecord>(previous)->next = a;
        else top()->sharedMemRec = a;
        previous = a;
    }
    return top()->sharedMemRec;
}

// openCount is stored as given and does not set how many entries follow: with a count of 3 there
// is still one.
Addr TestSnapshot::file(std::uint32_t recType, std::uint32_t openCount, OpenFileEntry entry, const char* path) {
    const Addr a = alloc(static_cast<std::uint32_t>(sizeof(FileRecord) + std::strlen(path) + 1));
    const Addr e = alloc(sizeof(OpenFileEntry));
    FileRecord* f = at<FileRecord>(a);
    f->recType = recType;
    f->openCount = openCount;
    f->entries = e;
    std::memcpy(f->path, path, std::strlen(path) + 1);
    *at<OpenFileEntry>(e) = entry;
    if (lastFile != 0) at<FileRecord>(lastFile)->next = a;
    else top()->fileRec = a;
    lastFile = a;
    return a;
}

ThreadRecord thread(std::uint32_t tid, std::uint16_t slot, std::uint32_t priority, std::uint8_t state,
                    std::uint32_t block, std::uint32_t sys, std::uint32_t user) {
    ThreadRecord t{};
    t.wideTid = tid;
    t.tid = fit16(tid);
    t.slot = slot;
    t.priority = priority;
    t.state = state;
    t.blockId = block;
    t.sysTime = sys;
    t.userTime = user;
    return t;
}

namespace {
std::string slurp(FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

std::string slurpFd(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
}
}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Captured capture(const std::function<int()>& fn) {
    // Text buffered earlier belongs to the real output and must leave before the switch; likewise
    // fn's text is flushed into the files before the descriptors are put back.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    const int savedOut = dup(1), savedErr = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    Captured c;
    c.result = fn();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    c.out = slurp(out);
    c.err = slurp(err);
    std::fclose(out);
    std::fclose(err);
    return c;
}

// input is the path of a file to open as standard input, not the text itself. With stderr in a
// file there is only one pipe to drain, so the child cannot block on the other.
Captured runProgram(const std::vector<std::string>& argv, const std::string& input) {
    FILE* err = std::tmpfile();
    int outPipe[2];
    if (pipe(outPipe) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    Captured c;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // While our own write end is open the read below never meets the end of the output. Reading
    // comes before waitpid because a child that fills the pipe would wait for us while we waited
    // for it.
    close(outPipe[1]);
    c.out = slurpFd(outPipe[0]);
    close(outPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    c.result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    c.err = slurp(err);
    std::fclose(err);
    return c;
}

ReadyChild::ReadyChild(std::vector<std::string> argv, const std::string& program) {
    int in[2], out[2];
    // Close-on-exec leaves the child only the copies on 0 and 1. If it also held the write end of
    // its own standard input, closing stdinFd would never give it an end of file.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, in[0], 0);
    posix_spawn_file_actions_adddup2(&a, out[1], 1);
    std::vector<char*> args;
    for (std::string& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    const std::string& file = program.empty() ? argv[0] : program;
    if (posix_spawn(&pid, file.c_str(), &a, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&a);
    // With these closed here, a child that dies without printing gives the read below an end of
    // file instead of leaving it blocked.
    close(in[0]);
    close(out[1]);
    stdinFd = in[1];
    char buf[16] = {};
    if (pid > 0 && (read(out[0], buf, sizeof buf - 1) <= 0 || std::string(buf) != "ready\n")) {
        end();
        pid = -1;
    }
    close(out[0]);
}

// Closing comes first: the end of its input is the child's signal to exit, and waitpid blocks
// until it does. A second call does nothing, and a pid of -1 from a failed start stays.
void ReadyChild::end() {
    if (stdinFd >= 0) close(stdinFd);
    stdinFd = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = pid > 0 ? 0 : pid;
}

TempDir::TempDir() {
    char name[] = "/tmp/vumo-test-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path = name;
}

TempDir::~TempDir() { EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0); }

// mkstemp only reserves a name, which the peak helper opens again to write its figure. The result
// is the helper's exit status: the command's own, or 126 if the measuring failed. A file left
// empty reads as 0 KiB.
Captured runMeasured(const std::vector<std::string>& argv, const std::string& input) {
    char name[] = "/tmp/vumo-peak-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    std::vector<std::string> wrapped{PEAK_BINARY, name};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    Captured c = runProgram(wrapped, input);
    c.peakKiB = std::atol(readFile(name).c_str());
    unlink(name);
    return c;
}
