// Loading an image is reading untrusted input: every way in which one can be
// broken is refused with its code before any listing sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/image/image.h"
#include "reports/reports.h"
#include "tests/sample_images.h"

namespace {
std::vector<unsigned char> imageOf(TestSnapshot& s) {
    return imageBytes(s.bytes.data(), snapshotLength(s.bytes.data(), kSnapshotSize), s.base);
}

APIRET load(const std::vector<unsigned char>& image, LoadedImage* out = nullptr) {
    LoadedImage loaded;
    return loadImage(image.data(), image.size(), out != nullptr ? out : &loaded, true);
}

// Every listing, each once (the long list with and without threads).
void printEverything(const QTOPLEVEL* top, int withDependencies) {
    dumpSummary(top, 0);
    dumpProcess(top, 1, 0);
    dumpProcess(top, 0, 0);
    dumpShortProcess(top, 0);
    dumpSema16(top, 0);
    dumpShmem(top, 0);
    dumpModules(top, 0, withDependencies);
    dumpFiles(top, 0);
    delete[] processList;
    processList = nullptr;
    processCount = 0;
}

// Every listing over a snapshot, as text.
std::string listingsOf(const QTOPLEVEL* top) {
    return capture([&] {
               printEverything(top, 1);
               return 0;
           })
        .out;
}

std::string listingsOf(const LoadedImage& image) { return listingsOf(useImage(image)); }

// Every listing over a loaded snapshot, output thrown away: under the
// sanitizers this is where a read out of bounds would show.
void listEverything(const LoadedImage& image) { listingsOf(image); }

TEST(ImageCheck, HeaderProblemsHaveTheirOwnCodes) {
    TestSnapshot s = sampleSnapshot();
    const std::vector<unsigned char> good = imageOf(s);
    EXPECT_EQ(load(good), NO_ERROR);

    const std::pair<const char*, std::function<void(std::vector<unsigned char>&)>> cases[] = {
        {"magic", [](auto& i) { i[0] = 'X'; }},
        {"version", [](auto& i) { i[8] = kReadingsImageVersion + 1; }},
        {"too short for a header", [](auto& i) { i.resize(12); }},
        {"not even a magic", [](auto& i) { i.resize(3); }},
        {"cut short", [](auto& i) { i.pop_back(); }},
        {"longer than stated", [](auto& i) { i.push_back(0); }},
        {"length beyond the buffer", [](auto& i) { i[18] = 0x10; }},
    };
    const APIRET expected[] = {ERROR_IMAGE_FORMAT,    ERROR_IMAGE_FORMAT,  ERROR_IMAGE_TRUNCATED, ERROR_IMAGE_FORMAT,
                               ERROR_IMAGE_TRUNCATED, ERROR_IMAGE_CORRUPT, ERROR_IMAGE_CORRUPT};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<unsigned char> image = good;
        cases[i].second(image);
        EXPECT_EQ(load(image), expected[i]) << cases[i].first;
    }
}

// Version 2 keeps where and when the snapshot was taken ahead of it; the
// snapshot and what the listings print are version 1's. Facts are held to
// their form, and what is read is what was checked.
TEST(ImageCheck, AVersion2ImageKeepsItsFactsAndListsAsVersion1Does) {
    TestSnapshot s = sampleSnapshot();
    ImageFacts facts;
    facts.taken = "2026-12-17T03:00:00Z";
    facts.host = "web1";
    facts.bootId = "a646dda6-2b8a-4634-a357-9e620e79f147";
    facts.kernel = "6.1.0-28-amd64";
    facts.version = "1.1.0";
    const std::uint32_t length = snapshotLength(s.bytes.data(), kSnapshotSize);
    const std::vector<unsigned char> v1 = imageBytes(s.bytes.data(), length, s.base);
    const std::vector<unsigned char> v2 = imageBytes(s.bytes.data(), length, s.base, &facts);
    LoadedImage image1, image2;
    ASSERT_EQ(load(v1, &image1), NO_ERROR);
    ASSERT_EQ(load(v2, &image2), NO_ERROR);
    EXPECT_EQ(listingsOf(image2), listingsOf(image1));
    const ImageFacts& read = image2.facts;
    EXPECT_TRUE(read.present);
    EXPECT_EQ(read.taken + " " + read.host + " " + read.bootId + " " + read.kernel + " " + read.version,
              "2026-12-17T03:00:00Z web1 a646dda6-2b8a-4634-a357-9e620e79f147 6.1.0-28-amd64 1.1.0");
    EXPECT_FALSE(image1.facts.present);
    LoadedImage loaded;

    // Facts as a writer might set them down, right or wrong.
    auto withFacts = [&](const std::string& text) {
        std::vector<unsigned char> image(v1.begin(), v1.begin() + kImageHeaderSize);
        image[8] = 2;
        const std::uint32_t n = static_cast<std::uint32_t>(text.size());
        for (int i = 0; i < 4; ++i) image.push_back(static_cast<unsigned char>(n >> (8 * i)));
        image.insert(image.end(), text.begin(), text.end());
        image.insert(image.end(), v1.begin() + kImageHeaderSize, v1.end());
        return image;
    };
    const struct {
        const char* what;
        std::string text;
        APIRET expected;
    } cases[] = {
        {"none at all", "", NO_ERROR},
        {"a key of a later writer", "taken=2026-12-17T03:00:00Z\nrack=b7\n", NO_ERROR},
        {"a line without its end", "host=web1", ERROR_IMAGE_CORRUPT},
        {"a control byte", "host=web\x1b[2J\n", ERROR_IMAGE_CORRUPT},
        {"a byte above ASCII", "host=w\xc3\xa9" "b\n", ERROR_IMAGE_CORRUPT},
        {"a key twice", "host=web1\nhost=web2\n", ERROR_IMAGE_CORRUPT},
        {"an empty value", "host=\n", ERROR_IMAGE_CORRUPT},
        {"no key", "=web1\n", ERROR_IMAGE_CORRUPT},
        {"a value of 256 bytes", "host=" + std::string(256, 'w') + "\n", ERROR_IMAGE_CORRUPT},
        {"a time of another form", "taken=2026-12-17 03:00:00\n", ERROR_IMAGE_CORRUPT},
        {"an impossible date", "taken=2026-13-45T25:61:61Z\n", ERROR_IMAGE_CORRUPT},
        {"a day the month lacks", "taken=2026-02-29T00:00:00Z\n", ERROR_IMAGE_CORRUPT},
        {"a leap day", "taken=2024-02-29T23:59:59Z\n", NO_ERROR},
        {"an unknown key twice", "rack=b7\nrack=b8\n", ERROR_IMAGE_CORRUPT},
        {"facts longer than any", "rack=" + std::string(kMaxImageFacts, 'x') + "\n", ERROR_IMAGE_CORRUPT},
    };
    for (const auto& c : cases) {
        const std::vector<unsigned char> image = withFacts(c.text);
        EXPECT_EQ(load(image, &loaded), c.expected) << c.what;
    }
    // The writer sets down only what a reader accepts: a clock past the year
    // 9999, or before 0, leaves the time out.
    for (const char* clock : {"10000-01-01T00:00:00Z", "999-01-01T00:00:00Z", "2026-13-45T25:61:61Z"}) {
        ImageFacts odd = facts;
        odd.taken = clock;
        const std::vector<unsigned char> image = imageBytes(s.bytes.data(), length, s.base, &odd);
        ASSERT_EQ(load(image, &loaded), NO_ERROR) << clock;
        EXPECT_EQ(loaded.facts.taken, "") << clock;
        EXPECT_EQ(loaded.facts.host, "web1");
    }
    std::vector<unsigned char> cut = withFacts("host=web1\n");
    cut.resize(kImageHeaderSize + 4 + 3);
    EXPECT_EQ(load(cut, &loaded), ERROR_IMAGE_TRUNCATED);
}

