// The command-line front end: options to report flags, one snapshot, the
// selected listings in their fixed order, and the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "snapshot/records.h"
#include "snapshot/sysstate.h"

using ReportFlags = std::uint32_t;

inline constexpr ReportFlags F_SHORT_PROCESS = 0x001;
inline constexpr ReportFlags F_THREADS = 0x002;
inline constexpr ReportFlags F_FILES = 0x004;
inline constexpr ReportFlags F_SEMA16 = 0x008;
inline constexpr ReportFlags F_SHMEM = 0x010;
inline constexpr ReportFlags F_MODULES = 0x020;
inline constexpr ReportFlags F_PROCESS = 0x040;
inline constexpr ReportFlags F_NO_TITLES = 0x080;
inline constexpr ReportFlags F_DEPENDENCIES = 0x100;
inline constexpr ReportFlags F_SUMMARY = 0x200;
inline constexpr ReportFlags F_USAGE = 0x400;
inline constexpr ReportFlags F_ALL = 0xFFFFFB7F;  // every bit but F_USAGE and F_NO_TITLES

inline constexpr int kUsageStatus = 9999;

// The final flags for a command line, with the default rule and -p applied.
ReportFlags parseReportFlags(int argc, char* argv[]);
// Why vumo's options argv[1, argc) would print the usage text, naming the
// first argument at fault ("-z: no such option", "x: not an option"), for a
// companion's own message; empty where nothing is wrong, or where -? asks
// for the usage text itself.
std::string vumoOptionError(int argc, char* argv[]);

// The whole program: returns the exit status (the snapshot's code, or 9999
// after the usage text).
int vumoMain(int argc, char* argv[]);

// vumoMain with the snapshot taken by `take`, which holds it where it lies
// for the rest of the run (an image of a whole machine is larger than vumo's
// own buffer), and its failure (rc) reported by report instead of
// os2Message: vumo-replay names its image.
int vumoMainWith(int argc, char* argv[], APIRET (*take)(const QTOPLEVEL** top), void (*report)(int rc));

void dumpUsage();
void os2Message(int rc);
// An image that cannot be used, named: "PROGRAM: FILE: VUMOnnnn: text" and,
// where reason is given, " (reason)"; FILE "-" is standard input, and both
// texts are cleaned.
void imageMessage(const char* program, const char* file, int rc, const char* reason);

// The process entry of vumo and vumo-replay: runs body (vumoMain) on a thread
// of its own with a kProgramStack-byte stack, so that the 0x80000-byte
// snapshot buffer never depends on the shell's stack limit; ends a run that
// runs out of memory in order (what was printed is flushed, one line on
// standard error, kOutOfMemoryStatus); then finishOutput.
inline constexpr std::size_t kProgramStack = 0xAB000;
inline constexpr int kOutOfMemoryStatus = 8;
int programEntry(const char* program, int (*body)(int, char**), int argc, char* argv[],
                 int writeErrorStatus = 1);

// What the process entry does after the run: makes sure that standard output
// really was written. A reader that went away (a closed pipe) ends the run
// quietly; any other write error is reported on standard error and turns the
// status into kWriteErrorStatus, so that a lost listing never looks like success.
inline constexpr int kWriteErrorStatus = 1;
inline constexpr int kDiffWriteErrorStatus = 2;  // vumo-diff's 1 means "something differs"
int finishOutput(const char* program, int status, int writeErrorStatus = kWriteErrorStatus);

// "NAME VERSION" on standard output, for the companion programs' --version.
int printVersion(const char* program);
