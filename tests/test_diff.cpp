// vumo-diff: the committed image pairs against their expected output, its
// command line and errors, and two images of this machine around a process
// that the test starts.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "snapshot/module.h"
#include "reports/usage.h"
#include "tests/sample_images.h"
#include "tests/support.h"

namespace {
const std::string kDiff = DIFF_BINARY;
const std::string kCapture = CAPTURE_BINARY;
const std::string kChild = CHILD_BINARY;
const std::string kReplay = REPLAY_BINARY;
const std::string kImages = IMAGES_DIR;

struct DiffCase {
    const char* name;
    const char* before;
    const char* after;
    std::vector<std::string> args;
    const char* expected;  // file under expected/, or nullptr for no output
};

void PrintTo(const DiffCase& c, std::ostream* os) {
    *os << "vumo-diff " << c.before << " " << c.after;
    for (const std::string& a : c.args) *os << " " << a;
}

class Diff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(Diff, ShowsWhatChangedByIdentity) {
    const DiffCase& c = GetParam();
    std::vector<std::string> argv{kDiff, kImages + "/" + c.before, kImages + "/" + c.after};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Captured r = runProgram(argv);
    EXPECT_EQ(r.err, "");
    if (c.expected == nullptr) {
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, "");
        return;
    }
    const std::string golden = kImages + "/expected/" + c.expected + ".out";
    if (std::getenv("VUMO_UPDATE_EXPECTED") != nullptr) std::ofstream(golden, std::ios::binary) << r.out;
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, readFile(golden));
}