// An image of a machine larger than vumo's buffer (version 3) is read in a
// buffer of exactly its length: all of it is shown, and its records are held
// to that length as an older image's are to vumo's buffer.
TEST(ImageCheck, AWholeMachinesImageIsReadAtItsOwnLength) {
    TestSnapshot s;
    s.bytes.assign(4 * kSnapshotSize, 0);
    s.wideIds = true;
    const Addr global = s.global(0, 0, 1);
    std::vector<ThreadRecord> threads;
    for (std::uint32_t t = 0; t < 1000; ++t) threads.push_back(thread(70000 + t, 1, 0, 0, 0, 0, t));
    Addr last = 0;
    constexpr std::uint32_t kProcesses = 60;  // 60 x 1,000 threads x 28 bytes: 1.6 MiB
    for (std::uint32_t p = 0; p < kProcesses; ++p) last = s.process(70000 + p * 1000, 1, 1, 0, 0, 1, threads);
    s.alloc(4);
    s.module(1, 1, 0, "/usr/bin/many", {});
    s.at<GlobalRecord>(global)->threads = kProcesses * 1000;
    s.at<GlobalRecord>(global)->processes = kProcesses;
    ASSERT_GT(s.used, kSnapshotSize);
    const std::string expected = listingsOf(s.top());

    ImageFacts facts;
    facts.host = "big";
    const std::vector<unsigned char> image = imageBytes(s.bytes.data(), s.used, s.base, &facts);
    std::uint32_t version = 0;
    std::memcpy(&version, image.data() + 8, 4);
    EXPECT_EQ(version, kWholeImageVersion);
    LoadedImage buf;
    ASSERT_EQ(load(image, &buf), NO_ERROR);
    EXPECT_EQ(buf.view.size, s.used);
    // Read where it lies: the image's own bytes are the buffer.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(buf.top), buf.bytes.data() + (image.size() - s.used));
    const std::string shown = listingsOf(buf);
    EXPECT_EQ(shown, expected);
    EXPECT_NE(shown.find("Processes: 60, threads: 60000"), std::string::npos);

    // What the length does not hold is outside, however far the ceiling is.
    std::vector<unsigned char> cut = imageBytes(s.bytes.data(), s.used - 4, s.base, &facts);
    EXPECT_EQ(load(cut, &buf), ERROR_IMAGE_CORRUPT);
    const auto header = image.size() - s.used;
    const std::pair<const char*, std::function<void(std::vector<unsigned char>&)>> broken[] = {
        {"threads past the length", [&](auto& i) { std::memcpy(i.data() + header + (last - s.base) + 4, "\xff\xff\xff\x00", 4); }},
        {"an older version's length", [](auto& i) { i[8] = 2; }},
        {"past the ceiling", [](auto& i) { i[19] = 0x20; }},
    };
    for (const auto& b : broken) {
        std::vector<unsigned char> bad = image;
        b.second(bad);
        EXPECT_NE(load(bad, &buf), NO_ERROR) << b.first;
    }
    setSnapshotBuffer(s.bytes.data(), kAddressBase, kSnapshotSize);
}

