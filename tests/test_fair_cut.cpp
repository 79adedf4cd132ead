// The fair cut as vumo(1) states it (fair_cut_rule.h), held over random
// machines with floods of every kind, and over the report's two floods.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "platform/capacity/capacity.h"
#include "tests/fair_cut_rule.h"

namespace {
// A random machine: owners (root, a few users, a flooder), processes of any
// weight and age, programs of their own, shared or another's, libraries and
// files private or shared, IPC objects; and a flood of one or more kinds by
// one user.
CutInput randomMachine(std::mt19937* random, int round) {
    auto pick = [random](std::uint32_t n) { return static_cast<std::uint32_t>((*random)() % n); };
    CutInput in;
    const std::uint32_t owners = 2 + pick(4), flooder = 65534;
    const std::uint32_t sharedModules = 20, sharedFiles = 10;
    for (std::uint32_t m = 0; m < sharedModules; ++m) in.moduleBytes.push_back(20 + pick(300));
    for (std::uint32_t f = 0; f < sharedFiles; ++f) in.fileBytes.push_back(40 + pick(280));
    const int floods = pick(64);  // which kinds: bit by bit
    auto process = [&](std::uint32_t owner, std::uint32_t threads, std::uint32_t privateModules, std::uint32_t privateFiles) {
        CutInput::Process p;
        p.owner = owner;
        p.start = pick(1000000);
        p.pid = pick(4000000);
        p.bytes = 36 + 28ull * threads;
        p.firstModule = static_cast<std::uint32_t>(in.modulesOf.size());
        // The row's name: a shared program, or one of its own (a long path).
        if (pick(2) == 0) {
            in.modulesOf.push_back(pick(sharedModules));
        } else {
            in.modulesOf.push_back(static_cast<std::uint32_t>(in.moduleBytes.size()));
            in.moduleBytes.push_back(pick(20) == 0 ? kCannotKeep : 20 + pick(260));
        }
        for (std::uint32_t k = 0, n = pick(4); k < n; ++k) in.modulesOf.push_back(pick(sharedModules));
        for (std::uint32_t k = 0; k < privateModules; ++k) {
            in.modulesOf.push_back(static_cast<std::uint32_t>(in.moduleBytes.size()));
            in.moduleBytes.push_back(pick(10) == 0 ? kCannotKeep : 20 + pick(600));
        }
        p.moduleCount = static_cast<std::uint32_t>(in.modulesOf.size()) - p.firstModule;
        p.firstFile = static_cast<std::uint32_t>(in.filesOf.size());
        for (std::uint32_t k = 0, n = pick(3); k < n; ++k) in.filesOf.push_back(pick(sharedFiles));
        for (std::uint32_t k = 0; k < privateFiles; ++k) {
            in.filesOf.push_back(static_cast<std::uint32_t>(in.fileBytes.size()));
            in.fileBytes.push_back(pick(10) == 0 ? kCannotKeep : 40 + pick(280));
        }
        p.fileCount = static_cast<std::uint32_t>(in.filesOf.size()) - p.firstFile;
        in.processes.push_back(p);
    };
    for (std::uint32_t o = 0; o < owners; ++o) {
        const std::uint32_t uid = o == 0 ? 0 : 1000 + o;
        for (std::uint32_t k = 0, n = 1 + pick(60); k < n; ++k) process(uid, 1 + pick(8), pick(3), pick(3));
        for (std::uint32_t k = 0, n = pick(5); k < n; ++k) in.semaphores.push_back({uid, 20 + pick(40)});
        for (std::uint32_t k = 0, n = pick(5); k < n; ++k) in.sharedMemory.push_back({uid, 12 + pick(40)});
    }
    // The floods, by one user.
    if (floods & 1) for (int k = 0; k < 2000; ++k) process(flooder, 1, 0, 0);                 // processes
    if (floods & 2) for (int k = 0; k < 10; ++k) process(flooder, 1000 + pick(2000), 0, 0);   // threads
    if (floods & 4) for (int k = 0; k < 300; ++k) process(flooder, 1, 1, 0);                  // program paths
    if (floods & 8) process(flooder, 1, 0, 3000);                                              // descriptors
    if (floods & 16) process(flooder, 1, 3000, 0);                                             // mapped files
    if (floods & 32) {                                                                         // SysV and POSIX objects
        for (int k = 0; k < 5000; ++k) in.semaphores.push_back({flooder, 40});
        for (int k = 0; k < 5000; ++k) in.sharedMemory.push_back({flooder, 20});
    }
    // The room: from a tight one to one where little is cut.
    const std::uint64_t rooms[] = {20000, 60000, 200000, 500000};
    in.room = rooms[round % 4];
    return in;
}
}  // namespace