INSTANTIATE_TEST_SUITE_P(
    ImagePairs, Diff,
    ::testing::Values(
        DiffCase{"every_section", "diff-before.img", "diff-after.img", {}, "diff-all"},
        DiffCase{"the_other_way", "diff-after.img", "diff-before.img", {}, "diff-reversed"},
        DiffCase{"threads", "diff-before.img", "diff-after.img", {"-t"}, "diff-t"},
        DiffCase{"long_and_short", "diff-before.img", "diff-after.img", {"-lp"}, "diff-lp"},
        DiffCase{"modules_no_titles", "diff-before.img", "diff-after.img", {"-m", "-n"}, "diff-m-n"},
        DiffCase{"summary", "diff-before.img", "diff-after.img", {"-g"}, "diff-g"},
        DiffCase{"itself", "diff-before.img", "diff-before.img", {"-a"}, nullptr},
        DiffCase{"version_1_and_2", "sample.img", "fleet/db1-20261216T030500Z.img", {"-a"}, nullptr},
        DiffCase{"same_things", "same-before.img", "same-after.img", {}, nullptr},
        DiffCase{"same_things_a", "same-before.img", "same-after.img", {"-a"}, nullptr},
        DiffCase{"same_things_t", "same-before.img", "same-after.img", {"-t"}, nullptr},
        DiffCase{"same_things_lp", "same-before.img", "same-after.img", {"-lp"}, nullptr},
        // PID 600 is another process of the same program an hour later (its
        // start says so): an ended and a started process, not one.
        DiffCase{"reused_pid", "app1/app1-20261216T030000Z.img", "app1/app1-20261216T040000Z.img", {"-p"}, "diff-reused-pid"},
        DiffCase{"reused_pid_l", "app1/app1-20261216T030000Z.img", "app1/app1-20261216T040000Z.img", {"-l"}, "diff-reused-pid-l"}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

TEST(DiffCommandLine, WrongOnesGiveTheUsageLineAndBadImagesTheirCodes) {
    const std::string a = kImages + "/diff-before.img", b = kImages + "/diff-after.img";
    const std::string usage = "usage: vumo-diff OLD NEW [-?adfghlmnpst] [--listeners] [--usage]\n"
                              "\tshows what changed between the snapshots kept in OLD and NEW (- for standard input)\n";
    const struct {
        std::vector<std::string> args;
        std::string why;  // none: -? asks for the usage line
    } wrong[] = {
        {{}, "no OLD and NEW"},
        {{a}, "no NEW"},
        {{"--help", a, b}, "--help: no such option (a file of that name is ./--help)"},
        {{a, "--help"}, "--help: no such option (a file of that name is ./--help)"},
        {{a, b, "-lx"}, "-x: no such option"},
        {{a, b, "foo"}, "foo: a third image (OLD and NEW only)"},
        {{"-", "-"}, "standard input for both OLD and NEW"},
        {{a, ""}, "an empty image name"},
        {{a, "--", b, "-m"}, "-m: a third image (OLD and NEW only)"},
        {{a, b, "-?"}, ""},
    };
    for (const auto& c : wrong) {
        std::vector<std::string> argv{kDiff};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Captured r = runProgram(argv);
        EXPECT_EQ(r.result, 9999 & 0xFF) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, (c.why.empty() ? "" : "vumo-diff: " + c.why + "\n") + usage);
    }
    const Captured help = runProgram({kDiff, "--help"});
    EXPECT_EQ(help.result, 0);
    EXPECT_EQ(help.out, usage);
    const Captured version = runProgram({kDiff, "--version"});
    EXPECT_EQ(version.out, std::string("vumo-diff ") + VUMO_VERSION + "\n");
    // An image that cannot be used: vumo-replay's code and message, nothing else.
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string broken = std::string(dir) + "/broken.img";
    std::string bytes = readFile(a);
    bytes[20] = 'x';  // the top-level record's first address word now lies outside
    bytes[23] = 0x7f;
    std::ofstream(broken, std::ios::binary) << bytes;
    const struct {
        std::string path;
        int status;
        const char* message;
    } cases[] = {{std::string(dir) + "/missing.img", 110,
                  "VUMO0110: The snapshot image could not be opened or read. (No such file or directory)\n"},
                 {broken, 13, "VUMO0013: The snapshot image is corrupt: a record lies outside the snapshot or breaks its layout.\n"},
                 {dir, 110, "VUMO0110: The snapshot image could not be opened or read. (not a regular file)\n"}};
    for (const auto& c : cases) {
        for (const auto& [first, second] : {std::pair{c.path, a}, std::pair{a, c.path}}) {
            const Captured r = runProgram({kDiff, first, second});
            EXPECT_EQ(r.result, c.status) << first << " " << second;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "vumo-diff: " + c.path + ": " + c.message);
        }
    }
    // Options may stand anywhere before "--".
    EXPECT_EQ(runProgram({kDiff, "-m", a, b}).out, runProgram({kDiff, a, b, "-m"}).out);
    EXPECT_EQ(runProgram({kDiff, a, "-m", "--", b}).out, runProgram({kDiff, a, b, "-m"}).out);
    // One image may come from standard input.
    const Captured piped = runProgram({"/bin/sh", "-c", "exec \"$0\" - \"$1\" -m < \"$2\"", kDiff, b, a});
    EXPECT_EQ(piped.result, 1);
    EXPECT_EQ(piped.out, runProgram({kDiff, a, b, "-m"}).out);
    unlink(broken.c_str());
    rmdir(dir);
}