TEST(ImageCheck, BrokenLayoutsAreRefused) {
    const Addr outside = kAddressBase + kSnapshotSize;
    const std::pair<const char*, std::function<void(TestSnapshot&)>> cases[] = {
        {"no global record", [](TestSnapshot& s) { s.top()->globalRec = 0; }},
        {"global record outside", [&](TestSnapshot& s) { s.top()->globalRec = outside - 4; }},
        {"address below the base", [](TestSnapshot& s) { s.top()->moduleRec = 4; }},
        {"module cycle", [](TestSnapshot& s) { s.at<ModuleRecord>(s.lastModule)->next = s.top()->moduleRec; }},
        {"module without name", [](TestSnapshot& s) { s.at<ModuleRecord>(s.top()->moduleRec)->name = 0; }},
        {"module imports past the end", [](TestSnapshot& s) { s.at<ModuleRecord>(s.lastModule)->importCount = 0x7FFFFFFF; }},
        {"name with an escape",
         [](TestSnapshot& s) { s.at<char>(s.at<ModuleRecord>(s.top()->moduleRec)->name)[1] = '\x1b'; }},
        {"name with a C1 control",
         [](TestSnapshot& s) {
             char* n = s.at<char>(s.at<ModuleRecord>(s.top()->moduleRec)->name);
             n[1] = '\xc2';
             n[2] = '\x9b';
         }},
        {"name without its NUL",
         [](TestSnapshot& s) {
             std::fill(s.bytes.end() - 8, s.bytes.end(), 'a');
             s.at<ModuleRecord>(s.top()->moduleRec)->name = kAddressBase + kSnapshotSize - 8;
         }},
        {"threads past the end", [](TestSnapshot& s) { s.at<ProcessRecord>(s.top()->processRec)->threadCount = 0xFFFF; }},
        {"process cycle",
         [](TestSnapshot& s) {
             auto* p = s.at<ProcessRecord>(s.top()->processRec);
             p->threadRecs = s.top()->processRec;
             p->threadCount = 0;
         }},
        {"process section running off the end",
         [&](TestSnapshot& s) {
             auto* p = s.at<ProcessRecord>(s.top()->processRec);
             p->threadRecs = outside;
             p->threadCount = 0;
         }},
        {"semaphore cycle",
         [](TestSnapshot& s) {
             s.at<Sem16Record>(s.top()->sem16Rec + kSem16HeaderSize)->next = s.top()->sem16Rec + kSem16HeaderSize;
         }},
        {"semaphore header outside", [&](TestSnapshot& s) { s.top()->sem16Rec = outside - 8; }},
        {"shared memory outside", [&](TestSnapshot& s) { s.at<SharedMemRecord>(s.top()->sharedMemRec)->next = outside; }},
        {"file without entry", [](TestSnapshot& s) { s.at<FileRecord>(s.top()->fileRec)->entries = 0; }},
        {"file cycle", [](TestSnapshot& s) { s.at<FileRecord>(s.lastFile)->next = s.top()->fileRec; }},
        {"file path with a newline", [](TestSnapshot& s) { s.at<FileRecord>(s.top()->fileRec)->path[2] = '\n'; }},
    };
    for (const auto& [name, breakIt] : cases) {
        TestSnapshot s = sampleSnapshot();
        breakIt(s);
        EXPECT_EQ(load(imageOf(s)), ERROR_IMAGE_CORRUPT) << name;
    }
}

TEST(ImageCheck, WhatNoListingReadsIsNotHeldAgainstAnImage) {
    // A record whose type word is not 8 ends the file chain: what follows it is never read.
    TestSnapshot s = sampleSnapshot();
    FileRecord* last = s.at<FileRecord>(s.lastFile);
    last->recType = 7;
    last->next = kAddressBase + kSnapshotSize + 100;
    last->entries = 0;
    LoadedImage buf;
    EXPECT_EQ(load(imageOf(s), &buf), NO_ERROR);
    listEverything(buf);
}

TEST(ImageCheck, AnotherAddressBaseIsReadWithItsOwnBaseAndNeverRewritten) {
    TestSnapshot ours = sampleSnapshot();
    TestSnapshot theirs = sampleSnapshot(0x00400000);
    LoadedImage oursLoaded, theirsLoaded;
    ASSERT_EQ(load(imageOf(ours), &oursLoaded), NO_ERROR);
    ASSERT_EQ(load(imageOf(theirs), &theirsLoaded), NO_ERROR);
    EXPECT_EQ(std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(theirsLoaded.top),
                                         reinterpret_cast<const unsigned char*>(theirsLoaded.top) + kSnapshotSize),
              theirs.bytes);  // the image's own bytes
    EXPECT_EQ(listingsOf(theirsLoaded), listingsOf(oursLoaded));
}

// Raw snapshot bytes with little-endian words and texts placed at offsets, as
// another writer could lay them out, in an image with the given base.
struct RawSnapshot {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(0x30004);
    void word(std::uint32_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
    void text(std::uint32_t at, const char* t) { std::memcpy(bytes.data() + at, t, std::strlen(t) + 1); }
    std::vector<unsigned char> image(std::uint32_t base) const {
        return imageBytes(bytes.data(), static_cast<std::uint32_t>(bytes.size()), base);
    }
};

// A module record whose name word is also a file record's entries word: two
// walks reach the same address word. Its name lies at 0x30000.
RawSnapshot sharedWordSnapshot(std::uint32_t base) {
    RawSnapshot r;
    r.word(0x00, 0x40 + base);     // globalRec
    r.word(0x14, 0x100 + base);    // moduleRec
    r.word(0x1C, 0x108 + base);    // fileRec: its type word is the module's importCount
    r.word(0x108, 8);
    r.word(0x114, 0x30000 + base);  // the module's name, and the file's entries
    r.text(0x30000, "ok");
    r.text(0x20000, "\x1b]52;c;eA==\x07\x1b[2J");
    return r;
}

TEST(ImageCheck, RecordsThatShareBytesPrintWhatTheImageHoldsAtAnyBase) {
    // A word that two chains share names the same place at any base.
    for (const std::uint32_t base : {kAddressBase, 0x20000u, 0x400000u}) {
        LoadedImage buf;
        ASSERT_EQ(load(sharedWordSnapshot(base).image(base), &buf), NO_ERROR) << base;
        ModuleIndex index;
        indexModules(useImage(buf), &index);
        EXPECT_STREQ(module(0, useImage(buf), index), "ok") << base;
    }
    // A global record that lies over the top-level record: its thread count is
    // the moduleRec word itself, exactly as the image holds it, whatever the base.
    for (const std::uint32_t base : {kAddressBase, 0x400000u}) {
        RawSnapshot r;
        r.word(0x00, 0x14 + base);   // globalRec: threads = moduleRec, processes = reserved18, modules = fileRec
        r.word(0x14, 0x100 + base);  // moduleRec
        r.word(0x114, 0x200 + base);
        r.text(0x200, "/m");
        LoadedImage buf;
        ASSERT_EQ(load(r.image(base), &buf), NO_ERROR);
        const Captured c = capture([&] {
            dumpSummary(useImage(buf), 1);
            return 0;
        });
        EXPECT_EQ(c.out, " Processes: 0, threads: " + std::to_string(static_cast<int>(0x100 + base)) + ", modules: 0\n");
    }
    // A shared-memory name that runs into the module's name word prints that
    // word's own bytes: the check looked at the same ones.
    const std::uint32_t base = 0x20041;
    RawSnapshot r;
    r.word(0x00, 0x40 + base);
    r.word(0x10, 0x106 + base);  // sharedMemRec: its name starts at 0x110
    r.word(0x14, 0x100 + base);  // moduleRec: its name word is at 0x114
    r.text(0x110, "aaaa");
    r.word(0x114, 0x4001b + base);  // 5c 00 06 00: "\\", then the end of the text
    r.word(0x106, 0x30000 + base);  // the next record, at 0x30000, closes the chain
    LoadedImage buf;
    ASSERT_EQ(load(r.image(base), &buf), NO_ERROR);
    const Captured c = capture([&] {
        dumpShmem(useImage(buf), 1);
        return 0;
    });
    EXPECT_EQ(c.out, "0000 0000     0 aaaa\\\n");
}

// What the listings print from a loaded snapshot, counted, not kept: some of
// these print tens of megabytes.
std::uint64_t bytesPrinted(const LoadedImage& buf, int withDependencies) {
    std::uint64_t total = 0;
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char*, std::size_t n) -> ssize_t {
        *static_cast<std::uint64_t*>(cookie) += n;
        return static_cast<ssize_t>(n);
    };
    FILE* counter = fopencookie(&total, "w", io);
    FILE* saved = stdout;
    stdout = counter;
    printEverything(useImage(buf), withDependencies);
    std::fclose(counter);
    stdout = saved;
    return total;
}

