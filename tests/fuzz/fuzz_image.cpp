// libFuzzer target: an image (or, for an input without the magic, bare
// snapshot bytes behind a header whose address base the input also draws)
// through the loader and, when it is accepted, through every listing. What the
// listings print must hold no control byte and no broken UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/image/image.h"
#include "platform/safetext.h"
#include "reports/reports.h"

namespace {
void listEverything(const QTOPLEVEL* top) {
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
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<unsigned char> buf(kSnapshotSize);

    std::vector<unsigned char> image;
    if (size >= 8 && std::memcmp(data, "VUMOSNAP", 8) == 0) {
        image.assign(data, data + size);
    } else if (size >= 5) {
        // One byte chooses our base or the next four bytes as the image's base.
        std::uint32_t base = kAddressBase;
        if (data[0] & 1) std::memcpy(&base, data + 1, 4);
        const std::size_t rest = size - 5;
        image = imageBytes(data + 5, static_cast<std::uint32_t>(rest < kSnapshotSize ? rest : kSnapshotSize), base);
    } else {
        return 0;
    }
    std::fill(buf.begin(), buf.end(), 0);
    if (loadImage(image.data(), image.size(), buf.data(), kSnapshotSize) != NO_ERROR) return 0;

    char* out = nullptr;
    std::size_t outLen = 0;
    FILE* saved = stdout;
    stdout = open_memstream(&out, &outLen);
    if (stdout == nullptr) std::abort();
    listEverything(reinterpret_cast<const QTOPLEVEL*>(buf.data()));
    std::fclose(stdout);
    stdout = saved;
    // Line by line: the newlines are the listings' own.
    for (const char* line = out; line < out + outLen;) {
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(out + outLen - line)));
        const char* end = nl != nullptr ? nl : out + outLen;
        if (!isSafeText(line, static_cast<std::size_t>(end - line))) {
            std::fprintf(stderr, "a listing printed a control byte or broken UTF-8: %.*s\n", static_cast<int>(end - line), line);
            std::abort();
        }
        line = end + 1;
    }
    std::free(out);
    return 0;
}
