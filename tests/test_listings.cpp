/*
 * Each test builds a small snapshot in memory with the TestSnapshot helpers, runs one report or
 * lookup function over it, and compares the result, for the reports the captured output, exactly.
 * Column widths, blank lines and sort order are therefore all part of what is checked. Records go
 * into the fixture's snapshot first and the report runs afterwards. A title argument of 0 prints
 * the headings and 0x80 leaves them out. The process list is global state outside the snapshot, so
 * it is released after each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "reports/reports.h"
#include "tests/support.h"

namespace {
class Listings : public ::testing::Test {
protected:
    TestSnapshot s;
    // Clearing the pointer and the count, not only freeing the array, lets this run twice: one
    // test calls it by hand before it reports on a second snapshot, and the framework still calls
    // it at the end.
    void TearDown() override {
        delete[] processList;
        processList = nullptr;
        processCount = 0;
    }
    // Takes a plain function pointer, so only lambdas without captures fit. dumpProcess has an
    // extra mode argument and is wrapped in such a lambda to fix it, 0 for processes alone or 2
    // for their threads as well.
    std::string run(void (*fn)(const QTOPLEVEL*, int), int noTitles) {
        return capture([&] { fn(s.top(), noTitles); return 0; }).out;
    }
};

const char* const kShortTitle = "\n-== Processes list ==-\n\n PID  SID  Executable\n---- ---- ------------\n\n";
const char* const kLongTitle =
    "\n                 -== Processes list ==-\n\n PID PPID  SID Typ Sta Ths  SysTime  UsrTime Executable\n"
    "---- ---- ---- --- --- --- -------- -------- ----------\n\n";
const char* const kThreadTitle =
    "\n                        -== Processes list ==-\n\n PID PPID  SID Typ Sta Ths TID Slot Pri Sta  Block    "
    "SysTime  UsrTime\n---- ---- ---- --- --- --- --- ---- --- --- -------- -------- --------\n\n";

TEST_F(Listings, ShortListSortsPidsAsUnsigned) {
    s.module(1, 0, 0, "/bin/a", {});
    s.module(2, 0, 0, "/bin/b", {});
    s.process(0x0005, 1, 5, 4, 0, 1, {thread(1, 0, 0, 0, 0, 0, 0)});
    s.process(0x8001, 1, 0x12345, 4, 0, 2, {thread(1, 0, 0, 0, 0, 0, 0)});
    s.process(0x0003, 1, 3, 4, 0, 9, {});
    EXPECT_EQ(run(dumpShortProcess, 0), std::string(kShortTitle) +
                                            "0003 0003 ???\n0005 0005 /bin/a\n8001 12345 /bin/b\n");
}

TEST_F(Listings, EmptyProcessSectionPrintsTitleAlone) {
    EXPECT_EQ(run(dumpShortProcess, 0), kShortTitle);
    EXPECT_EQ(run(dumpShortProcess, 0x80), "");
    // A first record whose type word is not 1 is no process either.
    TearDown();
    // A separate snapshot whose only process record is then spoiled, so the walk has to stop at
    // its very first record.
    TestSnapshot other;
    const Addr a = other.process(1, 0, 1, 4, 0, 1, {});
    other.at<ProcessRecord>(a)->recType = 2;
    EXPECT_EQ(capture([&] { dumpProcess(other.top(), 0, 0x80); return 0; }).out, "");
}

// Process 2 has system times 0x80000000 + 0x80000000 and user times 1 + 0xFFFFFFFF; both sums are
// 2^32 and print as 0. Status 1fff takes four digits where three are usual, pushing the rest of
// the row along.
TEST_F(Listings, LongListWithoutThreadsSumsTimesAndWidens) {
    s.module(1, 0, 0, "/bin/a", {});
    // Times of 2^31 and more print negative; the sums wrap modulo 2^32.
    s.process(2, 1, 2, 5, 0x1FFF, 1,
              {thread(1, 0, 0, 0, 0, 0x80000000u, 1), thread(2, 0, 0, 0, 0, 0x80000000u, 0xFFFFFFFFu)});
    s.process(1, 0, 1, 0xFFFFFFFFu, 0, 1, {});  // zero threads: the next process is at its threadRecs
    s.process(3, 2, 3, 0, 0, 1, {thread(3, 0, 0, 0, 0, 7, 8)});
    EXPECT_EQ(run([](const QTOPLEVEL* t, int n) { dumpProcess(t, 0, n); }, 0),
              std::string(kLongTitle) +
                  "0001 0000 0001 ??? 000   0        0        0 /bin/a\n"
                  "0002 0001 0002 ??? 1fff   2        0        0 /bin/a\n"
                  "0003 0002 0003  FS 000   1        7        8 /bin/a\n");
}

// The sums get a line of their own only under a process with several threads: process 2 has one
// thread and no such line. Thread ids print in decimal (1000), slots, priorities and states in hex
// (ffff, 1fff, 0ff).
TEST_F(Listings, LongListWithThreads) {
    s.module(1, 0, 0, "/bin/a", {});
    s.process(1, 0, 1, 4, 0, 1, {});
    s.process(2, 1, 1, 2, 0x10, 1, {thread(2, 1, 0x14, 2, 0xABCDEF01u, 10, 20)});
    // System times 1 + 3 + 0xFFFFFFFF wrap to 3 although the last one prints as -1 in its own row;
    // user times 2 + 4 + 0 give 6.
    s.process(3, 1, 1, 1, 0, 1,
              {thread(3, 0, 0x114, 1, 0, 1, 2), thread(1000, 0x1FFFF & 0xFFFF, 0x1FFF, 255, 0, 3, 4),
               thread(5, 1, 0, 0, 0, 0xFFFFFFFFu, 0)});
    EXPECT_EQ(run([](const QTOPLEVEL* t, int n) { dumpProcess(t, 2, n); }, 0),
              std::string(kThreadTitle) +
                  "0001 0000 0001 DET 000   0 /bin/a\n"
                  "0002 0001 0001 VIO 010   1 /bin/a\n"
                  "                           002 0001 014 002 abcdef01       10       20\n"
                  "0003 0001 0001 DOS 000   3 /bin/a\n"
                  "                           003 0000 114 001 00000000        1        2\n"
                  "                           1000 ffff 1fff 0ff 00000000        3        4\n"
                  "                           005 0001 000 000 00000000       -1        0\n" +
                  std::string(53, ' ') + "       3        6\n");
}

TEST_F(Listings, TypeNames) {
    // Codes 5 and -1 lie just outside the known range at either end. The leading spaces belong to
    // the names and keep the column three wide.
    const std::pair<int, const char*> cases[] = {{0, " FS"}, {1, "DOS"}, {2, "VIO"}, {3, " PM"},
                                                 {4, "DET"}, {5, "???"}, {-1, "???"}};
    for (const auto& [code, name] : cases) EXPECT_STREQ(type(code), name) << code;
}

TEST_F(Listings, ModuleLookupTakesFirstInChainOrder) {
    EXPECT_STREQ(module(1, s.top()), "???");  // empty chain
    s.module(7, 0, 0, "/first", {});
    s.module(7, 0, 0, "/second", {});
    EXPECT_STREQ(module(7, s.top()), "/first");
    // The handle is compared whole: cut to 16 bits, 0x10007 would wrongly find module 7.
    EXPECT_STREQ(module(0x10007, s.top()), "???");
}

// The plain chain walk serves as the reference. Handle 5 occurs three times and must give "/a",
// its first holder, so sorting the index must not lose chain order among equals. Handle 3 is
// absent, and 0x10000 and 0x10005 must not match 0 and 5.
TEST_F(Listings, IndexedModuleLookupAnswersAsTheChainWalk) {
    // Handles repeated and out of order, as an image may hold them.
    const std::uint16_t handles[] = {5, 2, 5, 0xFFFF, 0, 2, 9, 5, 1};
    const char* names[] = {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h", "/i"};
    for (std::size_t i = 0; i < std::size(handles); ++i) s.module(handles[i], 0, 0, names[i], {});
    ModuleIndex index;
    // The index is built once the chain is complete, since it is expected to cover every module
    // added above.
    indexModules(s.top(), &index);
    for (unsigned long h : {0ul, 1ul, 2ul, 3ul, 5ul, 9ul, 0xFFFFul, 0x10000ul, 0x10005ul})
        EXPECT_STREQ(module(h, s.top(), index), module(h, s.top())) << h;
}

TEST_F(Listings, ModulesSortedWithDependencies) {
    s.module(3, 0x0203, 4, "/lib/c.so", {});
    s.module(1, 0x0202, 10000, "/bin/a", {3, 9, 2});
    s.module(2, 0x0103, 2, "/lib/b.so", {3});
    const char* const title = "\n   -== Modules ==-\n\nHndl Type Segs  Path\n---- ---- ---- ------\n\n";
    const std::string rows = "0001 0202 10000 /bin/a\n0002 0103    2 /lib/b.so\n0003 0203    4 /lib/c.so\n";
    EXPECT_EQ(capture([&] { dumpModules(s.top(), 0, 0); return 0; }).out, title + rows);
    // 0x100 in the last argument adds the import lines; with 0 only the module rows appear.
    EXPECT_EQ(capture([&] { dumpModules(s.top(), 0x80, 0x100); return 0; }).out,
              "0001 0202 10000 /bin/a\n"
              "                 /lib/c.so\n                 ???\n                 /lib/b.so\n"
              "0002 0103    2 /lib/b.so\n                 /lib/c.so\n"
              "0003 0203    4 /lib/c.so\n");
}

TEST_F(Listings, EmptyModuleChain) {
    EXPECT_EQ(capture([&] { dumpModules(s.top(), 0x80, 0x100); return 0; }).out, "");
}

TEST_F(Listings, SemaphoresSkipTheClosingRecord) {
    const char* const title =
        "\n -== 16-bit Semaphores ==-\n\nIndx  Req  Flag Ref   Name\n---- ----- ---- ---- ------\n\n";
    // The last record ends the list and is not listed. Its index, 1, is the lowest, so if it were
    // counted it would show up as the first row.
    s.sem16({{9, 65535, 0xAB, 0xFF, "late"}, {2, 3, 1, 0x10, "early"}, {2, 0, 0, 0, "twin"}, {1, 0, 0, 0, "closing"}});
    const std::string out = run(dumpSema16, 0);
    EXPECT_EQ(out.substr(0, std::string(title).size()), title);
    const std::string rows = out.substr(std::string(title).size());
    // Equal keys keep no defined order, so only their neighbourhood is checked.
    EXPECT_TRUE(rows == "0002     3  01   10  early\n0002     0  00   00  twin\n0009 65535  ab   ff  late\n" ||
                rows == "0002     0  00   00  twin\n0002     3  01   10  early\n0009 65535  ab   ff  late\n")
        << rows;

    // A single record is itself the closing one, so only the title remains.
    TestSnapshot one;
    one.sem16({{1, 0, 0, 0, "only"}});
    EXPECT_EQ(capture([&] { dumpSema16(one.top(), 0); return 0; }).out, title);
    TestSnapshot none;
    EXPECT_EQ(capture([&] { dumpSema16(none.top(), 0x80); return 0; }).out, "");
}

TEST_F(Listings, SharedMemorySkipsTheClosingRecord) {
    const char* const title = "\n-== Shared memory ==-\n\nHndl  Sel  Ref   Name\n---- ---- ----- ------\n\n";
    // Rows are sorted by handle, 2 before 0x12, and the closing record again has the lowest handle
    // so that listing it would be noticed.
    s.shmem({{0x12, 0xFFFF, 65535, "/b"}, {0x02, 1, 2, "/a"}, {0x01, 0, 0, "closing"}});
    EXPECT_EQ(run(dumpShmem, 0), std::string(title) + "0002 0001     2 /a\n0012 ffff 65535 /b\n");
    EXPECT_EQ(run(dumpShmem, 0x80), "0002 0001     2 /a\n0012 ffff 65535 /b\n");
    TestSnapshot one;
    one.shmem({{1, 0, 0, "only"}});
    EXPECT_EQ(capture([&] { dumpShmem(one.top(), 0x80); return 0; }).out, "");
}

// The six low bits each have a fixed position, from 0x20 for A down to 0x01 for R, with a dash
// where the bit is clear. Bits above them, such as 0x40, are ignored.
TEST_F(Listings, AttributeLetters) {
    EXPECT_STREQ(attrib(0x3F), "ADLSHR");
    EXPECT_STREQ(attrib(0x21), "A----R");
    EXPECT_STREQ(attrib(0), "------");
    // The pointer stays valid but its text changes with the next call, so a caller must use or
    // copy the result first. The check before that next call depends on this order.
    const char* first = attrib(0x40);
    EXPECT_STREQ(first, "------");
    EXPECT_EQ(attrib(0x10), first);  // one buffer, overwritten by each call
    EXPECT_STREQ(first, "-D----");
}

TEST_F(Listings, FilesInChainOrderUntilTypeWordIsNot8) {
    // The size is the fifth field of the entry but the last number in the row. Counts and sizes
    // from 0x80000000 up print as negative numbers.
    s.file(8, 2, OpenFileEntry{3, 1, 0x8002, 2, 0x80000000u, 0x801, 0x21}, "/z");
    s.file(8, 0x80000000u, OpenFileEntry{0x1FFF, 65535, 0x12345, 0x10000, 5, 0x1000, 0x10}, "/a dir");
    // Type 7 ends the walk rather than being skipped, which is why the valid type 8 record after
    // it is not listed either.
    s.file(7, 1, OpenFileEntry{}, "/not listed");
    s.file(8, 1, OpenFileEntry{}, "/after the end");
    EXPECT_EQ(run(dumpFiles, 0),
              "\n                  -== Opened files ==-\n\n"
              "OCnt SFN RCnt Flgs AccM VHD Attrib    Size     Full path\n"
              "---- --- ---- ---- ---- --- ------ ---------- -----------\n\n"
              "   2 003    1 8002 0002 801 A----R -2147483648 /z\n"
              "-2147483648 1fff 65535 12345 10000 1000 -D----          5 /a dir\n");
    TestSnapshot none;
    EXPECT_EQ(capture([&] { dumpFiles(none.top(), 0x80); return 0; }).out, "");
}

TEST_F(Listings, Summary) {
    // The thread count comes first here, while the printed line starts with the processes.
    s.global(0x80000000u, 12, 3);
    EXPECT_EQ(run(dumpSummary, 0),
              "\n              -== Summary ==-\n\n Processes: 12, threads: -2147483648, modules: 3\n");
    EXPECT_EQ(run(dumpSummary, 0x80), " Processes: 12, threads: -2147483648, modules: 3\n");
}

TEST_F(Listings, WalksStopAtTheBufferEdge) {
    // A chain that points past the buffer ends there instead of reading beyond it.
    s.module(1, 0, 0, "/a", {});
    // The address is still inside the buffer, but only four bytes remain there, too few for a
    // module record. A check of the start address alone would let the read run over the end.
    s.at<ModuleRecord>(s.lastModule)->next = kAddressBase + kSnapshotSize - 4;
    s.process(1, 0, 1, 4, 0, 1, {});
    // With no threads, the next process is looked for at threadRecs, here eight bytes before the
    // end. The walk must stop there and still print the process already found, with its name from
    // the damaged module chain.
    s.at<ProcessRecord>(s.top()->processRec)->threadRecs = kAddressBase + kSnapshotSize - 8;
    EXPECT_EQ(capture([&] { dumpModules(s.top(), 0x80, 0); return 0; }).out, "0001 0000    0 /a\n");
    EXPECT_EQ(run(dumpShortProcess, 0x80), "0001 0001 /a\n");
}
}  // namespace
