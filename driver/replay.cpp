// vumo-replay [options] FILE [options]: vumo, with the snapshot read from an
// image that vumo-capture wrote instead of from the machine. Same driver,
// same listings.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/image/image.h"
#include "platform/image/replay.h"
#include "platform/safetext.h"

namespace {
const char* const kUsage =
    "usage: vumo-replay FILE [-?adfghlmnpst]\n\tshows the snapshot kept in FILE (- for standard input) as vumo would\n";

// What was wrong, then the usage line.
int usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "vumo-replay: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return kUsageStatus;
}

// An image that cannot be used, named, with why it could not be read.
void reportImage(int rc) {
    imageMessage("vumo-replay", replayImage(), rc, imageReadErrorText(replayReadError()));
}

int replayMain(int argc, char* argv[]) { return vumoMainWith(argc, argv, replaySnapshot, reportImage); }
}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion("vumo-replay");
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
    // FILE (- for standard input) is the first argument that is no option;
    // vumo's options may stand before it and after it. Before FILE, "--"
    // says that FILE follows, and any other word that begins with "--" is
    // no option of ours: a file named so is ./--x.
    const char* file = nullptr;
    std::vector<char*> args{nullptr};  // FILE takes the place of the program name
    for (int at = 1; at < argc; ++at) {
        char* arg = argv[at];
        if (file != nullptr) {
            args.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            if (at + 1 >= argc) return usage("-- and no FILE after it");
            file = argv[++at];
        } else if (arg[0] == '-' && arg[1] != '\0') {
            if (arg[1] == '-') return usage(safeString(arg) + ": no such option (a file of that name is ./" + safeString(arg) + ")");
            args.push_back(arg);
        } else {
            file = arg;
        }
    }
    if (file == nullptr || file[0] == '\0') return usage(file == nullptr ? "no FILE" : "an empty FILE");
    replaySetImage(file);
    args[0] = const_cast<char*>(file);
    const int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    // vumo's options are vumo's (-? prints its usage text, as vumo does);
    // a wrong one is said here, with this program's usage.
    std::vector<char*> scanned(args);  // (the scan leaves argv as it is; this is its own copy all the same)
    if (parseReportFlags(count, scanned.data()) & F_USAGE)
        if (const std::string why = vumoOptionError(count, scanned.data()); !why.empty()) return usage(why);
    return programEntry("vumo-replay", replayMain, count, args.data());
}
