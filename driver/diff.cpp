// vumo-diff OLD NEW [options]: what changed on a machine between two
// snapshot images. Exit status as diff's: 0 when nothing differs, 1 when
// something does; an image that cannot be used gives vumo-replay's codes.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "platform/image/image.h"
#include "reports/reports.h"

namespace {
int usage() {
    std::fprintf(stderr, "usage: vumo-diff OLD NEW [-?adfghlmnpst]\n"
                         "\tshows what changed between the snapshots kept in OLD and NEW (- for standard input)\n");
    return kUsageStatus;
}

// Who each process of both images is. Taken in two boots (both images name
// their boot, and the boots differ), no process of one is a process of the
// other, read or not. Within one boot, where both images keep their
// processes' starts (version 4), a process is its PID and its start in clock
// ticks after boot. Where an image does not name its boot, PID and program
// are all there is.
ProcessIdentities identities(const ImageFacts (&facts)[2], const ImageReadings (&readings)[2],
                             ProcessStarts (&marks)[2]) {
    ProcessIdentities who;
    if (facts[0].bootId.empty() || facts[1].bootId.empty()) return who;
    if (facts[0].bootId != facts[1].bootId) {
        who.otherBoots = true;
        return who;
    }
    if (!readings[0].present || !readings[1].present) return who;
    for (int i = 0; i < 2; ++i) {
        for (const Readings::Process& p : readings[i].readings.processes)
            if (p.facts.known) marks[i].emplace_back(p.pid, p.facts.startTicks + 1);
        std::sort(marks[i].begin(), marks[i].end());
        who.marks[i] = &marks[i];
    }
    return who;
}

int diffMain(int argc, char* argv[]) {
    // OLD and NEW are the first two arguments that are no options; vumo's
    // options may stand anywhere among them. After "--" only images follow;
    // before it, any other word that begins with "--" is no option of ours.
    const char* files[2] = {nullptr, nullptr};
    int found = 0;
    std::vector<char*> options{argv[0]};
    bool onlyImages = false;
    for (int at = 1; at < argc; ++at) {
        char* arg = argv[at];
        const bool option = !onlyImages && arg[0] == '-' && arg[1] != '\0';
        if (!onlyImages && std::strcmp(arg, "--") == 0) {
            onlyImages = true;
        } else if (option) {
            if (arg[1] == '-') return usage();
            options.push_back(arg);
        } else {
            if (found == 2 || arg[0] == '\0') return usage();
            files[found++] = arg;
        }
    }
    if (found != 2 || (std::strcmp(files[0], "-") == 0 && std::strcmp(files[1], "-") == 0)) return usage();
    // With no option every section, as -a, without thread rows unless -t.
    const int count = static_cast<int>(options.size());
    options.push_back(nullptr);
    const ReportFlags flags = count == 1 ? (F_ALL & ~F_THREADS & ~F_SHORT_PROCESS) : parseReportFlags(count, options.data());
    if (flags & F_USAGE) return usage();

    std::vector<unsigned char> images[2];
    ImageFacts facts[2];
    ImageReadings readings[2];
    for (int i = 0; i < 2; ++i) {
        int error = 0;
        const APIRET rc = readImage(files[i], &images[i], &error, &facts[i], &readings[i]);
        if (rc != NO_ERROR) {
            imageMessage("vumo-diff", files[i], static_cast<int>(rc), imageReadErrorText(error));
            return static_cast<int>(rc);
        }
    }
    const DiffSections show{(flags & F_SUMMARY) != 0, (flags & F_PROCESS) != 0,      (flags & F_THREADS) != 0,
                            (flags & F_SHORT_PROCESS) != 0, (flags & F_SEMA16) != 0, (flags & F_SHMEM) != 0,
                            (flags & F_MODULES) != 0,  (flags & F_DEPENDENCIES) != 0, (flags & F_FILES) != 0,
                            (flags & F_NO_TITLES) != 0};
    ProcessStarts marks[2];
    const ProcessIdentities who = identities(facts, readings, marks);
    return dumpDiff(reinterpret_cast<const QTOPLEVEL*>(images[0].data()),
                    reinterpret_cast<const QTOPLEVEL*>(images[1].data()), show, &who);
}
}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion("vumo-diff");
    // A lost listing must not read as "nothing differs" or "something does".
    return programEntry("vumo-diff", diffMain, argc, argv, kDiffWriteErrorStatus);
}
