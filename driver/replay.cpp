// vumo-replay [options] FILE [options]: vumo, with the snapshot read from an
// image that vumo-capture wrote instead of from the machine. Same driver,
// same listings.
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "platform/image/image.h"
#include "platform/image/replay.h"

namespace {
int usage() {
    std::fprintf(stderr, "usage: vumo-replay FILE [-?adfghlmnpst]\n\tshows the snapshot kept in FILE (- for standard input) as vumo would\n");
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
            if (at + 1 >= argc) return usage();
            file = argv[++at];
        } else if (arg[0] == '-' && arg[1] != '\0') {
            if (arg[1] == '-') return usage();
            args.push_back(arg);
        } else {
            file = arg;
        }
    }
    if (file == nullptr || file[0] == '\0') return usage();
    replaySetImage(file);
    args[0] = const_cast<char*>(file);
    const int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    return programEntry("vumo-replay", replayMain, count, args.data());
}