// Who a process is, and where a section is cut, as the manual page says:
// across two boots no process is the same, read or not; within one boot a
// process read in both is its PID and its start; a section is cut only by
// its own closing record, never by another record whose name reads like one;
// and what could not be compared is counted in English.
TEST(DiffIdentities, AsTheManualPageSays) {
    TempDir tmp;
    const std::vector<ReadingsImage> app1 = readingsImages();
    auto write = [&](const std::string& name, const TestSnapshot& s, const ImageFacts* facts, const Readings* r) {
        const std::string path = tmp.path + "/" + name;
        const std::vector<unsigned char> beside = r != nullptr ? encodeReadings(*r) : std::vector<unsigned char>{};
        EXPECT_EQ(writeImage(path.c_str(), s.bytes.data(), snapshotLength(s.bytes.data(), kSnapshotSize), s.base, facts,
                             r != nullptr ? &beside : nullptr),
                  0);
        return path;
    };
    // app1 at 03:00 with no process read, once in its own boot and once in another.
    Readings unread = app1[0].readings;
    for (Readings::Process& p : unread.processes) p = {p.pid, {}, {}, {}, {}};
    unread.users.clear();  // no reading names them now
    unread.sockets.clear();  // nor any socket
    ImageFacts otherBoot = app1[0].facts;
    otherBoot.bootId = "00000000-0000-4000-8000-000000000000";
    const std::string before = write("before.img", app1[0].snapshot, &app1[0].facts, &unread);
    const std::string rebooted = write("rebooted.img", app1[0].snapshot, &otherBoot, &unread);
    const std::string sameBoot = write("same-boot.img", app1[0].snapshot, &app1[0].facts, &unread);

    // A snapshot with a module record named like the process section's
    // closing row that no process names, and one that ends its process
    // section with such a row (what vumo writes when it cuts).
    auto machine = [](bool closing, bool named) {
        TestSnapshot s;
        s.global(2, 2, 3);
        s.process(1, 0, 1, 4, 0x001, 1, {thread(1, 1, 0x114, 2, 0, 0, 0)});
        if (closing) s.process(0, 0, 0, 0, 0, 3, {});
        s.alloc(4);
        s.sem16({{0, 0, 0, 0, ""}});
        s.shmem({{0, 0, 0, ""}});
        s.module(1, 0x0203, 4, "/sbin/init", {});
        s.module(2, 0x0203, 4, "/usr/bin/new", {});
        if (named) s.module(3, 0, 0, "[3 more processes not shown]", {});
        return s;
    };
    TestSnapshot lookalike = machine(false, true), cut = machine(true, true);
    TestSnapshot later;
    later.global(3, 3, 2);
    later.process(1, 0, 1, 4, 0x001, 1, {thread(1, 1, 0x114, 2, 0, 0, 0)});
    later.process(42, 1, 42, 4, 0x003, 2, {thread(42, 1, 0x014, 2, 0, 0, 0)});
    later.alloc(4);
    later.sem16({{0, 0, 0, 0, ""}});
    later.shmem({{0, 0, 0, ""}});
    later.module(1, 0x0203, 4, "/sbin/init", {});
    later.module(2, 0x0203, 4, "/usr/bin/new", {});
    const std::string lookalikeImage = write("lookalike.img", lookalike, nullptr, nullptr);
    const std::string cutImage = write("cut.img", cut, nullptr, nullptr);
    const std::string laterImage = write("later.img", later, nullptr, nullptr);

    const struct {
        const char* what;
        std::string before, after;
        std::vector<std::string> rows;  // every row that starts with "- ", "+ " or "  ["
    } cases[] = {
        {"two boots, nobody read: every process ended and started", before, rebooted,
         {"- 0001", "- 01f4", "- 0258", "+ 0001", "+ 01f4", "+ 0258"}},
        {"one boot, nobody read: PID and program", before, sameBoot, {}},
        {"a module that reads like a closing row cuts nothing", lookalikeImage, laterImage, {"+ 002a"}},
        {"a closing process record cuts, counted in English", cutImage, laterImage,
         {"  [1 process not compared: the section is cut in OLD]"}},
    };
    for (const auto& c : cases) {
        const Captured r = runProgram({kDiff, c.before, c.after, "-p"});
        std::vector<std::string> rows;
        std::size_t at = 0;
        for (std::size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = r.out.substr(at, end - at);
            if (line.rfind("- ", 0) == 0 || line.rfind("+ ", 0) == 0) rows.push_back(line.substr(0, 6));
            else if (line.rfind("  [", 0) == 0) rows.push_back(line);
        }
        std::sort(rows.begin(), rows.end());
        std::vector<std::string> expected = c.rows;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rows, expected) << c.what << "\n" << r.out;
        EXPECT_EQ(r.result, c.rows.empty() ? 0 : 1) << c.what;
    }
}

