// libFuzzer target: an image (or, for an input without the magic, bare
// snapshot bytes behind a good header) through the loader and, when it is
// accepted, through every listing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/image.h"
#include "reports/reports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<unsigned char> buf(kSnapshotSize);
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;

    std::vector<unsigned char> image;
    if (size >= 8 && std::memcmp(data, "VUMOSNAP", 8) == 0) {
        image.assign(data, data + size);
    } else {
        const std::uint32_t length = static_cast<std::uint32_t>(size < kSnapshotSize ? size : kSnapshotSize);
        image = imageBytes(data, length);
    }
    std::fill(buf.begin(), buf.end(), 0);
    if (loadImage(image.data(), image.size(), buf.data(), kSnapshotSize) != NO_ERROR) return 0;

    const auto* top = reinterpret_cast<const QTOPLEVEL*>(buf.data());
    dumpSummary(top, 0);
    dumpProcess(top, 1, 0);
    dumpProcess(top, 0, 0x80);
    dumpShortProcess(top, 0);
    dumpSema16(top, 0);
    dumpShmem(top, 0);
    dumpModules(top, 0, 0x100);
    dumpFiles(top, 0);
    delete[] processList;
    processList = nullptr;
    processCount = 0;
    return 0;
}