// A whole buffer with a global record at 0x40 and a text of `nameLength`
// bytes of `fill` at its very end; returns the text's offset.
std::uint32_t withNameAtEnd(RawSnapshot* r, std::uint32_t nameLength, char fill) {
    r->bytes.assign(kSnapshotSize, 0);
    r->word(0x00, 0x40 + kAddressBase);
    const std::uint32_t nameAt = kSnapshotSize - nameLength - 1;
    std::fill(r->bytes.begin() + nameAt, r->bytes.begin() + nameAt + nameLength, fill);
    return nameAt;
}

// Shapes whose every place lies inside the buffer, but which no snapshot of
// ours could be, and which would make the listings print gigabytes or the
// checks work for seconds: a long text that many rows name, imports past what
// a module holds, records that lie over one another and count many times.
TEST(ImageCheck, WhatNoSnapshotOfOursCouldHoldIsRefused) {
    const std::uint32_t base = kAddressBase;
    // Processes laid side by side at 0x100, each naming handle 1, whose name is `nameLength` bytes.
    auto processes = [&](std::uint32_t count, std::uint32_t nameLength, bool threadsBack) {
        RawSnapshot r;
        const std::uint32_t nameAt = withNameAtEnd(&r, nameLength, 'a');
        r.word(0x04, 0x100 + base);
        const std::uint32_t moduleAt = nameAt - 0x20;
        r.word(0x14, moduleAt + base);
        r.word(moduleAt + 4, 1);  // handle 1
        r.word(moduleAt + 0x14, nameAt + base);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t at = 0x100 + i * 28;
            r.word(at, kProcessRecordType);
            // No threads, the next record right behind; or threads from the
            // section's start up to the next record, over every record before.
            r.word(at + 4, (threadsBack ? 0x100 : at + 28) + base);
            r.word(at + 0x18, (threadsBack ? (i + 1) << 16 : 0) | 1);  // threadCount; moduleHandle 1
        }
        return r.image(base);
    };
    // One module record importing `imports` times the module whose name is `nameLength` bytes.
    auto importer = [&](std::uint32_t imports, std::uint32_t nameLength) {
        RawSnapshot r;
        const std::uint32_t nameAt = withNameAtEnd(&r, nameLength, 'b');
        r.word(0x14, 0x100 + base);
        r.word(0x100, 0x80 + base);  // next: the imported module, at 0x80
        r.word(0x104, 1);
        r.word(0x108, imports);
        r.word(0x114, nameAt + base);
        for (std::uint32_t k = 0; k < imports && 0x118 + 2 * k + 2 < nameAt; ++k) r.bytes[0x118 + 2 * k] = 2;
        r.word(0x84, 2);
        r.word(0x94, nameAt + base);
        return r.image(base);
    };
    // `count` module records, one after another, all naming one text.
    auto sharedName = [&](std::uint32_t count, std::uint32_t nameLength) {
        RawSnapshot r;
        const std::uint32_t nameAt = withNameAtEnd(&r, nameLength, 'c');
        r.word(0x14, 0x100 + base);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t at = 0x100 + i * 0x18;
            if (i + 1 < count) r.word(at, at + 0x18 + base);
            r.word(at + 4, i + 1);
            r.word(at + 0x14, nameAt + base);
        }
        return r.image(base);
    };
    const struct {
        const char* shape;
        std::vector<unsigned char> image;
        APIRET expected;
    } cases[] = {
        {"9,000 processes naming a module of a 270 KB name", processes(9000, 270000, false), ERROR_IMAGE_CORRUPT},
        {"9,000 processes naming a module of a 260-byte name", processes(9000, 260, false), ERROR_IMAGE_CORRUPT},
        {"9,000 processes naming a module of a 259-byte name", processes(9000, 259, false), NO_ERROR},
        {"18,000 processes whose threads reach back over the buffer", processes(18000, 10, true), ERROR_IMAGE_CORRUPT},
        {"262,100 imports of a module of a 2 KB name", importer(262100, 2000), ERROR_IMAGE_CORRUPT},
        {"257 imports", importer(257, 10), ERROR_IMAGE_CORRUPT},
        {"256 imports", importer(256, 10), NO_ERROR},
        {"10,000 module records sharing a 280 KB name", sharedName(10000, 280000), ERROR_IMAGE_CORRUPT},
        {"10,000 module records sharing a 100-byte name", sharedName(10000, 100), ERROR_IMAGE_CORRUPT},
        {"1,000 module records sharing a 100-byte name", sharedName(1000, 100), NO_ERROR},
    };
    for (const auto& c : cases) {
        LoadedImage buf;
        EXPECT_EQ(load(c.image, &buf), c.expected) << c.shape;
        if (c.expected == NO_ERROR) {
            EXPECT_LE(bytesPrinted(buf, 1), kMaxListingBytes) << c.shape;
        }
    }
}