// Two images of this machine around a process with a program of its own, an
// open file and a POSIX shared-memory object: each shows as added, and the
// other way round as removed.
TEST(DiffLive, AProcessThatStartedShowsWithItsProgramFileAndSharedMemory) {
    TempDir tmp;  // removed however the test ends
    const char* dir = tmp.path.c_str();
    const std::string program = std::string(dir) + "/own-program", file = std::string(dir) + "/opened.txt";
    const std::string before = std::string(dir) + "/before.img", after = std::string(dir) + "/after.img";
    ASSERT_EQ(std::system(("cp " + kChild + " " + program).c_str()), 0);
    { std::ofstream(file) << "data"; }
    const std::string shm = "vumo-diff-live-" + std::to_string(getpid()) + "-";
    ASSERT_EQ(runProgram({kCapture, before}).result, 0);

    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execl(program.c_str(), program.c_str(), "0", file.c_str(), ("shm:/" + shm + ":1").c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    char ready[8] = {};
    ASSERT_GT(read(out[0], ready, sizeof ready - 1), 0);
    ASSERT_EQ(runProgram({kCapture, after}).result, 0);
    close(in[1]);
    close(out[0]);
    waitpid(child, nullptr, 0);

    char pid[16];
    std::snprintf(pid, sizeof pid, "%04x ", static_cast<unsigned>(child));
    for (const auto& [from, to, mark] : {std::tuple{before, after, '+'}, std::tuple{after, before, '-'}}) {
        const Captured r = runProgram({kDiff, from, to, "-p", "-h", "-m", "-f", "-n"});
        EXPECT_EQ(r.result, 1);
        // Every line that names the program, the object or the file: the
        // process and module rows, the shared memory's, the file's; each marked.
        int program_rows = 0, typed = 0, shm_rows = 0, file_rows = 0;
        for (std::size_t at = 0, end; at < r.out.size(); at = end + 1) {
            end = r.out.find('\n', at);
            const std::string line = r.out.substr(at, end - at);
            const bool names = line.ends_with(" " + program) || line.ends_with(" /" + shm + "0") || line.ends_with(" " + file);
            if (names) {
                EXPECT_EQ(line[0], mark) << line;
            }
            program_rows += line.ends_with(" " + program);
            typed += line.ends_with(" " + program) && line.find(" 0203 ") == 6;
            shm_rows += line.ends_with(" /" + shm + "0");
            file_rows += line.ends_with(" " + file);
        }
        EXPECT_EQ(program_rows, 2) << r.out;  // its process row and its module row
        EXPECT_EQ(typed, 1) << r.out;         // the module's file was read
        EXPECT_EQ(shm_rows, 1) << r.out;
        EXPECT_EQ(file_rows, 1) << r.out;
        EXPECT_NE(r.out.find(std::string(1, mark) + " " + pid), std::string::npos) << r.out;
    }
    const Captured itself = runProgram({kDiff, after, after});
    EXPECT_EQ(itself.result, 0);
    EXPECT_EQ(itself.out, "");
    EXPECT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
}
}  // namespace

