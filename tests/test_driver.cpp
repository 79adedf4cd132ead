/*
 * Runs the command-line program inside the test process and checks the flags it parses, its exit
 * status and the exact text on its two output streams. The system call behind the snapshot is
 * replaced through the global fakeSysState, which stands in for a failing call or fills the buffer
 * with a small made-up system. Argv turns strings into the arguments that vumoMain expects, and
 * capture collects the result and the output. Both fakeSysState and the array-allocation counter
 * are shared by the tests here, so a test that sets one puts it back at its end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "tests/fake_platform.h"
#include "tests/support.h"

// Array allocations (the listings' sorted views) fail once this many more have
// been made; -1 never.
static int arraysBeforeFailure = -1;

// Replacing this operator affects the whole test program. The counter is tested before it drops:
// with 1, the first array succeeds and leaves 0, and later ones throw until the counter is reset.
// std::vector and std::string with their default allocator use plain operator new, so they do not
// use up the count.
void* operator new[](std::size_t size) {
    if (arraysBeforeFailure == 0) throw std::bad_alloc();
    if (arraysBeforeFailure > 0) --arraysBeforeFailure;
    // malloc(0) may return null, which would look like exhaustion here, so a zero-length array
    // asks for one byte.
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
// The arrays come from malloc, so they must go back through free; the sized form is replaced too,
// to keep the pair matched.
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {
// Compared byte for byte with standard error, so a changed tab, blank line or spelling in the
// program's usage text must be repeated here.
const char* const kUsage =
    "\n\nUsage: vumo [-?adfghlmnpst]\n\n\tOptions:\n\n\t\t-? this text\n\t\t-a all information\n"
    "\t\t-d modules depedencies\n\t\t-f opened files\n\t\t-g general information\n\t\t-h shared memory\n"
    "\t\t-l long processes info\n\t\t-m modules\n\t\t-n no titles\n\t\t-p short processes info (default)\n"
    "\t\t-s 16-bit semaphores\n\t\t-t threads info\n\n";

// Owns the strings that ptrs points into. Use it in place: a copied Argv would have pointers into
// the original's strings.
struct Argv {
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> args) : storage{"vumo"} {
        storage.insert(storage.end(), args.begin(), args.end());
        // Pointers are taken only after the last insertion, because growing storage moves the
        // strings. The closing null is not counted by argc(): {"-n"} gives argc 2 and three
        // pointers.
        for (std::string& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return ptrs.data(); }
};

struct FlagCase {
    std::vector<std::string> args;
    ReportFlags expected;
};

// A command line, as a shell would show it.
std::string commandLine(const FlagCase& c) {
    std::string line = "vumo";
    for (const std::string& a : c.args) line += " " + a;
    return line;
}
// GoogleTest finds this by argument-dependent lookup, so it must stay in FlagCase's namespace for
// failures to show the command line.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << commandLine(c); }

class Flags : public ::testing::TestWithParam<FlagCase> {};

// With the usage bit set only that bit matters: nothing else is looked at.
TEST_P(Flags, FinalReportFlags) {
    Argv a(GetParam().args);
    const ReportFlags flags = parseReportFlags(a.argc(), a.argv());
    if (GetParam().expected & F_USAGE) {
        EXPECT_TRUE(flags & F_USAGE);
    } else {
        EXPECT_EQ(flags, GetParam().expected);
    }
}

// Order matters around -a, which gives 0xFFFFFB7E. A later -n adds 0x80, making 0xFFFFFBFE, but an
// earlier -n is lost, as is an earlier usage error from -x. An earlier -p survives: bit 0 is set
// in either order. Options end at "--", so the -t in "-l -- -t" counts as an operand and leads to
// usage.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Flags,
    ::testing::Values(FlagCase{{}, F_SHORT_PROCESS}, FlagCase{{"-n"}, F_SHORT_PROCESS | F_NO_TITLES},
                      FlagCase{{"-lnt"}, 0x0C2}, FlagCase{{"-a"}, 0xFFFFFB7E},
                      FlagCase{{"-a", "-p"}, 0xFFFFFB7F}, FlagCase{{"-p", "-a"}, 0xFFFFFB7F},
                      FlagCase{{"-x", "-a"}, 0xFFFFFB7E}, FlagCase{{"-?", "-a"}, 0xFFFFFB7E},
                      FlagCase{{"-n", "-a"}, 0xFFFFFB7E}, FlagCase{{"-a", "-n"}, 0xFFFFFBFE},
                      FlagCase{{"-l", "-p"}, F_PROCESS | F_SHORT_PROCESS}, FlagCase{{"-lp"}, F_PROCESS | F_SHORT_PROCESS},
                      FlagCase{{"-d"}, F_MODULES | F_DEPENDENCIES}, FlagCase{{"-f", "-g"}, F_FILES | F_SUMMARY},
                      FlagCase{{"-m", "-a", "-s", "-a"}, 0xFFFFFB7E}, FlagCase{{"--"}, F_SHORT_PROCESS},
                      FlagCase{{"--foo"}, F_SHORT_PROCESS}, FlagCase{{"-l", "--", "-t"}, F_USAGE},
                      FlagCase{{"-a", "-x"}, F_USAGE}, FlagCase{{"-a", "-?"}, F_USAGE}, FlagCase{{"-x"}, F_USAGE},
                      FlagCase{{"-"}, F_USAGE}, FlagCase{{"foo"}, F_USAGE}, FlagCase{{"-l", "foo"}, F_USAGE},
                      FlagCase{{"foo", "-l"}, F_USAGE}, FlagCase{{"--", "foo"}, F_USAGE}),
    [](const ::testing::TestParamInfo<FlagCase>& info) {
        // Test names may hold only letters, digits and underscores and must be unique, hence the
        // letter substitutes and the index: "vumo -? -a" becomes vumo_DQ_Da_7.
        std::string name;
        for (char ch : commandLine(info.param)) {
            if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
            else if (ch == ' ') name += '_';
            else if (ch == '-') name += 'D';
            else if (ch == '?') name += 'Q';
        }
        return name + "_" + std::to_string(info.index);
    });

TEST(Driver, UsagePathPrintsTextAndTakesNoSnapshot) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-x"}, {"-?"}, {"foo"}, {"-a", "-x"}}) {
        // Reset for each command line, so that the zero expected below speaks for this run alone.
        fakeSysStateCalls = 0;
        Argv a(args);
        const Captured c = capture([&] { return vumoMain(a.argc(), a.argv()); });
        EXPECT_EQ(c.result, 9999);
        EXPECT_EQ(c.err, kUsage);
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(fakeSysStateCalls, 0);
    }
}

TEST(Driver, FailedSnapshotPrintsMessageOnlyAndReturnsCode) {
    fakeSysState = [](void*, std::uint32_t) { return ERROR_SNAPSHOT_OVERFLOW; };
    Argv a({"-a"});
    const Captured c = capture([&] { return vumoMain(a.argc(), a.argv()); });
    EXPECT_EQ(c.result, 111);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "VUMO0111: The system state does not fit the 524288-byte snapshot buffer.\n");

    // A code without a message of its own still becomes the exit status and appears in the
    // fallback text.
    fakeSysState = [](void*, std::uint32_t) { return APIRET{4242}; };
    const Captured unknown = capture([&] { return vumoMain(a.argc(), a.argv()); });
    EXPECT_EQ(unknown.result, 4242);
    EXPECT_EQ(unknown.err, "VUMO4242: No text is known for error code 4242.\n");
    fakeSysState = nullptr;
}

// A snapshot with one of everything, so that every section prints a row.
APIRET oneOfEach(void* buf, std::uint32_t size) {
    EXPECT_EQ(size, kSnapshotSize);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    EXPECT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; })) << "not zero-filled";
    TestSnapshot s;
    s.global(1, 1, 1);
    s.process(7, 1, 7, 4, 0, 1, {thread(7, 0, 0x14, 2, 0, 3, 4)});
    s.alloc(4);
    s.sem16({{1, 0, 1, 1, "[sem]"}, {0, 0, 0, 0, ""}});
    s.shmem({{1, 1, 1, "/shm"}, {0, 0, 0, ""}});
    // The module lists itself as its dependency, so the indented /bin/prog line expected under -d
    // is its own name. Its number, 1, is also what gives process 7 its program path.
    s.module(1, 0x203, 4, "/bin/prog", {1});
    // These values reappear in the file row: 3 as SFN 003, 10 as the size, 0x801 as VHD 801, and
    // 0x21 as A----R.
    s.file(8, 1, OpenFileEntry{3, 1, 0, 0, 10, 0x801, 0x21}, "/etc/file");
    std::memcpy(buf, s.bytes.data(), kSnapshotSize);
    return NO_ERROR;
}

TEST(Driver, SectionsComeInFixedOrderWhateverTheOptions) {
    fakeSysState = oneOfEach;
    const char* const titles[] = {"-== Summary ==-",        "-== Processes list ==-", "-== 16-bit Semaphores ==-",
                                  "-== Shared memory ==-", "-== Modules ==-",        "-== Opened files ==-"};
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-a"}, {"-f", "-m", "-h", "-s", "-l", "-g", "-d"}}) {
        Argv a(args);
        const Captured c = capture([&] { return vumoMain(a.argc(), a.argv()); });
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.err, "");
        std::size_t at = 0;
        for (const char* t : titles) {
            const std::size_t found = c.out.find(t, at);
            ASSERT_NE(found, std::string::npos) << t;
            // Each search starts at the previous title, so a section printed too early is not
            // found and the test fails.
            at = found;
        }
        EXPECT_NE(c.out.find("                 /bin/prog\n"), std::string::npos) << "dependency lines";
    }

    // Comparing the entire output also proves that sections not asked for print nothing.
    Argv gf({"-g", "-f"});
    const Captured c = capture([&] { return vumoMain(gf.argc(), gf.argv()); });
    EXPECT_EQ(c.out,
              "\n              -== Summary ==-\n\n Processes: 1, threads: 1, modules: 1\n"
              "\n                  -== Opened files ==-\n\n"
              "OCnt SFN RCnt Flgs AccM VHD Attrib    Size     Full path\n"
              "---- --- ---- ---- ---- --- ------ ---------- -----------\n\n"
              "   1 003    1 0000 0000 801 A----R         10 /etc/file\n");

    // Both process listings: the long one first, then the short one, from one index.
    Argv lp({"-lnp"});
    const Captured both = capture([&] { return vumoMain(lp.argc(), lp.argv()); });
    EXPECT_EQ(both.out, "0007 0001 0007 DET 000   1        3        4 /bin/prog\n0007 0007 /bin/prog\n");
    fakeSysState = nullptr;
}

// Memory that runs out in a listing ends the run in order: what was printed
// before stays printed, one line goes to standard error, the status says so.
TEST(Driver, RunningOutOfMemoryEndsInOrder) {
    fakeSysState = oneOfEach;
    Argv a({"-lnm"});
    arraysBeforeFailure = 1;  // the process index is made, the module list is not
    const Captured c = capture([&] { return programEntry("vumo", vumoMain, a.argc(), a.argv()); });
    // Reset before the checks, since at 0 an array allocation made by the test framework itself
    // would throw.
    arraysBeforeFailure = -1;
    EXPECT_EQ(c.result, kOutOfMemoryStatus);
    EXPECT_EQ(c.out, "0007 0001 0007 DET 000   1        3        4 /bin/prog\n");
    EXPECT_EQ(c.err, "vumo: out of memory\n");
    // The run after it starts afresh.
    const Captured again = capture([&] { return programEntry("vumo", vumoMain, a.argc(), a.argv()); });
    EXPECT_EQ(again.result, 0);
    // The module row missing from the failed run is back, after the same process row.
    EXPECT_EQ(again.out, "0007 0001 0007 DET 000   1        3        4 /bin/prog\n0001 0203    4 /bin/prog\n");
    fakeSysState = nullptr;
}
}  // namespace
