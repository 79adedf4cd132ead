// Large images for bench/bounds.sh: big_images KIND BYTES FILE writes an
// image of about BYTES bytes to FILE:
//   segments  a sound image of SysV segments, each with its readings
//   threads   a sound image of processes of 60,000 threads each
//   claims    a 24-byte file whose header states a 512 MiB snapshot
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "tests/sample_images.h"

namespace {
std::vector<unsigned char> segments(std::uint64_t bytes) {
    // For example, 3,000,000 bytes give 100,000 segments.
    const auto count = static_cast<std::uint32_t>(bytes / 30);  // 12 bytes of record, 18 of readings
    TestSnapshot s;
    // The count is widened before the multiplication so that a large one cannot wrap in 32 bits.
    s.bytes.assign(kSnapshotSize + std::uint64_t{count} * 12 + 4096, 0);
    s.global(1, 1, 1);
    s.process(1, 0, 1, 4, 0x001, 1, {thread(1, 1, 0x114, 2, 0, 0, 0)});
    s.alloc(4);
    s.sem16({{0, 0, 0, 0, ""}});
    // One row more than count: the last is all zeros and gets no reading, as sharedMemory below
    // holds exactly count entries.
    std::vector<TestSnapshot::ShmRow> rows(count + 1, TestSnapshot::ShmRow{1, 1, 1, "s"});
    rows.back() = {0, 0, 0, ""};
    s.shmem(rows);
    s.module(1, 0x0203, 4, "/sbin/init", {});
    Readings r;
    r.users = {{0, "root"}};
    Readings::Process init;
    init.pid = 1;
    init.facts.known = true;
    r.processes = {init};
    r.modules.resize(1);
    Readings::Ipc segment;
    segment.facts.known = segment.facts.sysv = true;
    segment.facts.key = 0xd3cd416f;
    segment.facts.mode = 0600;
    r.sharedMemory.assign(count, segment);
    const std::vector<unsigned char> beside = encodeReadings(r);
    ImageFacts facts;
    facts.present = true;
    facts.host = "segments";
    // Only the s.used bytes go into the image, so the slack allowed for above costs no file space.
    return imageBytes(s.bytes.data(), s.used, s.base, &facts, &beside);
}

std::vector<unsigned char> threads(std::uint64_t bytes) {
    constexpr std::uint32_t kThreads = 60000;
    // The added 1 gives at least one process and rounds up otherwise: a process's threads take
    // 1,680,000 bytes, so 10,000,000 gives 5 + 1 = 6 processes.
    const auto processes = static_cast<std::uint32_t>(bytes / (kThreads * 28ull) + 1);
    TestSnapshot s;
    // Room for every thread at 28 bytes, 64 more bytes for each process, and 4096 for what the
    // snapshot holds besides.
    s.bytes.assign(std::uint64_t{processes} * (kThreads * 28ull + 64) + 4096, 0);
    s.wideIds = true;
    // The address is kept because the totals are written through it at the end, once all records
    // are in place.
    const Addr global = s.global(0, 0, 1);
    std::vector<ThreadRecord> list;
    for (std::uint32_t t = 0; t < kThreads; ++t) list.push_back(thread(100000 + t, 1, 0, 0, 0, 0, t));
    // Process numbers step by kThreads, 100000, 160000 and so on, so no two are equal; all the
    // processes are given the same thread list.
    for (std::uint32_t p = 0; p < processes; ++p) s.process(100000 + p * kThreads, 1, 1, 0, 0, 1, list);
    s.alloc(4);
    s.module(1, 1, 0, "/usr/bin/many", {});
    s.at<GlobalRecord>(global)->threads = processes * kThreads;
    s.at<GlobalRecord>(global)->processes = processes;
    ImageFacts facts;
    facts.present = true;
    facts.host = "threads";
    return imageBytes(s.bytes.data(), s.used, s.base, &facts);
}

// The magic's 8 bytes and four 32-bit words, written low byte first, make the 24 bytes. No
// snapshot byte follows, so the stated length is far beyond what the file holds.
std::vector<unsigned char> claims() {
    std::vector<unsigned char> image = {'V', 'U', 'M', 'O', 'S', 'N', 'A', 'P'};
    for (const std::uint32_t v : {kReadingsImageVersion, kAddressBase, static_cast<std::uint32_t>(kMaxSnapshotSize), 0u})
        for (int i = 0; i < 4; ++i) image.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return image;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: big_images segments|threads|claims BYTES FILE\n");
        return 2;
    }
    const std::uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
    // Any KIND but the first two yields the claims image, for which BYTES has no effect.
    const std::vector<unsigned char> image = std::strcmp(argv[1], "segments") == 0  ? segments(bytes)
                                             : std::strcmp(argv[1], "threads") == 0 ? threads(bytes)
                                                                                     : claims();
    std::FILE* f = std::fopen(argv[3], "wb");
    const bool ok = f != nullptr && std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // The file is closed even after a short write, and the close must succeed too, since buffered
    // bytes may fail to reach the disk only then.
    return f != nullptr && std::fclose(f) == 0 && ok ? 0 : 1;
}