// A machine with more threads than vumo's buffer holds (19,000 at 28 bytes
// each pass its 524,288) is captured whole, as an image of its own length that
// replays whole, and vumo-diff against an image from before holds nothing
// back: no section is cut, nothing is "not compared", and what is still
// there (the test itself, its libraries) is never shown as gone.
TEST(DiffLive, AMachineOfMoreThreadsThanVumosBufferIsCapturedWhole) {
    TempDir dir;
    const std::string before = dir.path + "/before.img", during = dir.path + "/during.img";
    ASSERT_EQ(runProgram({kCapture, before}).result, 0);
    ReadyChild child({kChild, "19000"});
    if (child.pid < 0) GTEST_SKIP() << "this machine would not give one process 19,000 threads (threads-max, memory)";
    const Captured captured = runProgram({kCapture, during});
    ASSERT_EQ(captured.result, 0) << captured.err;
    struct stat st;
    ASSERT_EQ(stat(during.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 19000 * 28);
    const std::string image = readFile(during);
    ASSERT_GE(image.size(), 20u);
    std::uint32_t length = 0;  // of the snapshot bytes, past vumo's 524,288-byte buffer
    std::memcpy(&length, image.data() + 16, 4);
    EXPECT_GT(length, 524288u);
    EXPECT_GE(image[8], 3) << "a snapshot past vumo's buffer is a version-3 (or, with its readings, 4) image";

    const Captured replayed = runProgram({kReplay, during, "-g", "-p", "-m", "-f", "-h"});
    ASSERT_EQ(replayed.result, 0) << replayed.err;
    EXPECT_EQ(replayed.out.find("not shown]"), std::string::npos);
    const std::size_t threads = replayed.out.find("threads: ");
    ASSERT_NE(threads, std::string::npos);
    EXPECT_GE(std::stoul(replayed.out.substr(threads + 9)), 19001u);
    char pid[16];
    std::snprintf(pid, sizeof pid, "\n%04x ", static_cast<unsigned>(child.pid));
    EXPECT_NE(replayed.out.find(pid), std::string::npos) << "the process of 19,000 threads has its row";

    const Captured diff = runProgram({kDiff, before, during, "-p", "-m", "-f", "-h", "-n"});
    EXPECT_EQ(diff.result, 1);
    EXPECT_EQ(diff.out.find("not compared"), std::string::npos) << diff.out;
    char self[16];
    std::snprintf(self, sizeof self, "- %04x ", static_cast<unsigned>(getpid()));
    EXPECT_EQ(diff.out.find(self), std::string::npos) << "the test itself is still there";
    for (std::size_t at = 0, end; at < diff.out.size(); at = end + 1) {
        end = diff.out.find('\n', at);
        const std::string line = diff.out.substr(at, end - at);
        if (line.starts_with("-")) {
            EXPECT_EQ(line.find("libc.so"), std::string::npos) << line;
        }
    }
}

// --listeners: what a client could reach that it could not before, and what
// it no longer can. A listener is its namespace, protocol, address and port:
// the same port in a container's own network namespace is another one, and
// one socket that several processes hold (a server's workers) is one row,
// the lowest PID's. Images that keep no sockets are said to be so.
TEST(DiffListeners, OpenedAndClosedByNamespaceProtocolAddressAndPort) {
    const std::string early = kImages + "/app1/app1-20261216T030000Z.img";
    const std::string late = kImages + "/app1/app1-20261216T040000Z.img";
    const std::string head = "\n                  -== Listeners ==-\n\n"
                             "  Protocol  Address                                       PID  Program\n"
                             "  --------- --------------------------------------------- ---- -------\n\n";
    Captured r = runProgram({kDiff, early, late, "--listeners"});
    EXPECT_EQ(r.out, head + "+ udp       [::]:5353                                     01f4 /usr/sbin/app\n");
    EXPECT_EQ(r.result, 1);
    r = runProgram({kDiff, late, early, "--listeners"});
    EXPECT_EQ(r.out, head + "- udp       [::]:5353                                     01f4 /usr/sbin/app\n");
    r = runProgram({kDiff, early, late, "--listeners", "-n"});  // no titles, and still that section alone
    EXPECT_EQ(r.out, "+ udp       [::]:5353                                     01f4 /usr/sbin/app\n");
    r = runProgram({kDiff, early, early, "--listeners"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.result, 0);
    // Without the flag the section is not there.
    EXPECT_EQ(runProgram({kDiff, early, late}).out.find("Listeners"), std::string::npos);
    r = runProgram({kDiff, kImages + "/fleet/web1-20261216T030000Z.img", late, "--listeners"});
    EXPECT_EQ(r.out, "  [listeners not compared: OLD keeps no sockets]\n");
    r = runProgram({kDiff, late, kImages + "/app1-v5/app1-20261216T040000Z.img", "--listeners"});
    EXPECT_EQ(r.out, "  [listeners not compared: NEW keeps no sockets]\n");

    // The worker in its container listens on 8080 too, and init holds the
    // app's listening socket as well (passed on).
    TempDir tmp;
    const ReadingsImage app1 = readingsImages()[0];
    Readings r2 = app1.readings;
    SocketFacts inContainer = r2.sockets[0];  // 0.0.0.0:8080, the host's namespace
    inContainer.inode = 30000;
    inContainer.netns = 4026532300;
    r2.sockets.push_back(inContainer);
    r2.processes[2].sockets.push_back({10, static_cast<std::uint32_t>(r2.sockets.size() - 1)});
    r2.processes[0].sockets.insert(r2.processes[0].sockets.begin(), {3, 0});
    const std::vector<unsigned char> beside = encodeReadings(r2);
    const std::string path = tmp.path + "/both.img";
    ASSERT_EQ(writeImage(path.c_str(), app1.snapshot.bytes.data(), snapshotLength(app1.snapshot.bytes.data(), kSnapshotSize),
                         app1.snapshot.base, &app1.facts, &beside),
              0);
    r = runProgram({kDiff, early, path, "--listeners"});
    EXPECT_EQ(r.out, head + "+ tcp       0.0.0.0:8080 in net:[4026532300]              0258 /usr/bin/worker\n") << r.err;
    EXPECT_EQ(r.result, 1);
    // What OLD alone holds comes first, whatever the keys' order.
    r = runProgram({kDiff, path, late, "--listeners", "-n"});
    EXPECT_EQ(r.out, "- tcp       0.0.0.0:8080 in net:[4026532300]              0258 /usr/bin/worker\n"
                     "+ udp       [::]:5353                                     01f4 /usr/sbin/app\n");

    // A version-4 image keeps no sockets, even where it read no process.
    SnapshotOutline outline;
    ASSERT_EQ(checkSnapshot(app1.snapshot.bytes.data(), kSnapshotSize, app1.snapshot.base, &outline), NO_ERROR);
    outline.texts = app1.snapshot.bytes.data();
    std::vector<unsigned char> older(8, 0);
    auto le32 = [&older](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) older.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    le32(100);  // ticks
    le32(0);    // no users
    std::uint32_t files = 0;
    for (const std::uint32_t at : outline.filePaths)
        if (!closingOf(reinterpret_cast<const char*>(outline.texts + at), kClosingFiles)) ++files;
    std::uint32_t processes = 0;
    for (const std::uint32_t pid : outline.pids) processes += pid != 0;
    le32(processes);
    for (const std::uint32_t pid : outline.pids)
        if (pid != 0) {
            le32(pid);
            older.push_back(0);  // not read
        }
    le32(0);  // descriptors
    le32(0);  // mappings
    le32(files);
    older.resize(older.size() + 8 * files, 0);
    for (const auto* names : {&outline.semaphoreNames, &outline.sharedMemoryNames}) {
        std::uint32_t kept = 0;
        for (const std::uint32_t at : *names)
            kept += !closingOf(reinterpret_cast<const char*>(outline.texts + at),
                               names == &outline.semaphoreNames ? kClosingSemaphores : kClosingSharedMemory);
        le32(kept);
        older.resize(older.size() + kept, 0);  // nothing known of each
    }
    std::vector<unsigned char> v4 = imageBytes(app1.snapshot.bytes.data(),
                                               snapshotLength(app1.snapshot.bytes.data(), kSnapshotSize),
                                               app1.snapshot.base, &app1.facts, &older);
    v4[8] = 4;  // the version
    const std::string unread = tmp.path + "/unread-v4.img";
    std::ofstream(unread, std::ios::binary).write(reinterpret_cast<const char*>(v4.data()), static_cast<std::streamsize>(v4.size()));
    ASSERT_EQ(runProgram({kReplay, unread, "-g"}).result, 0);
    r = runProgram({kDiff, unread, late, "--listeners", "-n"});
    EXPECT_EQ(r.out, "  [listeners not compared: OLD keeps no sockets]\n");
    EXPECT_EQ(r.result, 0);  // nothing compared: no difference found
}

namespace {
// The interval's rule, on plain counters: a process in both by PID, start and
// (where both give one) the kernel's identity; counters that went back count
// nothing; what did nothing is not shown; the busiest first, at most `top`.
TEST(IntervalUse, ProcessesPairByWhoTheyAreAndTheBusiestComeFirst) {
    UsageSide old, now;
    old.kept = now.kept = true;
    old.boot = now.boot = "b";
    old.uptimeNanos = 10'000'000'000;
    now.uptimeNanos = 20'000'000'000;  // ten seconds
    old.cpu[0] = 100, now.cpu[0] = 600;     // user
    old.cpu[3] = 1000, now.cpu[3] = 1500;   // idle
    auto process = [](std::uint32_t pid, std::uint64_t start, std::uint64_t identity, std::uint64_t ticks,
                      std::uint64_t written) {
        ProcessCounters p;
        p.pid = pid;
        p.start = start;
        p.identity = identity;
        p.program = "/bin/p" + std::to_string(pid);
        p.ticks = ticks;
        p.ioKnown = true;
        p.writeBytes = written;
        return p;
    };
    old.processes = {process(1, 5, 0, 100, 0), process(2, 5, 0, 100, 0), process(3, 7, 0, 100, 0),
                     process(4, 9, 40, 0, 0), process(5, 9, 0, 500, 0), process(6, 9, 0, 0, 0)};
    now.processes = {process(1, 5, 0, 150, 0),        // 0.5 s
                     process(2, 5, 0, 300, 4096),      // 2 s and a page written
                     process(3, 8, 0, 900, 0),         // another process: started later
                     process(4, 9, 41, 700, 0),        // another process: the kernel says so
                     process(5, 9, 0, 400, 0),         // counters back: nothing
                     process(6, 9, 0, 0, 1 << 20)};    // no processor time, but a MiB written
    IntervalUse use = intervalUse(old, now, 10);
    ASSERT_EQ(use.state, IntervalUse::kOk);
    EXPECT_DOUBLE_EQ(use.seconds, 10.0);
    EXPECT_DOUBLE_EQ(use.busy, 50.0);
    ASSERT_EQ(use.byCpu.size(), 2u);
    EXPECT_EQ(use.byCpu[0].pid, 2u);
    EXPECT_DOUBLE_EQ(use.byCpu[0].cpuSeconds, 2.0);
    EXPECT_DOUBLE_EQ(use.byCpu[0].cpuPercent, 20.0);
    EXPECT_EQ(use.byCpu[1].pid, 1u);
    ASSERT_EQ(use.byIo.size(), 2u);
    EXPECT_EQ(use.byIo[0].pid, 6u);
    EXPECT_EQ(use.byIo[1].pid, 2u);
    EXPECT_EQ(intervalUse(old, now, 1).byCpu.size(), 1u);

    // No interval to speak of.
    const struct {
        const char* what;
        void (*change)(UsageSide* o, UsageSide* n);
        IntervalUse::State state;
    } cases[] = {
        {"two boots", [](UsageSide*, UsageSide* n) { n->boot = "c"; }, IntervalUse::kTwoBoots},
        {"no boot named", [](UsageSide* o, UsageSide* n) { o->boot = n->boot = ""; }, IntervalUse::kTwoBoots},
        {"OLD keeps none", [](UsageSide* o, UsageSide*) { o->kept = false; }, IntervalUse::kOldKeepsNone},
        {"NEW keeps none", [](UsageSide*, UsageSide* n) { n->kept = false; }, IntervalUse::kNewKeepsNone},
        {"NEW not after OLD", [](UsageSide* o, UsageSide* n) { n->uptimeNanos = o->uptimeNanos; }, IntervalUse::kNoTime},
    };
    for (const auto& c : cases) {
        UsageSide o = old, n = now;
        c.change(&o, &n);
        EXPECT_EQ(intervalUse(o, n, 10).state, c.state) << c.what;
    }
}

// vumo-diff --usage over the committed hour of app1: the machine first, then
// the processes that consumed anything, by processor time and by disk I/O;
// the status is the sections' (what was consumed is no difference).
TEST(DiffUsage, TheHourOfApp1) {
    const std::string early = kImages + "/app1/app1-20261216T030000Z.img";
    const std::string late = kImages + "/app1/app1-20261216T040000Z.img";
    const Captured r = runProgram({kDiff, early, late, "--usage", "-n"});
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.out,
              " Interval: 3600.0 s, from 2026-12-16T03:00:00Z to 2026-12-16T04:00:00Z\n"
              " Processors: 16.6% busy (user 12.9%, system 3.7%, iowait 2.1%, steal 0.0%)\n"
              " Memory: 7.5 GiB used, 512.0 MiB available; swapped in 51000 pages, out 258000 pages\n"
              " Disks: 1.9 GiB read, 1.9 GiB written; network: 3.9 GiB received, 963.2 MiB sent\n"
              "\n By processor time:\n"
              "  PID     Decimal   CPU s    CPU%  Read        Written     Program\n"
              "  01f4        500  420.00  11.67  476.8 MiB   381.5 MiB   /usr/sbin/app\n"
              "  0001          1    0.80   0.02  -           -           /sbin/init\n"
              "\n By disk I/O:\n"
              "  PID     Decimal   CPU s    CPU%  Read        Written     Program\n"
              "  01f4        500  420.00  11.67  476.8 MiB   381.5 MiB   /usr/sbin/app\n");
    EXPECT_EQ(runProgram({kDiff, kImages + "/app1-v6/app1-20261216T030000Z.img", late, "--usage", "-n"}).out,
              "  [usage not compared: OLD keeps none]\n");
    EXPECT_EQ(runProgram({kDiff, late, early, "--usage", "-n"}).out, "  [no interval: NEW was not taken after OLD]\n");
}
}  // namespace
