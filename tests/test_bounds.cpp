// What an image can cost: every reader holds memory in proportion to the
// bytes it has read (twice them and a constant, docs/image-format.md),
// never to what a header or count claims; and one image adds to a database
// at most one row and 40 bytes per byte of it (vumo-query(1)).
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "tests/sample_images.h"
#include "tests/support.h"

namespace {
const std::string kReplay = REPLAY_BINARY;
const std::string kDiff = DIFF_BINARY;
const std::string kQuery = QUERY_BINARY;

// What every reader holds beside twice the bytes it read: the program itself,
// and vumo-query's SQLite with its page cache (32 MiB).
constexpr long kReaderKiB = 8 * 1024;
constexpr long kQueryKiB = kReaderKiB + 40 * 1024;

void le32(std::vector<unsigned char>* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void write(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// A sound image of a machine of many SysV segments, each with its readings
// (key, id, owner, mode): the readings' share of it is large.
std::vector<unsigned char> manySegments(std::uint32_t segments) {
    TestSnapshot s;
    s.bytes.assign(kSnapshotSize + segments * 12 + 4096, 0);
    s.global(1, 1, 1);
    s.process(1, 0, 1, 4, 0x001, 1, {thread(1, 1, 0x114, 2, 0, 0, 0)});
    s.alloc(4);
    s.sem16({{0, 0, 0, 0, ""}});
    std::vector<TestSnapshot::ShmRow> rows(segments + 1, TestSnapshot::ShmRow{1, 1, 1, "s"});
    rows.back() = {0, 0, 0, ""};
    s.shmem(rows);
    s.module(1, 0x0203, 4, "/sbin/init", {});
    Readings r;
    r.users = {{0, "root"}};
    Readings::Process init;
    init.pid = 1;
    init.facts.known = true;
    init.facts.args = std::string("/sbin/init\0", 11);
    r.processes = {init};
    r.modules.resize(1);
    Readings::Ipc segment;
    segment.facts.known = segment.facts.sysv = true;
    segment.facts.key = 0xd3cd416f;
    segment.facts.mode = 0600;
    r.sharedMemory.assign(segments, segment);
    const std::vector<unsigned char> beside = encodeReadings(r);
    ImageFacts facts;
    facts.present = true;
    facts.host = "many";
    return imageBytes(s.bytes.data(), s.used, s.base, &facts, &beside);
}

// The dearest rows for their bytes, as many as the checks allow in about
// 3.6 MiB: imports (2 bytes each), mappings (2 bytes) and empty arguments (1
// byte, a NUL).
constexpr std::uint16_t kModules = 2000;
constexpr std::uint32_t kProcesses = 200;
std::vector<unsigned char> dearImage() {
    TestSnapshot s;
    s.bytes.assign(2u << 20, 0);
    s.global(kProcesses, kProcesses, kModules);
    for (std::uint32_t p = 0; p < kProcesses; ++p) s.process(100 + p, 1, 1, 4, 0x003, 1, {thread(100 + p, 1, 0, 0, 0, 0, 0)});
    s.alloc(4);
    s.sem16({{0, 0, 0, 0, ""}});
    s.shmem({{0, 0, 0, ""}});
    std::vector<std::uint16_t> imports(256);
    for (std::uint16_t i = 0; i < 256; ++i) imports[i] = static_cast<std::uint16_t>(1 + i);
    for (std::uint16_t m = 1; m <= kModules; ++m) s.module(m, 0x0203, 1, "m", imports);
    Readings r;
    r.users = {{0, "root"}};
    for (std::uint32_t p = 0; p < kProcesses; ++p) {
        Readings::Process& rp = r.processes.emplace_back();
        rp.pid = 100 + p;
        rp.facts.known = true;
        rp.facts.args.assign(kMaxArgs, '\0');  // 4,096 empty arguments
        for (std::uint16_t m = 1; m <= kModules; ++m) rp.maps.push_back(m);
    }
    r.modules.resize(kModules);
    const std::vector<unsigned char> beside = encodeReadings(r);
    ImageFacts facts;
    facts.present = true;
    facts.host = "dear";
    return imageBytes(s.bytes.data(), s.used, s.base, &facts, &beside);
}

// Every reader, over images whose headers claim far more than is there, and
// over a large sound image: each holds at most twice what it read and its
// constant. (Each reader was run with the image named twice for vumo-diff.)
TEST(Bounds, EveryReaderHoldsWhatItReadNotWhatAHeaderClaims) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are no measure of a program's own";
#endif
    TempDir dir;
    std::vector<unsigned char> claims512;  // a version-5 header stating 512 MiB of snapshot, and nothing more
    claims512.insert(claims512.end(), {'V', 'U', 'M', 'O', 'S', 'N', 'A', 'P'});
    le32(&claims512, kReadingsImageVersion);
    le32(&claims512, kAddressBase);
    le32(&claims512, kMaxSnapshotSize);
    le32(&claims512, 0);
    std::vector<unsigned char> claimsAll = claims512;  // a version-2 header stating 4 GiB, then zeros
    claimsAll[8] = 2;
    claimsAll[16] = claimsAll[17] = claimsAll[18] = claimsAll[19] = 0xFF;
    claimsAll.resize(claimsAll.size() + (8u << 20), 0);
    const std::vector<unsigned char> many = manySegments(600000);
    const struct {
        const char* what;
        std::vector<unsigned char> bytes;
        int status;
    } images[] = {
        {"a 24-byte file whose header states 512 MiB", claims512, 38},
        {"a version-2 header that states 4 GiB, and 8 MiB of zeros", claimsAll, 13},
        {"a sound image of 600,000 segments and their readings", many, 0},
        {"a sound image of the dearest rows for their bytes", dearImage(), 0},
    };
    for (const auto& image : images) {
        const std::string path = dir.path + "/image.img", db = dir.path + "/fleet.db";
        write(path, image.bytes);
        const long readKiB = static_cast<long>(image.bytes.size() / 1024);
        const struct {
            const char* reader;
            std::vector<std::string> args;
            std::string input;
            long boundKiB;
        } runs[] = {
            {"vumo-replay", {kReplay, path, "-h"}, "", 2 * readKiB + kReaderKiB},
            {"vumo-replay -", {kReplay, "-", "-h"}, path, 2 * readKiB + kReaderKiB},
            {"vumo-diff", {kDiff, path, path}, "", 2 * 2 * readKiB + kReaderKiB},
            {"vumo-query --db", {kQuery, "--db", db, "SELECT 1", path}, "", 2 * readKiB + kQueryKiB},
            // The script goes out as it is made, however many rows an image gives.
            {"vumo-query --postgresql", {kQuery, "--postgresql", path}, "", 2 * readKiB + kReaderKiB},
        };
        for (const auto& run : runs) {
            unlink(db.c_str());
            const Captured r = runMeasured(run.args, run.input);
            // A header that states more than is there is found wanting before
            // anything is read past what arrived.
            const int expected = std::string(run.reader) == "vumo-replay -" && image.status == 38 ? 38 : image.status;
            EXPECT_EQ(r.result, expected) << run.reader << ": " << image.what << "\n" << r.err;
            EXPECT_LE(r.peakKiB, run.boundKiB) << run.reader << ": " << image.what << " (" << readKiB << " KiB read)";
            if (std::getenv("VUMO_SHOW_PEAKS") != nullptr) std::printf("%s: %s: %ld KiB read, peak %ld KiB\n", run.reader, image.what, readKiB, r.peakKiB);
        }
    }
}

// What one image adds to a database: at most one row and 40 bytes of
// database per byte of image, whatever it holds. The dearest rows for their
// bytes: imports (2 bytes each), mappings (2 bytes) and empty arguments (1
// byte, a NUL); an image as full of them as the checks allow is loaded,
// and the rows and the file's size are held to the bound.
TEST(Bounds, OneImageAddsAtMostItsBoundToADatabase) {
    const std::vector<unsigned char> image = dearImage();
    TempDir dir;
    const std::string path = dir.path + "/dear.img", db = dir.path + "/fleet.db";
    write(path, image);
    const Captured load = runProgram({kQuery, "--db", db, "SELECT 1", path});
    ASSERT_EQ(load.result, 0) << load.err;
    const Captured counted = runProgram(
        {kQuery, "-o", "csv", "--db", db,
         "SELECT (SELECT count(*) FROM snapshots) + (SELECT count(*) FROM processes) + (SELECT count(*) FROM threads) + "
         "(SELECT count(*) FROM args) + (SELECT count(*) FROM users) + (SELECT count(*) FROM modules) + "
         "(SELECT count(*) FROM import_rows) + (SELECT count(*) FROM semaphores) + (SELECT count(*) FROM shared_memory) + "
         "(SELECT count(*) FROM files) + (SELECT count(*) FROM fd_rows) + (SELECT count(*) FROM map_rows) AS n"});
    ASSERT_EQ(counted.result, 0) << counted.err;
    const long long rows = std::stoll(counted.out.substr(counted.out.find("\r\n") + 2));
    EXPECT_GE(rows, static_cast<long long>(kProcesses) * (kMaxArgs + kModules));  // it is as dear as meant
    EXPECT_LE(rows, static_cast<long long>(image.size())) << image.size() << " bytes";
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 40ll * static_cast<long long>(image.size())) << rows << " rows";
}
}  // namespace

