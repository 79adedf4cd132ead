// The host layer's parsers and its one text cleaner, on hostile input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/modfile/elf.h"
#include "platform/host/host.h"
#include "platform/procfs.h"
#include "platform/safetext.h"
#include "tests/support.h"

namespace {
std::string clean(const std::string& in, std::size_t cap = kMaxText) {
    std::vector<char> out(cap);
    const std::size_t n = safeText(out.data(), cap, in.data(), in.size());
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), n);
}

TEST(SafeText, ControlBytesAndBadUtf8BecomeQuestionMarks) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain /usr/bin/x", "plain /usr/bin/x"},
        {"esc\x1b[2Jx", "esc?[2Jx"},
        {std::string("nul\0in", 6), "nul?in"},
        {"tab\tnl\ndel\x7f", "tab?nl?del?"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"c1 \xc2\x9b csi", "c1 ? csi"},           // U+009B would act as CSI on some terminals
        {"lone \x80 cont", "lone ? cont"},
        {"overlong \xc0\xaf", "overlong ??"},
        {"surrogate \xed\xa0\x80", "surrogate ???"},
        {"cut \xe2\x82", "cut ??"},
        {"too big \xf4\x90\x80\x80", "too big ????"},
        // Bidirectional controls would make a terminal show a name reversed.
        {"abc\xe2\x80\xaegpj.exe", "abc?gpj.exe"},        // U+202E RLO
        {"\xe2\x80\xaa\xe2\x80\xac", "??"},                // U+202A, U+202C
        {"\xe2\x81\xa6x\xe2\x81\xa9", "?x?"},              // U+2066, U+2069
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "???"},      // U+200E, U+200F, U+061C
        {"\xe2\x80\x8d\xe2\x81\xaa ok", "\xe2\x80\x8d\xe2\x81\xaa ok"},  // U+200D, U+206A are not
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(clean(in), expected) << in;
}

TEST(SafeText, LongTextIsCutAtACharacterBoundary) {
    const std::string longAscii(1000, 'a');
    const std::string cut = clean(longAscii);
    EXPECT_EQ(cut.size(), kMaxText - 1);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");

    std::string euros;
    for (int i = 0; i < 200; ++i) euros += "\xe2\x82\xac";
    const std::string e = clean(euros, 16);
    EXPECT_EQ(e, "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac...");  // never half a character
    EXPECT_EQ(clean(std::string(15, 'b'), 16), std::string(15, 'b'));     // exactly fits: no cut
}

TEST(MapsPath, NewlinesComeBackAsTheExeLinkHasThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/plain", "/usr/bin/plain"},
        {"/tmp/new\\012line", "/tmp/new\nline"},
        {"/a\\012\\012b", "/a\n\nb"},
        {"/back\\slash \\01", "/back\\slash \\01"},  // not the kernel's escape: left as it is
        {"/end\\012", "/end\n"},
    };
    for (auto [in, expected] : cases) {
        const std::size_t n = unescapeMapsPath(in.data(), in.size());
        EXPECT_EQ(in.substr(0, n), expected);
    }
}

TEST(ProcStatParse, NameWithParenthesesSpacesAndNewlines) {
    const std::string line =
        "1234 (evil) 9 (x\n) S) R 1 1234 1234 34816 1234 4194560 1 2 3 4 150 250 0 0 20 0 3 0 99 1 2 3 4 5 6 7 8 9 "
        "10 11 12 13 0 0 17 1 0 0\n";
    ProcStat s;
    ASSERT_TRUE(parseStat(line.data(), line.size(), &s));
    EXPECT_EQ(std::string(s.comm, s.commLen), "evil) 9 (x\n) S");
    EXPECT_EQ(s.state, 'R');
    EXPECT_EQ(s.ppid, 1);
    EXPECT_EQ(s.session, 1234);
    EXPECT_EQ(s.ttyNr, 34816);
    EXPECT_EQ(s.utime, 150u);
    EXPECT_EQ(s.stime, 250u);
    EXPECT_EQ(s.nice, 0);
    EXPECT_EQ(s.numThreads, 3);
    EXPECT_EQ(s.processor, 1);
    EXPECT_EQ(s.policy, 0u);
}

TEST(ProcStatParse, MalformedLinesAreRefused) {
    const char* const bad[] = {"", "1234", "1234 (name", "1234 name) R", "1234 (n) R 1 2 3"};
    for (const char* line : bad) {
        ProcStat s;
        EXPECT_FALSE(parseStat(line, std::strlen(line), &s)) << line;
    }
}

