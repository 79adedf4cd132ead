// One snapshot of this machine, printed by the driver as vumo prints it and
// kept as an image: vumo-replay must print the very same bytes from it.
// The live snapshot call is wrapped at link time to keep a copy of what it
// filled in.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/image.h"
#include "tests/support.h"

extern "C" APIRET __real_DosQuerySysState(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, void*, std::uint32_t);

namespace {
std::vector<unsigned char> lastSnapshot;
}

extern "C" APIRET __wrap_DosQuerySysState(std::uint32_t list, std::uint32_t level, std::uint32_t pid,
                                          std::uint32_t tid, void* buf, std::uint32_t size) {
    const APIRET rc = __real_DosQuerySysState(list, level, pid, tid, buf, size);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    lastSnapshot.assign(bytes, bytes + size);
    return rc;
}

namespace {
const std::string kReplay = REPLAY_BINARY;
const std::string kCapture = CAPTURE_BINARY;

TEST(Capture, ThisMachineReplaysToTheSameBytes) {
    char dir[] = "/tmp/vumo-capture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = std::string(dir) + "/now.img";
    for (const char* option : {"-a", "-lp"}) {
        char a0[] = "vumo";
        std::string a1 = option;
        char* argv[] = {a0, a1.data(), nullptr};
        const Captured live = capture([&] { return vumoMain(2, argv); });
        ASSERT_EQ(live.result, 0) << live.err;
        ASSERT_EQ(writeImage(image.c_str(), lastSnapshot.data(), snapshotLength(lastSnapshot.data(), kSnapshotSize)), 0);
        const Captured replayed = runProgram({kReplay, image, option});
        EXPECT_EQ(replayed.result, 0);
        EXPECT_EQ(replayed.err, "");
        EXPECT_EQ(replayed.out, live.out) << option;
    }
    unlink(image.c_str());
    rmdir(dir);
}

TEST(Capture, WritesTheImageWholeOrNotAtAll) {
    char dir[] = "/tmp/vumo-capture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = std::string(dir) + "/machine.img";
    const Captured ok = runProgram({kCapture, image});
    EXPECT_EQ(ok.result, 0) << ok.err;
    EXPECT_EQ(ok.out + ok.err, "");
    const Captured replayed = runProgram({kReplay, image, "-g", "-n"});
    EXPECT_EQ(replayed.result, 0);
    EXPECT_EQ(replayed.out.rfind(" Processes: ", 0), 0u) << replayed.out;

    // Nothing but the image is left in the directory: no temporary file.
    std::vector<std::string> names;
    DIR* d = opendir(dir);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"machine.img"});

    const std::string unwritable = std::string(dir) + "/no/such/dir/x.img";
    const Captured bad = runProgram({kCapture, unwritable});
    EXPECT_EQ(bad.result, 29);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "vumo-capture: cannot write " + unwritable + ": No such file or directory\n");
    EXPECT_NE(access(unwritable.c_str(), F_OK), 0);

    const Captured usage = runProgram({kCapture});
    EXPECT_EQ(usage.result, 9999 & 0xFF);
    EXPECT_EQ(usage.err, "usage: vumo-capture FILE\n\tkeeps this machine's snapshot in FILE for vumo-replay\n");
    unlink(image.c_str());
    rmdir(dir);
}
}  // namespace
