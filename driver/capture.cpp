// vumo-capture FILE: takes the machine's snapshot as vumo does, but whole
// (in a buffer as large as the machine needs), and keeps it in FILE (or, for "-", writes it to standard output), to be shown
// again with vumo-replay.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/host/whole.h"
#include "platform/image/image.h"
#include "platform/safetext.h"
#include "snapshot/records.h"

namespace {
const char* const kUsage = "usage: vumo-capture FILE\n\tkeeps this machine's snapshot in FILE for vumo-replay\n";

int captureMain(int argc, char* argv[]) {
    // Where FILE belongs, anything that begins with '-' but '-' itself is an
    // option, and none but --version and --help is known: a file named so is ./-x.
    if (argc != 2 || argv[1][0] == '\0' || (argv[1][0] == '-' && argv[1][1] != '\0')) {
        const std::string why = argc < 2 ? "no FILE"
                                : argc > 2 ? safeString(argv[2]) + ": one FILE only"
                                : argv[1][0] == '\0'
                                    ? "an empty FILE"
                                    : safeString(argv[1]) + ": no such option (a file of that name is ./" + safeString(argv[1]) + ")";
        std::fprintf(stderr, "vumo-capture: %s\n%s", why.c_str(), kUsage);
        return kUsageStatus;
    }
    const bool toStdout = std::strcmp(argv[1], "-") == 0;
    // An image is binary: on a terminal it would only scramble the screen.
    if (toStdout && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "vumo-capture: will not write an image to a terminal; redirect standard output\n");
        return static_cast<int>(ERROR_IMAGE_WRITE);
    }
    // The whole machine, however large: an image is worth only as much as it is whole.
    // With what the snapshot has no room for beside it: owners, starts,
    // command lines, memory, and who holds and maps what.
    std::vector<unsigned char> buffer;
    Readings readings;
    const APIRET rc = wholeSysState(&buffer, &readings);
    if (rc != NO_ERROR) {
        os2Message(static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    // Where and when, for whoever reads the image later (vumo-query).
    const ImageFacts facts = machineFacts();
    const std::vector<unsigned char> beside = encodeReadings(readings);
    if (beside.size() > kMaxImageReadings) {
        std::fprintf(stderr, "vumo-capture: the readings beside the snapshot pass %zu bytes\n", kMaxImageReadings);
        return static_cast<int>(ERROR_SNAPSHOT_OVERFLOW);
    }
    const auto size = static_cast<std::uint32_t>(buffer.size());
    std::string why;
    const int error =
        writeImage(argv[1], buffer.data(), snapshotLength(buffer.data(), size), kAddressBase, &facts, &beside, &why);
    if (error != 0) {
        std::fprintf(stderr, "vumo-capture: cannot write %s: %s\n",
                     toStdout ? "standard output" : safeString(argv[1]).c_str(),
                     safeString(why.empty() ? imageWriteErrorText(error) : why).c_str());
        return static_cast<int>(ERROR_IMAGE_WRITE);
    }
    return 0;
}
}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion("vumo-capture");
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
    // The snapshot is taken on a thread with a stack of its own size: no run
    // depends on the shell's stack limit.
    return programEntry("vumo-capture", captureMain, argc, argv);
}