TEST(HostIds, IdsAbove16BitsBecomeZeroNeverAnotherId) {
    EXPECT_EQ(fit16(1), 1);
    EXPECT_EQ(fit16(65535), 65535);
    EXPECT_EQ(fit16(65536), 0);
    EXPECT_EQ(fit16(65536 + 5), 0);
    EXPECT_EQ(fit16(4194304), 0);
    EXPECT_EQ(parseId("123"), 123);
    EXPECT_EQ(parseId("12a"), -1);
    EXPECT_EQ(parseId("self"), -1);
    EXPECT_EQ(parseId("99999999999999999999"), -1);
}

// A small but complete ELF file: one PT_LOAD over the whole file, a dynamic
// section with two DT_NEEDED entries and a soname.
std::vector<unsigned char> makeElf(bool is64, bool bigEndian) {
    std::vector<unsigned char> f(512);
    auto put = [&](std::size_t at, std::uint64_t v, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i)
            f[at + (bigEndian ? width - 1 - i : i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    const std::size_t word = is64 ? 8 : 4;
    std::memcpy(f.data(), "\177ELF", 4);
    f[4] = is64 ? 2 : 1;
    f[5] = bigEndian ? 2 : 1;
    f[6] = 1;
    put(16, 3, 2);  // ET_DYN
    const std::size_t phoff = is64 ? 64 : 52, phent = is64 ? 56 : 32;
    put(is64 ? 32 : 28, phoff, word);
    put(is64 ? 54 : 42, phent, 2);
    put(is64 ? 56 : 44, 2, 2);
    const std::size_t dynOff = 256, strOff = 400, dynEnt = 2 * word;
    const char strings[] = "\0libc.so.6\0libm.so.6\0libx.so.1\0";
    std::memcpy(f.data() + strOff, strings, sizeof strings);
    auto phdr = [&](std::size_t i, std::uint32_t type, std::uint64_t off, std::uint64_t size) {
        const std::size_t p = phoff + i * phent;
        put(p, type, 4);
        if (is64) {
            put(p + 8, off, 8);
            put(p + 16, off, 8);
            put(p + 32, size, 8);
        } else {
            put(p + 4, off, 4);
            put(p + 8, off, 4);
            put(p + 16, size, 4);
        }
    };
    phdr(0, 1, 0, f.size());
    phdr(1, 2, dynOff, 6 * dynEnt);
    const std::uint64_t dyn[][2] = {{1, 1}, {1, 11}, {14, 21}, {5, strOff}, {10, sizeof strings}, {0, 0}};
    for (std::size_t i = 0; i < 6; ++i) {
        put(dynOff + i * dynEnt, dyn[i][0], word);
        put(dynOff + i * dynEnt + word, dyn[i][1], word);
    }
    return f;
}

bool memoryRead(void* source, std::uint64_t offset, void* dst, std::size_t len) {
    const auto* file = static_cast<const std::vector<unsigned char>*>(source);
    if (offset > file->size() || len > file->size() - offset) return false;
    std::memcpy(dst, file->data() + offset, len);
    return true;
}

TEST(ElfReader, ReadsAllFourLayouts) {
    for (bool is64 : {false, true}) {
        for (bool big : {false, true}) {
            std::vector<unsigned char> f = makeElf(is64, big);
            ElfInfo info;
            ASSERT_TRUE(readElf(memoryRead, &f, f.size(), &info)) << is64 << big;
            EXPECT_EQ(info.moduleType, is64 ? 0x0203 : 0x0103);
            EXPECT_EQ(info.segmentCount, 1u);
            EXPECT_EQ(info.soname, "libx.so.1");
            EXPECT_EQ(info.needed, (std::vector<std::string>{"libc.so.6", "libm.so.6"}));
        }
    }
}

TEST(ElfReader, TruncatedAndCorruptFilesNeverReadOutOfBounds) {
    const std::vector<unsigned char> good = makeElf(true, false);
    for (std::size_t len = 0; len < good.size(); ++len) {
        std::vector<unsigned char> f(good.begin(), good.begin() + static_cast<long>(len));
        ElfInfo info;
        const bool ok = readElf(memoryRead, &f, f.size(), &info);
        if (len < 52) {
            EXPECT_FALSE(ok) << len;
        }
        // Whatever survives the cut is a prefix of the real list, never garbage.
        if (ok) {
            EXPECT_LE(info.needed.size(), 2u);
        }
        for (std::size_t i = 0; i < info.needed.size(); ++i)
            EXPECT_EQ(info.needed[i], i == 0 ? "libc.so.6" : "libm.so.6") << len;
    }
    std::mt19937 random(42);
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> f = round % 2 ? makeElf(true, false) : makeElf(false, true);
        for (int flips = 0; flips < 4; ++flips) f[random() % 512] = static_cast<unsigned char>(random());
        ElfInfo info;
        readElf(memoryRead, &f, f.size(), &info);
        EXPECT_LE(info.needed.size(), kElfMaxNeeded);
    }
}

TEST(ElfReader, FailsCleanlyOnWhatIsNotElf) {
    std::vector<unsigned char> text(100, 'x');
    ElfInfo info;
    EXPECT_FALSE(readElf(memoryRead, &text, text.size(), &info));
    EXPECT_EQ(info.moduleType, 0);
    // A dynamic section whose string table lies outside every segment: no imports.
    std::vector<unsigned char> f = makeElf(true, false);
    f[256 + 3 * 16 + 8] = 0xFF;  // DT_STRTAB value
    f[256 + 3 * 16 + 9] = 0xFF;
    EXPECT_FALSE(readElf(memoryRead, &f, f.size(), &info));
}
TEST(ModuleFiles, OnlyTheMappedRegularFileIsOpened) {
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string fifo = std::string(dir) + "/fifo", file = std::string(dir) + "/lib.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would block
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    const FileKey mapped{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    const FileKey other{mapped.dev, mapped.ino + 1};

    EXPECT_EQ(openRegular(AT_FDCWD, fifo.c_str(), nullptr), -1);
    EXPECT_EQ(openRegular(AT_FDCWD, "/dev/zero", nullptr), -1);
    EXPECT_EQ(openRegular(AT_FDCWD, file.c_str(), &other), -1) << "a file that replaced the mapped one";
    const int fd = openRegular(AT_FDCWD, file.c_str(), &mapped);
    EXPECT_GE(fd, 0);
    struct stat opened;
    EXPECT_EQ(fstat(fd, &opened), 0);
    EXPECT_EQ(opened.st_ino, st.st_ino);
    close(fd);
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(ElfReader, OnlyRegularFilesAreRead) {
    // A path that is now a FIFO or a device must neither hang the scan nor be read.
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
        ASSERT_GE(fd, 0) << path;
        ElfInfo info;
        EXPECT_FALSE(readElfFile(fd, &info)) << path;
        EXPECT_EQ(info.moduleType, 0);
        close(fd);
    }
    const int self = open("/proc/self/exe", O_RDONLY);
    ElfInfo info;
    EXPECT_TRUE(readElfFile(self, &info));
    EXPECT_NE(info.segmentCount, 0u);
    close(self);
    unlink(fifo.c_str());
    rmdir(dir);
}
}  // namespace

namespace {
// A module as the maps scan would have found it, on a device that the test
// machine does not mount (so its file is never opened), with its ELF facts given.
ModuleEntry mappedModule(std::uint32_t handle, const char* path, const char* soname, std::size_t space,
                         std::vector<std::string> needed) {
    ModuleEntry m;
    m.name = path;
    m.openPath = path;
    m.isFile = true;
    m.key = {makedev(0, 0xFFFF0 + handle), handle};
    m.mapPid = -1;
    m.space = space;
    m.elf.soname = soname;
    m.elf.needed = std::move(needed);
    return m;
}
}  // namespace

TEST(Imports, ResolvedInTheImportersAddressSpaceFirstThenAnywhere) {
    HostScan scan;
    std::vector<unsigned char> buf(kSnapshotSize);
    writerInit(&scan.w, buf.data(), kSnapshotSize);
    scan.modules = {
        mappedModule(1, "/usr/lib/libc.so.6 (deleted)", "libc.so.6", 1, {}),  // an old copy, elsewhere
        mappedModule(2, "/usr/bin/app", "", 0, {"libc.so.6", "libm.so.6", "libgone.so", "liba.so"}),
        mappedModule(3, "/usr/lib/libc.so.6", "libc.so.6", 0, {}),
        mappedModule(4, "/usr/lib/libm.so.6", "", 0, {}),  // found by its file name
        mappedModule(5, "/opt/liba.so.1", "liba.so", 1, {"libc.so.6"}),
    };
    scan.addressSpaces = {{1, 2, 3}, {0, 4}};  // by place in scan.modules
    resolveModules(&scan);
    EXPECT_EQ(scan.modules[1].imports, (std::vector<std::uint32_t>{2, 3, kNoModule, 4}));
    EXPECT_EQ(scan.modules[4].imports, (std::vector<std::uint32_t>{0}));
}

namespace {
// A machine as the merge leaves it: processes of several owners (known
// already, as the plan would learn them), each running a module, each with
// its threads.
struct FairShareScan {
    HostScan scan;
    std::vector<unsigned char> buf = std::vector<unsigned char>(kSnapshotSize);
    std::unordered_map<std::string, std::uint32_t> byName;
    long long nextPid = 1;

    FairShareScan() {
        writerInit(&scan.w, buf.data(), kSnapshotSize);
        writerAlloc(&scan.w, sizeof(GlobalRecord) + 4);
        scan.ownersKnown = true;
    }
    void add(std::uint32_t uid, const std::string& program, std::uint32_t threads = 1) {
        auto [it, isNew] = byName.emplace(program, static_cast<std::uint32_t>(scan.modules.size()));
        if (isNew) {
            ModuleEntry m;
            m.name = program;
            m.read = true;
            scan.modules.push_back(m);
        }
        scan.modules[it->second].namedBy += 1;
        const auto mapped = static_cast<std::uint32_t>(scan.mappedBy.size());
        scan.mappedBy.push_back(it->second);
        scan.processList.push_back({nextPid, 1, static_cast<std::uint64_t>(nextPid), 0, 0, 0, uid, it->second,
                                    static_cast<std::uint32_t>(scan.threadRecords.size()), threads, mapped, 1,
                                    static_cast<std::uint32_t>(scan.heldBy.size()), 0, true});
        ++nextPid;
        scan.threadRecords.resize(scan.threadRecords.size() + threads);
        scan.processBytes += processRecordBytes(threads);
    }
    std::size_t kept(std::uint32_t uid) const {
        std::size_t n = 0;
        for (const ProcessEntry& e : scan.processList) n += e.owner == uid && e.kept;
        return n;
    }
    std::size_t count(std::uint32_t uid) const {
        std::size_t n = 0;
        for (const ProcessEntry& e : scan.processList) n += e.owner == uid;
        return n;
    }
};

// Plans and writes the snapshot: what was planned is what is written, within
// the buffer, every kept row keeps its name, and the closing record counts
// what was left out. (The rule itself is held over plain figures in
// test_fair_cut.cpp.)
void planAndCheck(FairShareScan& f, const std::string& what) {
    SnapshotPlan plan;
    ASSERT_TRUE(planHostSnapshot(&f.scan, &plan)) << what;
    std::size_t cut = 0;
    for (const ProcessEntry& e : f.scan.processList) {
        cut += !e.kept;
        if (e.kept) {
            EXPECT_TRUE(f.scan.modules[e.module].kept) << what << ": a kept row keeps its name";
        }
    }
    EXPECT_EQ(plan.processesCut, cut) << what;
    EXPECT_LE(plan.bytes, f.scan.w.size) << what;
    EXPECT_NE(writeProcesses(&f.scan, plan), 0u) << what;
    writeModules(&f.scan, plan);
    EXPECT_FALSE(f.scan.w.overflow) << what << ": what was planned is what fits";
    EXPECT_LE(f.scan.w.used, plan.bytes) << what;
}
}  // namespace

// Threads cost bytes, and the owner whose threads need them pays: root keeps
// every process and every name however many threads another user runs.
TEST(FairShare, ThreadsAndBorrowedNamesTakeNoOtherOwnersRows) {
    const struct {
        const char* what;
        std::uint32_t processes, threads;
    } floods[] = {{"one process of 20,000 threads", 1, 20000},
                  {"40 processes of 500 threads", 40, 500},
                  {"20 processes of 1,000 threads", 20, 1000},
                  {"9,000 processes of one thread", 9000, 1}};
    for (const auto& flood : floods) {
        FairShareScan f;
        for (int i = 0; i < 54; ++i) f.add(0, i < 20 ? "/usr/bin/bash" : "/usr/sbin/daemon" + std::to_string(i % 10), 2);
        for (std::uint32_t i = 0; i < flood.processes; ++i) f.add(1000, "/usr/bin/java", flood.threads);
        f.add(0, "/usr/bin/vumo");
        planAndCheck(f, flood.what);
        EXPECT_EQ(f.kept(0), f.count(0)) << flood.what;
        EXPECT_LT(f.kept(1000), f.count(1000)) << flood.what;
    }
    // A user who runs each of root's programs twice, then floods its own
    // share with one-off programs under long paths: root's names stay, as
    // they would without that user.
    FairShareScan f;
    for (int i = 0; i < 10; ++i) f.add(0, "/usr/sbin/daemon" + std::to_string(i));
    for (int twice = 0; twice < 2; ++twice)
        for (int i = 0; i < 10; ++i) f.add(65534, "/usr/sbin/daemon" + std::to_string(i));
    const std::string longDir = "/tmp/" + std::string(245, 'p') + "/";
    for (int i = 0; i < 1800; ++i) f.add(65534, longDir + std::to_string(i));
    planAndCheck(f, "adopted names");
    EXPECT_EQ(f.kept(0), 10u);
    EXPECT_GT(f.kept(65534), 0u) << "the flooder keeps a share too";
}
