// End to end through vumo-replay: committed images, every way of calling the
// driver, and compared byte for byte with the expected output files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "tests/sample_images.h"
#include "tests/support.h"

namespace {
const std::string kReplay = REPLAY_BINARY;
const std::string kRunner = REPLAY_RUNNER;  // an emulator for a 32-bit build, else empty

// vumo-replay with its arguments, behind the emulator where there is one.
Captured replay(std::vector<std::string> args) {
    args.insert(args.begin(), kReplay);
    if (!kRunner.empty()) args.insert(args.begin(), "/usr/bin/" + kRunner);
    return runProgram(args);
}
const std::string kImages = IMAGES_DIR;


const char* const kUsage =
    "\n\nUsage: vumo [-?adfghlmnpst]\n\n\tOptions:\n\n\t\t-? this text\n\t\t-a all information\n"
    "\t\t-d modules depedencies\n\t\t-f opened files\n\t\t-g general information\n\t\t-h shared memory\n"
    "\t\t-l long processes info\n\t\t-m modules\n\t\t-n no titles\n\t\t-p short processes info (default)\n"
    "\t\t-s 16-bit semaphores\n\t\t-t threads info\n\n";

const char* const kReplayUsage =
    "usage: vumo-replay FILE [-?adfghlmnpst]\n\tshows the snapshot kept in FILE (- for standard input) as vumo would\n";

struct ReplayCase {
    const char* name;
    const char* image;
    std::vector<std::string> args;
    const char* expected;  // file under expected/, or nullptr for the usage text
    // For a wrong argument, what vumo-replay says is wrong (then its own
    // usage line follows); none: vumo's usage text, as -? asks.
    const char* why = nullptr;
};

void PrintTo(const ReplayCase& c, std::ostream* os) {
    *os << "vumo-replay " << c.image;
    for (const std::string& a : c.args) *os << " " << a;
}

class Replay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, PrintsExactlyWhatVumoWould) {
    const ReplayCase& c = GetParam();
    std::vector<std::string> argv{kImages + "/" + c.image};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Captured r = replay(argv);
    if (c.expected == nullptr) {
        EXPECT_EQ(r.result, 9999 & 0xFF);
        EXPECT_EQ(r.out, "");
        if (c.why == nullptr) EXPECT_EQ(r.err, kUsage);
        else EXPECT_EQ(r.err, std::string("vumo-replay: ") + c.why + "\n" + kReplayUsage);
        return;
    }
    const std::string golden = kImages + "/expected/" + c.expected + ".out";
    if (std::getenv("VUMO_UPDATE_EXPECTED") != nullptr) std::ofstream(golden, std::ios::binary) << r.out;
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, readFile(golden));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Replay,
    ::testing::Values(ReplayCase{"none", "sample.img", {}, "short"}, ReplayCase{"n", "sample.img", {"-n"}, "short-n"},
                      ReplayCase{"l", "sample.img", {"-l"}, "long"}, ReplayCase{"lp", "sample.img", {"-lp"}, "long-short"},
                      ReplayCase{"l_p", "sample.img", {"-l", "-p"}, "long-short"},
                      ReplayCase{"t", "sample.img", {"-t"}, "threads"}, ReplayCase{"d", "sample.img", {"-d"}, "modules-d"},
                      ReplayCase{"m", "sample.img", {"-m"}, "modules"}, ReplayCase{"s_h", "sample.img", {"-s", "-h"}, "ipc"},
                      ReplayCase{"f_g", "sample.img", {"-f", "-g"}, "summary-files"},
                      ReplayCase{"g_f", "sample.img", {"-g", "-f"}, "summary-files"},
                      ReplayCase{"a", "sample.img", {"-a"}, "all"}, ReplayCase{"a_p", "sample.img", {"-a", "-p"}, "all-p"},
                      ReplayCase{"p_a", "sample.img", {"-p", "-a"}, "all-p"}, ReplayCase{"n_a", "sample.img", {"-n", "-a"}, "all"},
                      ReplayCase{"a_n", "sample.img", {"-a", "-n"}, "all-n"}, ReplayCase{"lnt", "sample.img", {"-lnt"}, "lnt"},
                      ReplayCase{"x_a", "sample.img", {"-x", "-a"}, "all"}, ReplayCase{"q_a", "sample.img", {"-?", "-a"}, "all"},
                      ReplayCase{"dashdash", "sample.img", {"--"}, "short"},
                      ReplayCase{"dashdash_word", "sample.img", {"--foo"}, "short"},
                      ReplayCase{"rebased", "rebased.img", {"-a"}, "all"},
                      ReplayCase{"version_2", "fleet/db1-20261216T030500Z.img", {"-a"}, "all"}, ReplayCase{"empty", "empty.img", {"-a"}, "empty-a"},
                      ReplayCase{"wide_t", "wide.img", {"-t"}, "wide-t"}, ReplayCase{"wide_lp", "wide.img", {"-lp"}, "wide-lp"},
                      ReplayCase{"unmarked_t", "wide-unmarked.img", {"-t"}, "unmarked-t"},
                      ReplayCase{"unmarked_lp", "wide-unmarked.img", {"-lp"}, "unmarked-lp"},
                      ReplayCase{"x", "sample.img", {"-x"}, nullptr, "-x: no such option"},
                      ReplayCase{"a_x", "sample.img", {"-a", "-lzx"}, nullptr, "-z: no such option"},
                      ReplayCase{"a_q", "sample.img", {"-a", "-?"}, nullptr},
                      ReplayCase{"operand", "sample.img", {"foo"}, nullptr, "foo: not an option (one operand only)"},
                      ReplayCase{"l_operand", "sample.img", {"-l", "foo"}, nullptr, "foo: not an option (one operand only)"},
                      ReplayCase{"operand_l", "sample.img", {"foo", "-l"}, nullptr, "foo: not an option (one operand only)"},
                      ReplayCase{"dashdash_operand", "sample.img", {"--", "foo"}, nullptr, "foo: not an option (one operand only)"},
                      ReplayCase{"dash", "sample.img", {"-"}, nullptr, "-: not an option (one operand only)"},
                      ReplayCase{"escape", "sample.img", {"-\x1b"}, nullptr, "a byte 0x1b in an option: no such option"}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// An image that cannot be used: the status, and one line that names the
// image, gives the message and, where it could not be read, why.
TEST(Replay, FailedSnapshotPrintsOnlyTheMessage) {
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string sample = readFile(kImages + "/sample.img");
    const std::string truncated = std::string(dir) + "/truncated.img";
    std::ofstream(truncated, std::ios::binary) << sample.substr(0, sample.size() - 1);
    const struct {
        std::string path;
        int status;
        const char* message;
    } cases[] = {
        {std::string(dir) + "/missing.img", 110,
         "VUMO0110: The snapshot image could not be opened or read. (No such file or directory)\n"},
        {truncated, 38, "VUMO0038: The snapshot image ends before the length its header gives.\n"},
        {"/etc/hostname", 11, "VUMO0011: The file is not a vumo snapshot image of a version this program reads.\n"},
        {dir, 110, "VUMO0110: The snapshot image could not be opened or read. (not a regular file)\n"},
        {"/dev/null", 110, "VUMO0110: The snapshot image could not be opened or read. (not a regular file)\n"},
        {std::string(dir) + "/a\x1b[2J.img", 110,
         "VUMO0110: The snapshot image could not be opened or read. (No such file or directory)\n"},
    };
    for (const auto& c : cases) {
        const Captured r = replay({c.path, "-a"});
        EXPECT_EQ(r.result, c.status) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        std::string shown = c.path;
        for (char& ch : shown)
            if (ch == '\x1b') ch = '?';
        EXPECT_EQ(r.err, "vumo-replay: " + shown + ": " + c.message) << c.path;
    }
    std::remove(truncated.c_str());
    rmdir(dir);
}

TEST(Replay, CommittedImagesAreWhatTheGeneratorWrites) {
    const struct {
        const char* file;
        TestSnapshot snapshot;
    } images[] = {{"sample.img", sampleSnapshot()}, {"rebased.img", sampleSnapshot(0x00400000)}, {"empty.img", emptySnapshot()},
                  {"wide.img", wideSnapshot()}, {"wide-unmarked.img", wideSnapshot(false)}};
    for (const auto& i : images) {
        const std::vector<unsigned char> bytes =
            imageBytes(i.snapshot.bytes.data(), snapshotLength(i.snapshot.bytes.data(), kSnapshotSize), i.snapshot.base);
        EXPECT_EQ(readFile(kImages + "/" + i.file), std::string(bytes.begin(), bytes.end())) << i.file;
    }
    for (FleetImage& f : fleetImages()) {
        const std::vector<unsigned char> bytes = imageBytes(
            f.snapshot.bytes.data(), snapshotLength(f.snapshot.bytes.data(), kSnapshotSize), f.snapshot.base, &f.facts);
        EXPECT_EQ(readFile(kImages + "/fleet/" + f.file), std::string(bytes.begin(), bytes.end())) << f.file;
    }
    for (ReadingsImage& r : readingsImages()) {
        const std::vector<unsigned char> beside = encodeReadings(r.readings);
        const std::vector<unsigned char> bytes =
            imageBytes(r.snapshot.bytes.data(), snapshotLength(r.snapshot.bytes.data(), kSnapshotSize),
                       r.snapshot.base, &r.facts, &beside);
        EXPECT_EQ(readFile(kImages + "/app1/" + r.file), std::string(bytes.begin(), bytes.end())) << r.file;
    }
}

// FILE is looked at before it is opened: a FIFO is never opened, so a writer
// waiting for a reader goes on waiting (opening it would let that writer in).
TEST(Replay, AFifoIsNeverOpened) {
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string fifo = std::string(dir) + "/image";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int opened[2];
    ASSERT_EQ(pipe(opened), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        close(opened[0]);
        const int fd = open(fifo.c_str(), O_WRONLY);  // blocks until someone opens it for reading
        (void)!write(opened[1], "o", 1);
        if (fd >= 0) close(fd);
        _exit(0);
    }
    close(opened[1]);
    const Captured r = replay({fifo, "-g"});
    EXPECT_EQ(r.result, 110);
    pollfd p{opened[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the FIFO was opened";
    const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer go
    waitpid(writer, nullptr, 0);
    close(release);
    close(opened[0]);
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(Replay, VersionComesFromTheBuild) {
    const Captured r = replay({"--version"});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string("vumo-replay ") + VUMO_VERSION + "\n");
}

// Options may stand before FILE as after it; without FILE, or with a word
// of "--" that is no option of ours, what is wrong and the usage line;
// --help alone prints that line on standard output.
TEST(Replay, UsageWithoutAnImageOrWithAnOptionForIt) {
    const std::string image = kImages + "/sample.img";
    EXPECT_EQ(replay({"-l", "-n", image}).out, replay({image, "-l", "-n"}).out);
    EXPECT_EQ(replay({"-l", image, "-n"}).out, replay({image, "-l", "-n"}).out);
    EXPECT_EQ(replay({"-l", "--", image}).out, replay({image, "-l"}).out);
    const struct {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{}, "no FILE"},
        {{"-a"}, "no FILE"},
        {{"-x", "-g"}, "no FILE"},
        {{""}, "an empty FILE"},
        {{"--help", image}, "--help: no such option (a file of that name is ./--help)"},
        {{"-a", "--"}, "-- and no FILE after it"},
    };
    for (const auto& c : cases) {
        const Captured r = replay(c.args);
        EXPECT_EQ(r.result, 9999 & 0xFF) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("vumo-replay: ") + c.why + "\n" + kReplayUsage);
    }
    const Captured help = replay({"--help"});
    EXPECT_EQ(help.result, 0);
    EXPECT_EQ(help.out, kReplayUsage);
    EXPECT_EQ(help.err, "");
}

// "-" reads the image from standard input, bounded as a file is: an endless
// stream is read no further than its start says an image could be.
TEST(Replay, DashReadsStandardInput) {
    const std::string image = kImages + "/sample.img";
    const Captured fromFile = replay({image, "-a"});
    const std::string program = kRunner.empty() ? kReplay : kRunner + " " + kReplay;
    const Captured fromPipe = runProgram({"/bin/sh", "-c", "cat \"$0\" | exec " + program + " - -a", image});
    EXPECT_EQ(fromPipe.result, 0) << fromPipe.err;
    EXPECT_EQ(fromPipe.out, fromFile.out);
    // No image from the first bytes on: read no further (the ceiling is a
    // gigabyte, which a 32-bit build could not even hold).
    const Captured endless = runProgram({"/bin/sh", "-c", "exec " + program + " - -g < /dev/zero"});
    EXPECT_EQ(endless.result, 11);
    EXPECT_EQ(endless.out, "");
    // An image's header, then no end: read to the length it states and a byte more.
    const Captured stated =
        runProgram({"/bin/sh", "-c", "{ head -c 20 \"$0\"; cat /dev/zero; } | exec " + program + " - -g", image});
    EXPECT_EQ(stated.result, 13);
    EXPECT_EQ(stated.out, "");
}
}  // namespace