TEST(ImageCheck, TheBoundOnWhatIsPrintedIsNearlyReached) {
    // The dearest shape the checks accept: module records of 256 imports each,
    // with empty names, all importing one module of a 259-byte name, side by
    // side until the buffer is full. `-d` prints one 277-byte row per 2 bytes.
    const std::uint32_t base = kAddressBase;
    RawSnapshot r;
    r.bytes.assign(kSnapshotSize, 0);
    r.word(0x00, 0x20 + base);  // globalRec, right after the top-level record
    const std::uint32_t nameAt = 0x2C, emptyAt = nameAt + 259;  // a 259-byte name, then an empty one
    std::fill(r.bytes.begin() + nameAt, r.bytes.begin() + nameAt + 259, 'd');
    std::uint32_t at = emptyAt + 1;
    r.word(0x14, at + base);
    r.word(at + 4, 1);
    r.word(at + 0x14, nameAt + base);
    const std::uint32_t recordBytes = 0x18 + 2 * kMaxModuleImports;
    std::uint32_t importers = 0;
    // Counted as the checks count: each record, its imports and its name's bytes with the NUL.
    std::uint64_t counted = 0x20 + 12 + 0x18 + 260;
    for (std::uint32_t next = at + 0x18; next + recordBytes <= kSnapshotSize && counted + recordBytes + 1 <= kSnapshotSize;
         next += recordBytes) {
        r.word(at, next + base);
        at = next;
        r.word(at + 4, 2 + importers++);
        r.word(at + 8, kMaxModuleImports);
        r.word(at + 0x14, emptyAt + base);
        for (std::uint32_t k = 0; k < kMaxModuleImports; ++k) r.bytes[at + 0x18 + 2 * k] = 1;
        counted += recordBytes + 1;
    }
    LoadedImage buf;
    ASSERT_EQ(load(r.image(base), &buf), NO_ERROR);
    const std::uint64_t printed = bytesPrinted(buf, 1);
    EXPECT_LE(printed, kMaxListingBytes);
    EXPECT_GT(printed, kMaxListingBytes / 100 * 90) << importers << " importers";
}

TEST(ImageCheck, FullIdsMustLieBetweenARecordAndItsThreads) {
    LoadedImage buf;
    {
        TestSnapshot s = wideSnapshot();
        ASSERT_EQ(load(imageOf(s), &buf), NO_ERROR);
        listEverything(buf);
    }
    const std::pair<const char*, std::function<void(TestSnapshot&)>> cases[] = {
        {"threads right behind the record",
         [](TestSnapshot& s) { s.at<ProcessRecord>(s.top()->processRec)->threadRecs -= sizeof(ProcessIds); }},
        {"threads before the record",
         [](TestSnapshot& s) { s.at<ProcessRecord>(s.top()->processRec)->threadRecs = s.top()->globalRec; }},
    };
    for (const auto& [name, breakIt] : cases) {
        TestSnapshot s = wideSnapshot();
        breakIt(s);
        EXPECT_EQ(load(imageOf(s)), ERROR_IMAGE_CORRUPT) << name;
    }
    // Without the marker nothing lies between a record and its threads.
    TestSnapshot unmarked = wideSnapshot(false);
    cases[0].second(unmarked);
    EXPECT_EQ(load(imageOf(unmarked)), NO_ERROR);
}

TEST(ImageCheck, RandomDamageIsRefusedOrHarmless) {
    TestSnapshot s = sampleSnapshot();
    const std::vector<unsigned char> good = imageOf(s);
    std::mt19937 random(7);
    int accepted = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<unsigned char> image = good;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) image[kImageHeaderSize + random() % (image.size() - kImageHeaderSize)] = static_cast<unsigned char>(random());
        LoadedImage buf;
        const APIRET rc = load(image, &buf);
        ASSERT_TRUE(rc == NO_ERROR || rc == ERROR_IMAGE_CORRUPT) << rc;
        if (rc == NO_ERROR) {
            ++accepted;
            listEverything(buf);
        }
    }
    // Most single-byte damage lands in numbers, which are fine to print.
    EXPECT_GT(accepted, 0);
}
}  // namespace

