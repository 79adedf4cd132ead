// libFuzzer target: an image (or, for an input without the magic, bare
// snapshot bytes behind a header whose address base the input also draws)
// through the loader and, when it is accepted, through every listing and
// through vumo-diff against an empty snapshot both ways. What they print must
// hold no control byte and no broken UTF-8, and never more than the bound
// that the checks promise for the image's buffer (maxListingBytes,
// maxDiffBytes), whatever its length. The readings beside a version-4
// image's snapshot are checked by the same loader, and on their own must
// encode back to the bytes the check accepted.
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

void diffEverything(const QTOPLEVEL* image, const QTOPLEVEL* empty) {
    const DiffSections all{true, true, true, true, true, true, true, true, true, false};
    dumpDiff(empty, image, all);
    dumpDiff(image, empty, all);
}

// What `print` writes to stdout, as text.
template <class Print>
std::string printed(Print print) {
    char* out = nullptr;
    std::size_t outLen = 0;
    FILE* saved = stdout;
    stdout = open_memstream(&out, &outLen);
    if (stdout == nullptr) std::abort();
    print();
    std::fclose(stdout);
    stdout = saved;
    std::string text(out, outLen);
    std::free(out);
    return text;
}

void checkPrinted(const std::string& text, std::uint64_t bound, const char* what) {
    if (text.size() > bound) {
        std::fprintf(stderr, "%s printed %zu bytes, over the bound of %llu\n", what, text.size(),
                     static_cast<unsigned long long>(bound));
        std::abort();
    }
    // Line by line: the newlines are the listings' own.
    for (std::size_t line = 0; line < text.size();) {
        std::size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        if (!isSafeText(text.data() + line, end - line)) {
            std::fprintf(stderr, "%s printed a control byte or broken UTF-8: %.*s\n", what, static_cast<int>(end - line),
                         text.data() + line);
            std::abort();
        }
        line = end + 1;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<unsigned char> buf;

    std::vector<unsigned char> image;
    if (size == 0) return 0;
    if (size >= 8 && std::memcmp(data, "VUMOSNAP", 8) == 0) {
        image.assign(data, data + size);
    } else if ((data[0] & 0x40) != 0) {
        // Bit 6 of the first byte: the rest is the readings that a version-4
        // image keeps beside its snapshot. What the check accepts must be
        // exactly what a writer writes: it encodes back to the very same bytes.
        Readings r;
        if (decodeReadings(data + 1, size - 1, &r)) {
            const std::vector<unsigned char> again = encodeReadings(r);
            if (again.size() != size - 1 || std::memcmp(again.data(), data + 1, size - 1) != 0) {
                std::fprintf(stderr, "readings that the check accepted encode to other bytes\n");
                std::abort();
            }
        }
        return 0;
    } else if (size >= 5) {
        // Bit 0 of the first byte chooses our base or the next four bytes as
        // the image's base. Bit 1 makes it an image of a whole machine, up to
        // 1.5 MiB longer than vumo's buffer (bits 2 to 5 say how much): the
        // bytes stand at its start and again at its end, so that address
        // words can name places past vumo's buffer.
        std::uint32_t base = kAddressBase;
        if (data[0] & 1) std::memcpy(&base, data + 1, 4);
        const std::size_t rest = size - 5;
        if (data[0] & 2) {
            const std::size_t length = kSnapshotSize + ((data[0] >> 2 & 15u) + 1) * 98304;
            std::vector<unsigned char> whole(length, 0);
            const std::size_t n = rest < length / 2 ? rest : length / 2;
            std::memcpy(whole.data(), data + 5, n);
            std::memcpy(whole.data() + length - n, data + 5, n);
            image = imageBytes(whole.data(), static_cast<std::uint32_t>(length), base);
        } else {
            image = imageBytes(data + 5, static_cast<std::uint32_t>(rest < kSnapshotSize ? rest : kSnapshotSize), base);
        }
    } else {
        return 0;
    }
    if (loadImage(image.data(), image.size(), &buf) != NO_ERROR) return 0;
    const std::uint64_t bufferSize = buf.size();

    const auto* top = reinterpret_cast<const QTOPLEVEL*>(buf.data());
    checkPrinted(printed([&] { listEverything(top); }), maxListingBytes(bufferSize), "a listing");

    // An empty machine: the diff prints every row of the image, marked.
    static std::vector<unsigned char> empty;
    if (empty.empty()) {
        empty.assign(kSnapshotSize, 0);
        auto* e = reinterpret_cast<QTOPLEVEL*>(empty.data());
        e->globalRec = snapAddress(sizeof(QTOPLEVEL));
    }
    checkPrinted(printed([&] { diffEverything(top, reinterpret_cast<const QTOPLEVEL*>(empty.data())); }),
                 maxDiffBytes(bufferSize, kSnapshotSize), "vumo-diff");
    return 0;
}