TEST(FairCut, RandomMachinesWithFloodsOfEveryKindKeepTheRule) {
    std::mt19937 random(20261217);
    for (int round = 0; round < 400; ++round) {
        const CutInput in = randomMachine(&random, round);
        const CutResult out = planCut(in);
        const std::string broken = fairCutBroken(in, out);
        ASSERT_EQ(broken, "") << "round " << round;
    }
}

// The two floods of the report, in plain figures: root's init (many threads)
// and daemon, started first, stay whole beside another user's thousands of
// set-user-ID processes (charged to that user, the real one) and its
// thousands of one-off programs under long paths; and root's open files and
// IPC objects stay too.
TEST(FairCut, BorrowedNamesAndLongProgramsTakeNothingOfRoots) {
    CutInput in;
    in.room = 480000;
    auto add = [&](std::uint32_t owner, std::uint64_t start, std::uint32_t threads, std::uint64_t nameBytes,
                   std::vector<std::uint32_t> files) {
        CutInput::Process p;
        p.owner = owner;
        p.start = start;
        p.pid = static_cast<std::uint32_t>(in.processes.size() + 1);
        p.bytes = 36 + 28ull * threads;
        p.firstModule = static_cast<std::uint32_t>(in.modulesOf.size());
        in.modulesOf.push_back(static_cast<std::uint32_t>(in.moduleBytes.size()));
        in.moduleBytes.push_back(nameBytes);
        p.moduleCount = 1;
        p.firstFile = static_cast<std::uint32_t>(in.filesOf.size());
        in.filesOf.insert(in.filesOf.end(), files.begin(), files.end());
        p.fileCount = static_cast<std::uint32_t>(files.size());
        in.processes.push_back(p);
    };
    for (std::uint32_t f = 0; f < 21; ++f) in.fileBytes.push_back(80);
    add(0, 1, 48, 40, {0, 1, 2});       // init
    add(0, 50, 4, 40, {3, 4, 5, 6});    // a daemon
    for (std::uint32_t k = 0; k < 20; ++k) add(0, 100 + k, 1, 40, {7 + (k % 14)});
    in.semaphores.push_back({0, 40});
    in.sharedMemory.push_back({0, 30});
    for (std::uint32_t k = 0; k < 4500; ++k) add(65534, 1000 + k, 1, 40, {});  // su, charged to its real user
    for (std::uint32_t k = 0; k < 10; ++k) add(65534, 9000 + k, 1000, 40, {});
    for (std::uint32_t k = 0; k < 2500; ++k) add(65534, 20000 + k, 1, 230, {});  // one-off programs, long paths
    const CutResult out = planCut(in);
    EXPECT_EQ(fairCutBroken(in, out), "");
    for (std::size_t i = 0; i < 22; ++i) EXPECT_TRUE(out.processes[i]) << "root's process " << i;
    for (std::size_t f = 0; f < 21; ++f) EXPECT_TRUE(out.files[f]) << "root's file " << f;
    EXPECT_TRUE(out.semaphores[0]);
    EXPECT_TRUE(out.sharedMemory[0]);
    EXPECT_FALSE(out.processes.back()) << "the flood is cut";
}
