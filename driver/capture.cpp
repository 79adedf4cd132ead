// vumo-capture FILE: takes the machine's snapshot exactly as vumo does and
// keeps it in FILE, to be shown again with vumo-replay.
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "platform/image.h"
#include "snapshot/records.h"

int main(int argc, char* argv[]) {
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: vumo-capture FILE\n\tkeeps this machine's snapshot in FILE for vumo-replay\n");
        return kUsageStatus;
    }
    std::vector<unsigned char> buffer(kSnapshotSize);  // zero-filled
    const APIRET rc = DosQuerySysState(0x3F, 0, 0, 0, buffer.data(), kSnapshotSize);
    if (rc != NO_ERROR) {
        os2Message(static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    const int error = writeImage(argv[1], buffer.data(), snapshotLength(buffer.data(), kSnapshotSize));
    if (error != 0) {
        std::fprintf(stderr, "vumo-capture: cannot write %s: %s\n", argv[1], std::strerror(error));
        return static_cast<int>(ERROR_IMAGE_WRITE);
    }
    return 0;
}
