/*
 * Turns option letters into a word of report flags and prints, from one snapshot, the listings
 * that word selects. vumoMain and vumoMainWith follow the same path: parse the options, stop with
 * the usage text if F_USAGE is set, take the snapshot, then print the listings or the failure.
 * Either way the process list, shared with the reports, is let go before they return.
 * vumoOptionError walks the same options a second time, only to put a refusal into words.
 */
#include "driver/driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "getopt/getopt.h"
#include "platform/safetext.h"
#include "reports/reports.h"
#include "snapshot/sysstate.h"

ReportFlags parseReportFlags(int argc, char* argv[]) {
    ReportFlags flags = F_SHORT_PROCESS;
    bool shortMarker = false;  // -p: kept outside the word, so -a cannot erase it
    char empty[] = "";
    GetOptBlock block{1, 0, nullptr, empty, nullptr};

    for (int c; (c = getopt(argc, argv, "ptfshmlnadg?", &block)) != -1;) {
        switch (c) {
            // Assigns where the other letters add, so it drops what came before it: -na prints
            // titles, -an does not.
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
    // Options take no operands here, so one word left over is enough to ask for the usage text.
    for (; block.optind < argc; ++block.optind) flags |= F_USAGE;
    if (flags & F_USAGE) return flags;

    // The short listing is only a default, and choosing any other section removes it: -m gives
    // 0x021, then 0x020. -n chooses no section, so 0x081 stays as it is. With -pm the next line
    // puts the bit back.
    if (flags & ~(F_SHORT_PROCESS | F_NO_TITLES)) flags &= ~F_SHORT_PROCESS;
    if (shortMarker) flags |= F_SHORT_PROCESS;
    return flags;
}

std::string vumoOptionError(int argc, char* argv[]) {
    char empty[] = "";
    GetOptBlock block{1, 0, nullptr, empty, nullptr};
    // The option letters must stay the same as in parseReportFlags, or a letter refused there
    // would go unnamed here. An optopt of '?' is passed over, since -? is a request and not a
    // mistake.
    for (int c; (c = getopt(argc, argv, "ptfshmlnadg?", &block)) != -1;)
        if (c == '?' && block.optopt != '?') {
            // Unsigned, so that a byte such as 0xE9 is not sign-extended and prints as two hex
            // digits.
            const unsigned char bad = static_cast<unsigned char>(block.optopt);
            char text[64];
            if (bad >= 0x21 && bad < 0x7F) std::snprintf(text, sizeof text, "-%c: no such option", bad);
            else std::snprintf(text, sizeof text, "a byte 0x%02x in an option: no such option", bad);
            return text;
        }
    if (block.optind < argc) return safeString(argv[block.optind]) + ": not an option (one operand only)";
    return "";
}

namespace {
// The selected listings, in their fixed order.
void printListings(const QTOPLEVEL* top, ReportFlags flags) {
    // The flags go on as plain ints that are zero or not: noTitles is 0 or 0x80, never 1.
    const int noTitles = static_cast<int>(flags & F_NO_TITLES);
    if (flags & F_SUMMARY) dumpSummary(top, noTitles);
    if (flags & F_PROCESS) dumpProcess(top, static_cast<int>(flags & F_THREADS), noTitles);
    if (flags & F_SHORT_PROCESS) dumpShortProcess(top, noTitles);
    if (flags & F_SEMA16) dumpSema16(top, noTitles);
    if (flags & F_SHMEM) dumpShmem(top, noTitles);
    if (flags & F_MODULES) dumpModules(top, noTitles, static_cast<int>(flags & F_DEPENDENCIES));
    if (flags & F_FILES) dumpFiles(top, noTitles);
}

// Cleared so that a second run in the same process (the tests) starts afresh.
void forgetProcessList() {
    delete[] processList;
    processList = nullptr;
    processCount = 0;
}
}  // namespace

int vumoMain(int argc, char* argv[]) {
    const ReportFlags flags = parseReportFlags(argc, argv);
    if (flags & F_USAGE) {
        dumpUsage();
        return kUsageStatus;
    }

    // Aligned because the bytes are read in place as a QTOPLEVEL.
    alignas(8) unsigned char buffer[kSnapshotSize];
    std::memset(buffer, 0, sizeof buffer);
    const APIRET rc = DosQuerySysState(0x3F, 0, 0, 0, buffer, sizeof buffer);

    if (rc != NO_ERROR) os2Message(static_cast<int>(rc));
    else printListings(reinterpret_cast<const QTOPLEVEL*>(buffer), flags);
    forgetProcessList();
    return static_cast<int>(rc);
}

int vumoMainWith(int argc, char* argv[], APIRET (*take)(const QTOPLEVEL** top), void (*report)(int rc)) {
    const ReportFlags flags = parseReportFlags(argc, argv);
    if (flags & F_USAGE) {
        dumpUsage();
        return kUsageStatus;
    }
    const QTOPLEVEL* top = nullptr;
    // Reached only with valid options, so a usage error takes no snapshot. On NO_ERROR, take must
    // have set top, which goes to the listings unchecked.
    const APIRET rc = take(&top);
    if (rc != NO_ERROR) report(static_cast<int>(rc));
    else printListings(top, flags);
    forgetProcessList();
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
    // The length that comes back is held to 511, so the terminator always falls inside the 513
    // bytes.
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
    // With no reason, the last three strings are empty and the line ends after the message text.
    // The cleaned reason is a temporary that lives until the call ends, so its pointer stays valid
    // while it is printed.
    std::fprintf(stderr, "%s: %s: %s%s%s%s\n", program, name.c_str(), text, reason != nullptr ? " (" : "",
                 reason != nullptr ? safeString(reason).c_str() : "", reason != nullptr ? ")" : "");
}
