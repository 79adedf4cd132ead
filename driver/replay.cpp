// vumo-replay FILE [options]: vumo, with the snapshot read from an image that
// vumo-capture wrote instead of from the machine. Same driver, same listings.
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "platform/image/replay.h"

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion("vumo-replay");
    // FILE, or - for standard input; anything else that begins with '-' is an
    // option where FILE belongs, and none but --version is known.
    if (argc < 2 || argv[1][0] == '\0' || (argv[1][0] == '-' && argv[1][1] != '\0')) {
        std::fprintf(stderr, "usage: vumo-replay FILE [-?adfghlmnpst]\n\tshows the snapshot kept in FILE (- for standard input) as vumo would\n");
        return kUsageStatus;
    }
    replaySetImage(argv[1]);
    // FILE takes the place of the program name: the options follow it.
    return programEntry("vumo-replay", vumoMain, argc - 1, argv + 1);
}
