// A run that runs out of descriptors, memory or stack fails with a code and a
// message; it never reports what it happened to read as the whole machine.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support.h"

namespace {
const std::string kVumo = VUMO_BINARY;

// In a PID namespace of its own the machine is a fixed set of processes (a
// shell and its sleepers), so a full run always gives the same counts. The
// script prints one line per limit: the limit, the status and the summary.
Captured sweep(const std::string& limit, const std::string& full, const std::string& values) {
    const std::string script =
        "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do sleep 60 >/dev/null 2>&1 & done\n"
        "run() { (exec 2>/dev/null; ulimit " + limit + " \"$1\" && exec " + kVumo + " -g -n); }\n"
        "echo \"full 0 $(run " + full + ")\"\n"
        "for v in " + values + "; do out=$(run $v); echo \"$v $? $out\"; done\n";
    return runProgram({"/usr/bin/unshare", "-pf", "--mount-proc", "/bin/sh", "-c", script});
}

// The summary without the thread count: vumo's own threads are part of the
// machine, and how many workers it could start depends on the limit.
std::string withoutThreads(const std::string& summary) {
    const std::size_t from = summary.find(" threads: "), to = summary.find(", modules: ");
    return from == std::string::npos || to == std::string::npos ? summary : summary.substr(0, from) + summary.substr(to);
}

// Every limited run either saw the whole machine or failed with `code` and
// printed nothing; both happen somewhere in the sweep.
void expectWholeOrFailed(const Captured& c, const std::string& code) {
    std::istringstream in(c.out);
    std::string line, full;
    std::getline(in, line);
    ASSERT_EQ(line.rfind("full 0  Processes: ", 0), 0u) << c.out << c.err;
    full = line.substr(7);
    std::set<std::string> outcomes;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string value, status;
        fields >> value >> status;
        const std::string rest = line.substr(value.size() + status.size() + 2);
        if (status == "0") EXPECT_EQ(withoutThreads(rest), withoutThreads(full)) << "a partial machine at " << value;
        else if (status == "127") EXPECT_EQ(rest, "") << "at " << value;  // the loader could not even start vumo
        else EXPECT_EQ(line, value + " " + code + " ") << "at " << value;
        outcomes.insert(status);
    }
    EXPECT_TRUE(outcomes.count("0") && outcomes.count(code)) << c.out;
}

TEST(RunningOut, TooFewDescriptorsFailWithFour) {
    const Captured c = sweep("-n", "4096", "5 6 7 8 9 10 11 12 14 16 20 24 32");
    if (c.err.find("unshare") != std::string::npos) GTEST_SKIP() << "no PID namespace here: " << c.err;
    expectWholeOrFailed(c, "4");
}

TEST(RunningOut, TooLittleMemoryFailsWithEight) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#else
    const Captured c = sweep("-v", "unlimited", "3000 3500 4000 4500 5000 5500 6000 7000 8000 12000 20000");
    if (c.err.find("unshare") != std::string::npos) GTEST_SKIP() << "no PID namespace here: " << c.err;
    expectWholeOrFailed(c, "8");
#endif
}

TEST(RunningOut, AShellsStackLimitDoesNotReachTheWorkers) {
    // 32 KiB, not less: the dynamic loader (and a sanitizer's start) runs on
    // the main thread's stack before any of our code, and where the kernel
    // puts that stack's top within its page is random; at 16 KiB it overflows
    // there about one run in fifty. Workers that followed the limit would
    // still fail at 32 KiB on every run.
    const char* const limits[] = {"32", "400"};
    for (const char* limit : limits) {
        const Captured c = runProgram({"/bin/sh", "-c", std::string("ulimit -s ") + limit + " && exec " + kVumo + " -a"});
        EXPECT_EQ(c.result, 0) << limit << c.err;
        EXPECT_NE(c.out.find("-== Opened files ==-"), std::string::npos) << limit;
    }
}
}  // namespace