// The readings beside a version-5 image's snapshot are read back exactly as
// written, and checked as strictly as the snapshot: they belong to it (one
// entry for each record the listings walk, each naming what its record
// names), what the check accepts is only ever what a writer writes (it
// encodes to the very same bytes), and every way to break it is refused with
// 13 before anything reads it.
TEST(ImageCheck, ReadingsBelongToTheirSnapshotAndAreReadBackAsWritten) {
    const ReadingsImage app1 = readingsImages()[1];
    auto imageWith = [&](const Readings& r) {
        const std::vector<unsigned char> beside = encodeReadings(r);
        return imageBytes(app1.snapshot.bytes.data(), snapshotLength(app1.snapshot.bytes.data(), kSnapshotSize),
                          app1.snapshot.base, &app1.facts, &beside);
    };
    LoadedImage read;
    ASSERT_EQ(load(imageWith(app1.readings), &read), NO_ERROR);
    ASSERT_TRUE(read.readings.present);
    EXPECT_EQ(encodeReadings(toReadings(read.readings)), encodeReadings(app1.readings));
    const ProcessReading backup = processReading(read.readings, 3);
    EXPECT_EQ(splitArgs(backup.argsBytes),
              (std::vector<std::string_view>{"/usr/bin/backup", "--label", "nightly run", "", "--full", "/var/lib/app"}));
    EXPECT_EQ(backup.facts.ruid, 1000u);
    EXPECT_EQ(fileReading(read.readings, 2).path.bytes, "/srv/inbox/caf\xe9\nlist.txt");
    EXPECT_EQ(sharedMemoryReading(read.readings, 0).facts.key, 0xd3cd416fu);
    // The listings read the snapshot alone: the same text as without readings.
    LoadedImage plain;
    ASSERT_EQ(load(imageBytes(app1.snapshot.bytes.data(), snapshotLength(app1.snapshot.bytes.data(), kSnapshotSize),
                              app1.snapshot.base, &app1.facts),
                   &plain),
              NO_ERROR);
    EXPECT_EQ(listingsOf(read), listingsOf(plain));

    const std::pair<const char*, std::function<void(Readings&)>> broken[] = {
        {"no clock unit", [](Readings& r) { r.ticksPerSecond = 0; }},
        {"a user that no reading names", [](Readings& r) { r.users.push_back({4242, "ghost"}); }},
        {"users out of order", [](Readings& r) { std::swap(r.users[0], r.users[1]); }},
        {"an empty user name", [](Readings& r) { r.users[0].name.clear(); }},
        {"a reading that names another PID", [](Readings& r) { r.processes[2].pid = 601; }},
        {"a reading for a process the snapshot lacks", [](Readings& r) { r.processes.push_back(r.processes[0]); }},
        {"a process without its reading", [](Readings& r) { r.processes.pop_back(); }},
        {"two readings for one process, the old start", [](Readings& r) {
             r.processes.insert(r.processes.begin() + 2, r.processes[2]);
             r.processes[2].facts.startTicks = 2000;
             r.processes.pop_back();
         }},
        {"a descriptor of a file the chain lacks", [](Readings& r) { r.processes[1].descriptors.push_back({9, 3}); }},
        {"a mapping of a handle no module has", [](Readings& r) { r.processes[0].maps.push_back(99); }},
        {"a mapping twice", [](Readings& r) { r.processes[0].maps.push_back(4); }},
        {"mappings out of order", [](Readings& r) { std::swap(r.processes[0].maps[0], r.processes[0].maps[1]); }},
        {"a cut command line that is not full", [](Readings& r) { r.processes[0].facts.argsCut = true; }},
        {"a module more than the chain", [](Readings& r) { r.modules.emplace_back(); }},
        {"a file fewer than the chain", [](Readings& r) { r.files.pop_back(); }},
        {"an exact text that is the record's own", [](Readings& r) {
             r.files[1].path = {true, false, "/var/log/app.log"};
         }},
        {"an exact text that cleans to another", [](Readings& r) {
             r.files[1].path = {true, false, "/var/log/other\n.log"};
         }},
        {"a cut exact text that is not full", [](Readings& r) { r.files[2].path.cut = true; }},
        {"an IPC reading the chain lacks", [](Readings& r) { r.sharedMemory.emplace_back(); }},
        {"a mode past 07777", [](Readings& r) { r.sharedMemory[0].facts.mode = 010000; }},
        // Sockets: each once, by inode rising, each held by a descriptor.
        {"sockets out of order", [](Readings& r) {
             std::swap(r.sockets[0], r.sockets[1]);
             for (auto& p : r.processes)
                 for (auto& [fd, k] : p.sockets) k = k == 0 ? 1 : k == 1 ? 0 : k;
         }},
        {"one socket twice", [](Readings& r) { r.sockets[1].inode = r.sockets[0].inode; }},
        {"a socket no descriptor holds", [](Readings& r) { r.processes[0].sockets.clear(); }},
        {"a descriptor of a socket the table lacks", [](Readings& r) { r.processes[0].sockets = {{9, 99}}; }},
        {"socket descriptors out of order", [](Readings& r) {
             std::swap(r.processes[1].sockets[0].first, r.processes[1].sockets[1].first);
         }},
        {"an IPv4 address with bytes past its 4", [](Readings& r) { r.sockets[1].remote[4] = 1; }},
        {"a family that is none", [](Readings& r) { r.sockets[0].family = 3; }},
        {"a TCP state past the last", [](Readings& r) { r.sockets[0].state = 13; }},
        {"a unix kind that is none", [](Readings& r) { r.sockets[2].kind = 3; }},
        {"an empty unix name", [](Readings& r) { r.sockets[2].name.clear(); }},
        {"a unix name past sun_path", [](Readings& r) { r.sockets[2].name.assign(109, 'a'); }},
        {"a socket in no table with a namespace", [](Readings& r) {
             r.sockets[0] = SocketFacts{};
             r.sockets[0].inode = 20001;
             r.sockets[0].netns = 4026531840;
         }},
        {"a cgroup text flag that is none", [](Readings& r) {
             r.processes[0].facts.cgroupsCut = true;  // cut, but not full
         }},
    };
    for (const auto& [what, change] : broken) {
        Readings bad = app1.readings;
        change(bad);
        EXPECT_EQ(load(imageWith(bad)), ERROR_IMAGE_CORRUPT) << what;
    }
    // Bytes no writer writes: one too many, one too few, flags that are none.
    // (No sockets and no machine's figures here, so that the readings end
    // with the last IPC text's flag, the sockets' count and the machine's flag.)
    Readings noSockets = app1.readings;
    noSockets.sockets.clear();
    noSockets.machine = MachineUsage{};
    for (auto& p : noSockets.processes) p.sockets.clear();
    const std::vector<unsigned char> good = encodeReadings(noSockets);
    const std::pair<const char*, std::function<void(std::vector<unsigned char>&)>> bytes[] = {
        {"a byte too many", [](auto& b) { b.push_back(0); }},
        {"a byte too few", [](auto& b) { b.pop_back(); }},
        {"a text flag that is none", [](auto& b) { b[b.size() - 6] = 2; }},
        {"a machine flag that is none", [](auto& b) { b[b.size() - 1] = 2; }},
        {"a process flag that is none", [](auto& b) {
             // The first process reading follows the header (16 bytes) and the users.
             std::size_t at = 16;
             for (int u = 0; u < 3; ++u) at += 5 + b[at + 4];
             b[at + 4 + 4] = 6;
         }},
    };
    for (const auto& [what, change] : bytes) {
        std::vector<unsigned char> bad = good;
        change(bad);
        const std::vector<unsigned char> image = imageBytes(
            app1.snapshot.bytes.data(), snapshotLength(app1.snapshot.bytes.data(), kSnapshotSize), app1.snapshot.base,
            &app1.facts, &bad);
        EXPECT_EQ(load(image), ERROR_IMAGE_CORRUPT) << what;
    }
    // The readings' own length: past the bytes there, or past any real one.
    std::vector<unsigned char> cut = imageWith(app1.readings);
    cut.pop_back();
    EXPECT_EQ(load(cut), ERROR_IMAGE_TRUNCATED);
}

