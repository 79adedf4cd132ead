// Prints how much of the snapshot buffer one snapshot of this machine takes,
// and the counts behind it, so that the room left can be watched under load.
#include <cstdio>
#include <vector>

#include "snapshot/records.h"
#include "snapshot/sysstate.h"

int main() {
    std::vector<unsigned char> buf(kSnapshotSize);
    const APIRET rc = DosQuerySysState(0x3F, 0, 0, 0, buf.data(), kSnapshotSize);
    if (rc != NO_ERROR) {
        std::printf("snapshot failed: %u\n", rc);
        return 1;
    }
    std::size_t used = kSnapshotSize;
    while (used > 0 && buf[used - 1] == 0) --used;
    const auto* top = reinterpret_cast<const QTOPLEVEL*>(buf.data());
    const GlobalRecord* g = snapAt<GlobalRecord>(top, top->globalRec);
    std::printf("buffer used: %zu of %u bytes (%.1f%%); processes %u, threads %u, modules %u\n", used, kSnapshotSize,
                100.0 * static_cast<double>(used) / kSnapshotSize, g->processes, g->threads, g->modules);
    return 0;
}
