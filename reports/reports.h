// The listings. Each reads the snapshot in place and prints with printf; none
// reports or returns anything. Flag arguments count as set when non-zero.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "snapshot/module.h"
#include "snapshot/records.h"

// The process index: PID-sorted addresses of the snapshot's process records,
// built once by whichever process listing runs first; the driver releases it.
extern const ProcessRecord** processList;
extern std::int32_t processCount;

void createProcessList(const QTOPLEVEL* top);
const ThreadRecord* threadAt(const QTOPLEVEL* top, const ProcessRecord* p, unsigned i);
int cmpPrc(const void* a, const void* b);
int cmpPrcWide(const void* a, const void* b);
const char* type(int code);
void dumpShortProcess(const QTOPLEVEL* top, int noTitles);
void dumpProcess(const QTOPLEVEL* top, int withThreads, int noTitles);

// The rows of the listings, each exactly as its listing prints it, after
// `prefix` (the listings pass ""): vumo-diff prints them marked.
void printShortProcessRow(const QTOPLEVEL* top, const ProcessRecord* p, const ModuleIndex& modules, bool wide,
                          const char* prefix);
// The long listing's rows of one process: with threads, its process line,
// its thread lines and (for more than one thread) their sums; else one line.
void printProcessRows(const QTOPLEVEL* top, const ProcessRecord* p, const ModuleIndex& modules, bool wide,
                      int withThreads, const char* prefix);
void printProcessLine(const QTOPLEVEL* top, const ProcessRecord* p, const ModuleIndex& modules, bool wide,
                      const char* prefix);
void printThreadRow(const ThreadRecord* th, bool wide, const char* prefix);
// The title blocks, exactly as the listings print them.
void printProcessTitle(int withThreads);
void printShortProcessTitle();
void printSemaphoreTitle();
void printSharedMemoryTitle();
void printModuleTitle();
void printFileTitle();
void printSummaryTitle();
void printSummaryLine(int processes, int threads, int modules, const char* prefix);
void printModuleRow(const QTOPLEVEL* top, const ModuleRecord* m, const char* prefix);
void printImportRows(const QTOPLEVEL* top, const ModuleRecord* m, const ModuleIndex& index, const char* prefix);
void printSemaphoreRow(const Sem16Record* s, const char* prefix);
void printSharedMemoryRow(const SharedMemRecord* s, const char* prefix);
bool printFileRow(const QTOPLEVEL* top, const FileRecord* f, const char* prefix);  // false: no entry

int cmpModule(const void* a, const void* b);
void dumpModules(const QTOPLEVEL* top, int noTitles, int withDependencies);

int cmpSema16(const void* a, const void* b);
void dumpSema16(const QTOPLEVEL* top, int noTitles);

int cmpShmem(const void* a, const void* b);
void dumpShmem(const QTOPLEVEL* top, int noTitles);

const char* attrib(int attributes);
void dumpFiles(const QTOPLEVEL* top, int noTitles);

void dumpSummary(const QTOPLEVEL* top, int noTitles);

// What changed between two snapshots, section by section (see diff.cpp for
// what each section compares): for each selected section, under its title
// block, a row "- " from `before` for what only it holds and "+ " from
// `after` for what only that one holds. Nothing for a section without a
// difference. Returns 1 if anything differed, else 0.
struct DiffSections {
    bool summary, processes, threads, shortProcesses, semaphores, sharedMemory, modules, imports, files, noTitles;
};
// Who each process is, where the images say more than its PID and program.
// marks: one for each record of the process section, in its order, where
// equal marks mean one process (the kernel's identity of it, or its start
// within the boot) and 0 says nothing more. With them, a PID whose mark
// differs (a PID reused by a new process) is an ended and a started process,
// never one unchanged one. Taken in two boots, no process of one snapshot is
// one of the other's, whatever the marks say.
using ProcessMarks = std::vector<std::uint64_t>;
struct ProcessIdentities {
    bool otherBoots = false;
    const ProcessMarks* marks[2] = {nullptr, nullptr};  // both or neither
};
int dumpDiff(const QTOPLEVEL* before, const QTOPLEVEL* after, const DiffSections& show,
             const ProcessIdentities* who = nullptr);

// A listening socket, as the images that keep sockets give it: what a client
// reaches (protocol, address, port, in one network namespace) and the first
// process (by PID) that holds it. Texts as the machine gave them: cleaned
// where printed.
struct Listener {
    std::uint64_t netns = 0;  // 0: the machine's own (its init's), or not known
    std::string protocol;  // tcp, udp, stream, seqpacket
    std::string address;   // an IP address, or a unix socket's name
    int port = -1;         // -1: none (a unix socket)
    std::uint32_t pid = 0;
    std::string program;
};
// The listeners opened and closed between two snapshots ("- " only in the
// old one, "+ " only in the new one), under their title; nothing where none
// changed. Returns 1 if any did, else 0.
int dumpListenerDiff(std::vector<Listener> before, std::vector<Listener> after, int noTitles);
