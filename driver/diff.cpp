// vumo-diff OLD NEW [options]: what changed on a machine between two
// snapshot images. Exit status as diff's: 0 when nothing differs, 1 when
// something does; an image that cannot be used gives vumo-replay's codes.
#include <cstdio>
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

// Where an image belongs, anything that begins with '-' but '-' itself is an option.
bool imageArgument(const char* arg) { return arg[0] != '\0' && (arg[0] != '-' || arg[1] == '\0'); }

int diffMain(int argc, char* argv[]) {
    if (argc < 3 || !imageArgument(argv[1]) || !imageArgument(argv[2]) ||
        (std::strcmp(argv[1], "-") == 0 && std::strcmp(argv[2], "-") == 0))
        return usage();
    // With no option every section, as -a, without thread rows unless -t;
    // the options (after the two images) are vumo's.
    const ReportFlags flags = argc == 3 ? (F_ALL & ~F_THREADS & ~F_SHORT_PROCESS) : parseReportFlags(argc - 2, argv + 2);
    if (flags & F_USAGE) return usage();

    std::vector<unsigned char> images[2] = {std::vector<unsigned char>(kSnapshotSize),
                                            std::vector<unsigned char>(kSnapshotSize)};
    for (int i = 0; i < 2; ++i) {
        const APIRET rc = readImage(argv[1 + i], images[i].data(), kSnapshotSize);
        if (rc != NO_ERROR) {
            os2Message(static_cast<int>(rc));
            return static_cast<int>(rc);
        }
    }
    const DiffSections show{(flags & F_SUMMARY) != 0, (flags & F_PROCESS) != 0,      (flags & F_THREADS) != 0,
                            (flags & F_SHORT_PROCESS) != 0, (flags & F_SEMA16) != 0, (flags & F_SHMEM) != 0,
                            (flags & F_MODULES) != 0,  (flags & F_DEPENDENCIES) != 0, (flags & F_FILES) != 0,
                            (flags & F_NO_TITLES) != 0};
    return dumpDiff(reinterpret_cast<const QTOPLEVEL*>(images[0].data()),
                    reinterpret_cast<const QTOPLEVEL*>(images[1].data()), show);
}
}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion("vumo-diff");
    // A lost listing must not read as "nothing differs" or "something does".
    return programEntry("vumo-diff", diffMain, argc, argv, kDiffWriteErrorStatus);
}