namespace {
// A sound image of a small machine whose snapshot is `size` bytes long, the
// rest free space: a few rows, many bytes to read, check and hash.
std::vector<unsigned char> roomyImage(std::uint32_t size, const std::string& host) {
    TestSnapshot s;
    s.bytes.assign(size, 0);
    s.global(1, 1, 1);
    s.process(1, 0, 1, 4, 0x001, 1, {thread(1, 1, 0x114, 2, 0, 0, 0)});
    s.alloc(4);
    s.sem16({{0, 0, 0, 0, ""}});
    s.shmem({{0, 0, 0, ""}});
    s.module(1, 0x0203, 4, "/sbin/init", {});
    s.used = size;
    ImageFacts facts;
    facts.present = true;
    facts.host = host;
    return imageBytes(s.bytes.data(), s.used, s.base, &facts, nullptr);
}
}  // namespace

// A load holds a few images at a time however many it adds (vumo-query(1),
// "Memory"): 200 images of 2.5 MiB, 500 MiB in all, are loaded within the
// stated bound, less than half of them; and so are 1,500 images of 4 KiB,
// each of which holds vumo's whole buffer (512 KiB) while it is in memory,
// so that what is kept is counted by what it holds, not by its file.
TEST(Bounds, ALoadHoldsAFewImagesHoweverManyItAdds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are no measure of a program's own";
#endif
    const struct {
        std::uint32_t imageBytes;
        int images;
    } cases[] = {{5u << 19, 200}, {4096, 1500}};
    for (const auto& c : cases) {
        // Checked at once (64 MiB, each twice its size or vumo's buffer while
        // checked), kept (32 MiB), the image being added (twice), and
        // SQLite's cache with the rest.
        const long heldKiB = std::max<long>(c.imageBytes, kSnapshotSize) / 1024;
        const long kBoundKiB = 2 * 64 * 1024 + 32 * 1024 + 2 * heldKiB + kQueryKiB;
        TempDir dir;
        std::vector<std::string> args = {kQuery, "--db", dir.path + "/fleet.db", "SELECT count(*) FROM snapshots"};
        for (int i = 0; i < c.images; ++i) {
            args.push_back(dir.path + "/" + std::to_string(i) + ".img");
            write(args.back(), roomyImage(c.imageBytes, "host" + std::to_string(i)));
        }
        const long allKiB = static_cast<long>(c.images) * heldKiB;
        ASSERT_GT(allKiB, 2 * kBoundKiB) << "what the images hold must be well past the bound, or the test shows nothing";
        const Captured r = runMeasured(args);
        ASSERT_EQ(r.result, 0) << r.err;
        EXPECT_NE(r.out.find(std::to_string(c.images)), std::string::npos) << r.out;
        EXPECT_LE(r.peakKiB, kBoundKiB) << c.images << " images of " << c.imageBytes << " bytes";
        if (std::getenv("VUMO_SHOW_PEAKS") != nullptr)
            std::printf("a load of %d images of %u bytes: peak %ld KiB\n", c.images, c.imageBytes, r.peakKiB);
    }
}