// A version-5 image (what vumo-capture wrote before it kept where processes
// live and their sockets) loads as it is, and its readings are exactly what
// this version writes without them: nothing of where its processes live is
// known, and it holds no socket.
TEST(ImageCheck, AVersion5ImageLoadsAsItIs) {
    LoadedImage image;
    ASSERT_EQ(readImage(IMAGES_DIR "/app1-v5/app1-20261216T040000Z.img", &image, nullptr, true), NO_ERROR);
    EXPECT_EQ(image.version, 5u);
    ASSERT_TRUE(image.readings.present);
    EXPECT_FALSE(image.readings.places);
    const ReadingsImage app1 = readingsImages()[1];
    const std::vector<unsigned char> written = encodeReadings(app1.readings, false);
    ASSERT_EQ(image.readingsSize, written.size());
    EXPECT_EQ(std::memcmp(image.bytes.data() + image.readingsAt, written.data(), written.size()), 0);
    EXPECT_EQ(encodeReadings(toReadings(image.readings), false), written);
    const ProcessReading backup = processReading(image.readings, 3);
    EXPECT_EQ(splitArgs(backup.argsBytes).size(), 6u);
    EXPECT_FALSE(backup.facts.cgroupsRead);
    EXPECT_EQ(backup.facts.namespaces[kNetNamespace], 0u);
    EXPECT_EQ(backup.socketCount, 0u);
    EXPECT_TRUE(image.readings.sockets.empty());
    // Its bytes are no version-6 readings.
    ASSERT_EQ(load(imageBytes(app1.snapshot.bytes.data(), snapshotLength(app1.snapshot.bytes.data(), kSnapshotSize),
                              app1.snapshot.base, &app1.facts, &written)),
              ERROR_IMAGE_CORRUPT);
}

// A NUL in a kept text that the kernel never gives with one (a user's name,
// the control groups, a socket's path, the exact bytes of a path) makes the
// image corrupt: no engine can keep it alike. Each crafted image differs from
// a sound one by that byte alone, and the same image with another control
// byte there is accepted, so the NUL is what is refused. An abstract socket
// name is bytes, NULs among them.
TEST(ImageCheck, ANulWhereTheKernelGivesNoneIsCorrupt) {
    LoadedImage app1;
    ASSERT_EQ(readImage(IMAGES_DIR "/app1/app1-20261216T040000Z.img", &app1, nullptr, true), NO_ERROR);
    for (const char* kind : {"user", "cgroup", "unix", "file", "abstract"}) {
        const std::vector<unsigned char> other = craftedImage(app1, kind, '\x01');
        const std::vector<unsigned char> nul = craftedImage(app1, kind, '\0');
        ASSERT_FALSE(nul.empty()) << kind << ": the image holds no such text";
        EXPECT_EQ(load(other), NO_ERROR) << kind;
        EXPECT_EQ(load(nul), std::string(kind) == "abstract" ? NO_ERROR : ERROR_IMAGE_CORRUPT) << kind;
    }
}

// What was consumed (version 7) is held to what a writer writes: each flag
// one it sets, each list in its order once a name, each name within its
// bounds and without a NUL, nothing after the machine's figures. Each case
// changes one thing of the committed app1 readings; unchanged, they load.
TEST(ImageCheck, WhatWasConsumedIsWhatAWriterWrites) {
    const ReadingsImage app1 = readingsImages()[1];
    auto image = [&app1](const Readings& r, bool extra = false) {
        std::vector<unsigned char> beside = encodeReadings(r);
        if (extra) beside.push_back(0);
        return imageBytes(app1.snapshot.bytes.data(), snapshotLength(app1.snapshot.bytes.data(), kSnapshotSize),
                          app1.snapshot.base, &app1.facts, &beside);
    };
    LoadedImage loaded;
    ASSERT_EQ(load(image(app1.readings), &loaded), NO_ERROR);
    EXPECT_EQ(encodeReadings(toReadings(loaded.readings)), encodeReadings(app1.readings));
    const struct {
        const char* what;
        void (*change)(Readings* r);
    } cases[] = {
        {"a state that is no letter", [](Readings* r) { r->processes[1].facts.usage.state = '?'; }},
        {"a full pressure line without its some", [](Readings* r) { r->machine.pressure[0].some = false; r->machine.pressure[0].full = true; }},
        {"a disk twice", [](Readings* r) { r->machine.disks.push_back(r->machine.disks[0]); }},
        {"interfaces out of order", [](Readings* r) { std::swap(r->machine.interfaces[0], r->machine.interfaces[2]); }},
        {"an interface name of 65 bytes", [](Readings* r) { r->machine.interfaces[0].name.assign(65, 'e'); }},
        {"a control group with a NUL", [](Readings* r) { r->machine.groups[0].path[3] = '\0'; }},
        {"a control group that is empty", [](Readings* r) { r->machine.groups[0].path.clear(); }},
        {"a value no writer reads", [](Readings* r) { r->machine.groups[0].known = 0x200; }},
    };
    for (const auto& c : cases) {
        Readings r = app1.readings;
        c.change(&r);
        EXPECT_EQ(load(image(r)), ERROR_IMAGE_CORRUPT) << c.what;
    }
    EXPECT_EQ(load(image(app1.readings, true)), ERROR_IMAGE_CORRUPT) << "a byte after the machine's figures";
    Readings unread = app1.readings;
    unread.machine = MachineUsage{};
    unread.processes[1].facts.usage = ProcessUsage{};
    ASSERT_EQ(load(image(unread), &loaded), NO_ERROR);  // nothing read: nothing known
    EXPECT_FALSE(machineReading(loaded.readings).read);
    EXPECT_FALSE(processReading(loaded.readings, 1).facts.usage.read);
}

// A version-6 image (what vumo-capture wrote before it kept what was
// consumed) loads as it is: its readings those of this version without it.
TEST(ImageCheck, AVersion6ImageLoadsAsItIs) {
    LoadedImage image;
    ASSERT_EQ(readImage(IMAGES_DIR "/app1-v6/app1-20261216T040000Z.img", &image, nullptr, true), NO_ERROR);
    EXPECT_EQ(image.version, 6u);
    EXPECT_TRUE(image.readings.places);
    EXPECT_FALSE(image.readings.usage);
    EXPECT_FALSE(machineReading(image.readings).read);
    EXPECT_EQ(encodeReadings(toReadings(image.readings), true, false), encodeReadings(readingsImages()[1].readings, true, false));
}

// Version 4 kept a reading for each process record but the closing one,
// once: a snapshot that holds one PID twice, or a PID 0 that is no closing
// record, is one it could keep (as version 3 keeps it). Only a mapping that
// names a PID read twice has no one meaning, and is refused.
TEST(ImageCheck, AVersion4ImageMayHoldOnePidTwiceAndAPidZeroOfItsOwn) {
    TestSnapshot s;
    s.global(3, 3, 1);
    for (const std::uint32_t pid : {5u, 5u, 0u}) s.process(pid, 1, 1, 4, 0x001, 1, {thread(pid, 1, 0x114, 2, 0, 0, 0)});
    s.alloc(4);
    s.sem16({{0, 0, 0, 0, ""}});
    s.shmem({{0, 0, 0, ""}});
    s.module(1, 0x0203, 4, "/bin/x", {});
    auto v4 = [&s](bool mapsTheTwice) {
        std::vector<unsigned char> r(8, 0);
        auto num = [&r](std::uint64_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) r.push_back(static_cast<unsigned char>(v >> (8 * i)));
        };
        num(100, 4);  // ticks
        num(0, 4);    // users
        num(3, 4);    // a reading for each record: none is a closing one
        for (const std::uint32_t pid : {5u, 5u, 0u}) {
            num(pid, 4);
            num(1, 1);  // read: owner, start, sizes, no command line
            num(0, 4);
            r.insert(r.end(), 24, 0);  // start, virtual and resident size
            num(0, 2);
        }
        num(0, 4);  // descriptors
        num(mapsTheTwice ? 1 : 0, 4);
        if (mapsTheTwice) num(5, 4), num(1, 2);
        num(0, 4);  // file sizes
        num(0, 4), num(0, 4);  // no semaphores, no shared memory
        ImageFacts facts;
        facts.present = true;
        facts.host = "twice";
        std::vector<unsigned char> image = imageBytes(s.bytes.data(), s.used, s.base, &facts, &r);
        image[8] = 4;
        return image;
    };
    LoadedImage loaded;
    ASSERT_EQ(load(imageBytes(s.bytes.data(), s.used, s.base)), NO_ERROR);  // as version 1 keeps it
    ASSERT_EQ(load(v4(false), &loaded), NO_ERROR);
    EXPECT_EQ(processReading(loaded.readings, 2).pid, 0u);
    EXPECT_TRUE(processReading(loaded.readings, 2).facts.known);
    EXPECT_EQ(load(v4(true)), ERROR_IMAGE_CORRUPT);
}

// A version-4 image (what vumo-capture wrote before) loads as it is: its
// readings in the form every reader knows, what it never kept unknown.
TEST(ImageCheck, AVersion4ImageLoadsAsItIs) {
    for (const char* file : {"app1-20261216T030000Z.img", "app1-20261216T040000Z.img"}) {
        LoadedImage image;
        ASSERT_EQ(readImage((std::string(IMAGES_DIR) + "/app1-v4/" + file).c_str(), &image, nullptr, true), NO_ERROR);
        EXPECT_EQ(image.version, 4u);
        ASSERT_TRUE(image.readings.present);
        const ProcessReading app = processReading(image.readings, 1);
        EXPECT_TRUE(app.facts.older);
        EXPECT_EQ(app.argsBytes, "/usr/sbin/app --config /etc/app/app.conf");
        EXPECT_EQ(app.facts.identity, 0u);
        EXPECT_EQ(fileReading(image.readings, 0).size, 5ull << 30);
        EXPECT_EQ(sharedMemoryReading(image.readings, 0).facts.key, 0xbeefu);
    }
}

// A stream tells the whole length its image states however its bytes arrive:
// in one piece, byte by byte, or in pieces that end before, within and after
// the header, the facts and the readings' length (the collector reads a host
// in whatever pieces ssh hands over). Each version's sample, every split.
TEST(ImageCheck, AStreamStatesItsImagesLengthHoweverItArrives) {
    TestSnapshot sample = sampleSnapshot();
    std::vector<std::vector<unsigned char>> images = {imageOf(sample)};
    for (const ReadingsImage& r : readingsImages()) {
        const std::vector<unsigned char> beside = encodeReadings(r.readings);
        images.push_back(imageBytes(r.snapshot.bytes.data(), snapshotLength(r.snapshot.bytes.data(), kSnapshotSize),
                                    r.snapshot.base, &r.facts, &beside));
    }
    for (const char* old : {"/app1-v4/app1-20261216T040000Z.img", "/app1-v5/app1-20261216T040000Z.img"}) {
        ImageBytes bytes;
        ASSERT_EQ(readImageBytes((std::string(IMAGES_DIR) + old).c_str(), &bytes), NO_ERROR);
        images.emplace_back(bytes.data(), bytes.data() + bytes.size());
    }
    for (const std::vector<unsigned char>& image : images) {
        for (const std::size_t first : {std::size_t{1}, std::size_t{20}, std::size_t{23}, std::size_t{100},
                                         std::size_t{1000}, std::size_t{4096}, image.size()}) {
            for (const std::size_t rest : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{65536}}) {
                ImageStream stream;
                std::uint64_t said = 0;
                for (std::size_t at = 0; at < image.size() && said == 0;) {
                    const std::size_t piece = std::min(at == 0 ? first : rest, image.size() - at);
                    said = stream.feed(image.data() + at, piece);
                    at += piece;
                }
                EXPECT_EQ(said, image.size()) << "first piece " << first << ", then " << rest;
            }
        }
    }
}

// A buffer's base and size are the naming thread's: another thread that
// names many buffers of its own (as a load cuts images on two at once)
// neither changes them nor pushes them out.
TEST(ImageCheck, EachThreadKeepsTheBuffersItNamed) {
    static unsigned char mine[64], theirs[16][64];
    setSnapshotBuffer(mine, 0x10000, sizeof mine);
    std::thread other([&] {
        for (auto& t : theirs) setSnapshotBuffer(t, 0x20000, sizeof t);
        setSnapshotBuffer(mine, 0x30000, 32);
        EXPECT_EQ(snapshotView(mine).base, 0x30000u);
        EXPECT_EQ(snapshotView(theirs[15]).base, 0x20000u);
    });
    other.join();
    EXPECT_EQ(snapshotView(mine).base, 0x10000u);
    EXPECT_EQ(snapshotView(mine).size, sizeof mine);
    EXPECT_EQ(snapshotView(theirs[15]).base, kAddressBase);  // never named here
    setSnapshotBuffer(mine, kAddressBase, kSnapshotSize);
}
