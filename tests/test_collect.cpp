// vumo-collect against a stand-in for ssh (a script first in PATH that plays
// each host by its name): what it writes, where, and what it reports when a
// host is slow to check, sends too much, or the folder holds planted links.
// The real sshd is collect_test.sh's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/collect/collect.h"
#include "platform/image/image.h"
#include "tests/sample_images.h"
#include "tests/support.h"

namespace {
const std::string kCollect = COLLECT_BINARY;
const std::string kQuery = QUERY_BINARY;
const std::string kImages = IMAGES_DIR;

// ssh as vumo-collect runs it: `ssh OPTIONS -- HOST COMMAND`. Each host it is
// asked for leaves its name in $FAKE_SSH_MARKS, then:
//   late*   answers after a second with the small image
//   early, after   send web1's two version-2 images of the committed fleet
//   flood   sends zeros: no image from its first bytes on
//   long    sends the sample image and 1,000 bytes more than its header states
//   huge    sends an image header that states 524,288 snapshot bytes, and more
//   busy*   is turned away before the greeting, as a busy sshd does, on its
//           first try, and answers as `other` on the next
//   full    is turned away on every try
//   nokey, noname, denied   fail as ssh does for an unknown host key, a name
//           that does not resolve, and a key the server refuses
//   big*    sends $FAKE_SSH_BIG (a large image), bad* $FAKE_SSH_BAD, and
//   slow*   sends the large image in two parts, a second apart
//   other   sends the sample image at once
const char* const kFakeSsh = R"SH(#!/bin/sh
while [ "$1" != "--" ]; do shift; done
host=$2
echo >> "$FAKE_SSH_MARKS/$host"
case $host in
  busy*|full) if [ "$host" = full ] || [ "$(wc -l < "$FAKE_SSH_MARKS/$host")" = 1 ]; then
      echo "kex_exchange_identification: Connection closed by remote host" >&2
      echo "Connection closed by 127.0.0.1 port 22" >&2
      exit 255
    fi ;;
  nokey) echo "Host key verification failed." >&2; exit 255 ;;
  noname) echo "ssh: Could not resolve hostname noname: Name or service not known" >&2; exit 255 ;;
  denied) printf 'Warning: Permanently added the ED25519 host key.\r\nalice@denied: Permission denied (publickey).\033[2J\r\n' >&2
      exit 255 ;;
esac
echo "Authenticated to $host ([127.0.0.1]:22) using \"publickey\"." >&2
case $host in
  late*) sleep 1; exec cat "$FAKE_SSH_IMAGES/empty.img" ;;
  early) exec cat "$FAKE_SSH_IMAGES/fleet/web1-20261216T030000Z.img" ;;
  after) exec cat "$FAKE_SSH_IMAGES/fleet/web1-20261216T100000Z.img" ;;
  flood) exec head -c 600000 /dev/zero ;;
  long) cat "$FAKE_SSH_IMAGES/sample.img"; exec head -c 1000 /dev/zero ;;
  huge) head -c 16 "$FAKE_SSH_IMAGES/sample.img"; printf '\0\0\10\0'; exec head -c 600000 /dev/zero ;;
  big*) exec cat "$FAKE_SSH_BIG" ;;
  bad*) exec cat "$FAKE_SSH_BAD" ;;
  slow*) head -c 65536 "$FAKE_SSH_BIG"; sleep 1; exec tail -c +65537 "$FAKE_SSH_BIG" ;;
  *) exec cat "$FAKE_SSH_IMAGES/sample.img" ;;
esac
)SH";

// A folder with the fake ssh first in PATH, a folder for its marks, and a
// folder of our own for the images.
struct FakeFleet {
    TempDir dir;
    std::string bin = dir.path + "/bin", marks = dir.path + "/marks", out = dir.path + "/out";
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    FakeFleet() {
        for (const std::string& d : {bin, marks, out}) EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
        std::ofstream(bin + "/ssh") << kFakeSsh;
        EXPECT_EQ(chmod((bin + "/ssh").c_str(), 0755), 0);
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
        setenv("FAKE_SSH_MARKS", marks.c_str(), 1);
        setenv("FAKE_SSH_IMAGES", kImages.c_str(), 1);
    }
    ~FakeFleet() { setenv("PATH", oldPath.c_str(), 1); }
    bool contacted(const std::string& host) const { return access((marks + "/" + host).c_str(), F_OK) == 0; }
    CollectOptions options(unsigned limitSeconds) const {
        CollectOptions o;
        o.limitSeconds = limitSeconds;
        o.outputDir = out;
        o.stamp = "20261217T000000Z";
        EXPECT_EQ(openOutputFolder(out, &o.outputFd), nullptr);
        return o;
    }
};

std::vector<HostResult> collect(const CollectOptions& o, const std::vector<std::string>& hosts) {
    std::FILE* report = std::tmpfile();
    std::vector<HostResult> results = collectImages(o, hosts, report);
    std::fclose(report);
    close(o.outputFd);
    return results;
}

// A check that takes its time over the sample image, as a costly image's would.
bool slowOverTheSample(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == readFile(IMAGES_DIR "/sample.img").size()) sleep(4);
    return soundImage(fd);
}

// A host whose image takes long to check costs the hosts read meanwhile none
// of their time: they answer within theirs and are kept.
TEST(Collect, OneHostsCheckCostsTheOthersNoTime) {
    FakeFleet fleet;
    CollectOptions o = fleet.options(3);
    o.check = slowOverTheSample;
    const std::vector<HostResult> r = collect(o, {"costly", "late1", "late2"});
    ASSERT_EQ(r.size(), 3u);
    for (const HostResult& h : r) EXPECT_EQ(h.outcome, Outcome::kOk) << h.host << ": " << h.detail;
}

// A host is stopped as soon as what it sends is no image (its first bytes),
// passes the length its own header states, or passes the largest image (a
// smaller largest stands for the gigabyte here); that is the reason given,
// not the status our kill gave it. No host's stream is held beyond it.
TEST(Collect, AHostThatSendsMoreThanAnImageIsNotAnImage) {
    FakeFleet fleet;
    CollectOptions o = fleet.options(10);
    o.maxImage = 500000;
    const std::vector<HostResult> r = collect(o, {"flood", "long", "huge"});
    ASSERT_EQ(r.size(), 3u);
    for (const HostResult& h : r) EXPECT_EQ(h.outcome, Outcome::kNotAnImage) << h.host;
    EXPECT_EQ(r[0].detail, "not a vumo snapshot image");
    EXPECT_EQ(r[1].detail, "more than the " + std::to_string(readFile(kImages + "/sample.img").size()) +
                               " bytes its header states");
    EXPECT_EQ(r[2].detail, "more than 500000 bytes");
}

// A connection closed before the server's greeting is a busy server's way
// of saying "not now" (sshd past its MaxStartups): the host is asked again,
// after a pause, and is refused only when it turns every try away, or when
// its time limit leaves no room for another.
TEST(Collect, AHostThatTurnsAConnectionAwayIsAskedAgain) {
    struct Case {
        unsigned limitSeconds;
        std::vector<std::string> hosts;
        std::vector<Outcome> outcomes;
        std::vector<int> tries;
        const char* refusal;
    };
    const Case cases[] = {
        {10, {"busy1", "busy2", "full"}, {Outcome::kOk, Outcome::kOk, Outcome::kRefused}, {2, 2, 4},
         "the server closed the connection before its greeting, 4 times"},
        // No room for the fourth try's pause: fewer tries, each one counted.
        {1, {"full"}, {Outcome::kRefused}, {0}, nullptr},
    };
    for (const Case& c : cases) {
        FakeFleet fleet;
        const std::vector<HostResult> r = collect(fleet.options(c.limitSeconds), c.hosts);
        ASSERT_EQ(r.size(), c.hosts.size());
        for (std::size_t i = 0; i < r.size(); ++i) {
            SCOPED_TRACE(c.hosts[i] + " under -t " + std::to_string(c.limitSeconds));
            EXPECT_EQ(r[i].outcome, c.outcomes[i]) << r[i].detail;
            const std::size_t tries = readFile(fleet.marks + "/" + c.hosts[i]).size();
            if (c.tries[i] > 0) {
                EXPECT_EQ(tries, static_cast<std::size_t>(c.tries[i]));
            } else {
                EXPECT_LT(tries, 4u);
                EXPECT_EQ(r[i].detail, "the server closed the connection before its greeting, " +
                                           std::to_string(tries) + (tries == 1 ? " time" : " times"));
            }
            if (c.refusal != nullptr && c.outcomes[i] == Outcome::kRefused) {
                EXPECT_EQ(r[i].detail, c.refusal);
            }
        }
    }
}

// Names planted in the folder at the names the run chooses (a link to a file
// elsewhere, a dangling link, a file) are neither followed nor replaced: that
// host fails, and the others are kept.
TEST(Collect, NothingUnderAChosenNameIsFollowedOrReplaced) {
    FakeFleet fleet;
    const std::string secret = fleet.dir.path + "/secret", nowhere = fleet.dir.path + "/nowhere";
    std::ofstream(secret) << "keep me";
    const std::string stamp = "-20261217T000000Z.img";
    ASSERT_EQ(symlink(secret.c_str(), (fleet.out + "/web1" + stamp).c_str()), 0);
    ASSERT_EQ(symlink(nowhere.c_str(), (fleet.out + "/web2" + stamp).c_str()), 0);
    std::ofstream(fleet.out + "/web3" + stamp) << "an older file";
    const std::vector<HostResult> r = collect(fleet.options(10), {"web1", "web2", "web3", "web4"});
    ASSERT_EQ(r.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].outcome, Outcome::kFailed) << r[i].host;
        EXPECT_EQ(r[i].detail, "cannot write " + fleet.out + "/" + r[i].host + stamp + ": it exists; not replaced");
    }
    EXPECT_EQ(readFile(secret), "keep me");
    EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
    EXPECT_EQ(readFile(fleet.out + "/web3" + stamp), "an older file");
    EXPECT_EQ(r[3].outcome, Outcome::kOk);
    EXPECT_EQ(readFile(fleet.out + "/web4" + stamp), readFile(kImages + "/sample.img"));
}

// The output folder: one that others may write to (sticky or not: they could
// plant every name the run will take), that is no folder of ours, or that
// lies below a folder another user could replace, is refused before any host
// is contacted, as is a link that another user planted on the way.
TEST(Collect, TheFolderIsCheckedBeforeAnyHostIsContacted) {
    FakeFleet fleet;
    const std::string list = fleet.dir.path + "/hosts.txt";
    std::ofstream(list) << "web1\n";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* why;  // nullptr: taken
    };
    const bool root = geteuid() == 0;
    // The folder is named, with why and what to do.
    const char* const shared = "SHARED";
    std::vector<Case> cases = {{"open", 0777, geteuid(), shared},
                               {"group", 0770, geteuid(), shared},
                               {"sticky", 01777, geteuid(), shared},
                               {"group-sticky", 01770, geteuid(), shared},
                               {"mine", 0700, geteuid(), nullptr}};
    if (root) cases.push_back({"nobodys", 0700, 65534, shared});
    for (Case& c : cases) {
        const std::string dir = fleet.dir.path + "/" + c.name;
        static std::string said;
        if (c.why != nullptr) {
            said = "another user may write to " + dir + " (or owns it), who could move the images away or put another "
                   "file in their place; keep them in a folder that only you (or root) may write: their names are "
                   "chosen here, and others could take them first";
            c.why = said.c_str();
        }
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        if (c.owner != geteuid()) {
            ASSERT_EQ(chown(dir.c_str(), c.owner, 0), 0);
        }
        int fd = -1;
        const char* why = openOutputFolder(dir, &fd);
        EXPECT_EQ(why == nullptr ? std::string("taken") : why, c.why == nullptr ? std::string("taken") : c.why) << c.name;
        if (fd >= 0) close(fd);
        if (c.why == nullptr) continue;
        const Captured run = runProgram({kCollect, "-o", dir, list});
        EXPECT_EQ(run.result, 1) << c.name;
        EXPECT_EQ(run.err, "vumo-collect: cannot keep images in " + dir + ": " + c.why + "\n");
        EXPECT_FALSE(fleet.contacted("web1")) << c.name;
    }
    if (root) {
        // Root's own folder inside one that nobody owns (who could swap it
        // for a link mid-run), and links that nobody planted on the way to a
        // folder of root's: in nobody's own sticky folder, and in a shared one.
        const std::string theirs = fleet.dir.path + "/theirs", target = fleet.dir.path + "/mine";
        const std::string sharedDir = fleet.dir.path + "/tmp";
        ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(mkdir((theirs + "/inner").c_str(), 0700), 0);
        ASSERT_EQ(chmod(theirs.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(sharedDir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(sharedDir.c_str(), 01777), 0);
        for (const std::string& at : {theirs + "/link", sharedDir + "/link"}) {
            ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
            ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
        }
        for (const std::string& dir : {theirs + "/inner", theirs + "/link", sharedDir + "/link"}) {
            int fd = -1;
            EXPECT_NE(openOutputFolder(dir, &fd), nullptr) << dir;
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(runProgram({kCollect, "-o", dir, list}).result, 1) << dir;
            EXPECT_FALSE(fleet.contacted("web1")) << dir;
        }
    }
    const Captured missing = runProgram({kCollect, "-o", fleet.dir.path + "/none", list});
    EXPECT_EQ(missing.result, 1);
    EXPECT_FALSE(fleet.contacted("web1"));
}

// A host list is read whole, however long; one past what only an endless
// input reaches is refused, with no host contacted.
TEST(Collect, ALongHostListIsReadWholeAndAnEndlessOneRefused) {
    FakeFleet fleet;
    const std::string list = fleet.dir.path + "/hosts.txt";
    {
        std::ofstream out(list);
        const std::string comment = "# " + std::string(1021, 'x') + "\n";  // 1 KiB a line
        for (int i = 0; i < 1100; ++i) out << comment;
        out << "web1234\nweb5\n";
    }
    Captured run = runProgram({kCollect, "-o", fleet.out, list});
    EXPECT_EQ(run.result, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("web1234: ok ("), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("web5: ok ("), std::string::npos) << run.out;
    EXPECT_FALSE(fleet.contacted("web1"));

    const std::string endless = fleet.dir.path + "/endless.txt";
    ASSERT_EQ(truncate(list.c_str(), 0), 0);
    {
        std::ofstream out(endless);
        out << "web9\n";
    }
    ASSERT_EQ(truncate(endless.c_str(), (64 << 20) + 1), 0);  // NUL bytes after the host
    run = runProgram({kCollect, "-o", fleet.out, endless});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "vumo-collect: the host list " + endless + " is longer than 67108864 bytes; no host was contacted\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fleet.contacted("web9"));
}
// --db adds every image kept to a database, each once by its content; a
// database that is not ours is refused before any host is contacted.
TEST(Collect, WithADatabaseEveryImageKeptIsAdded) {
    FakeFleet fleet;
    const std::string list = fleet.dir.path + "/hosts.txt", db = fleet.dir.path + "/fleet.db";
    std::ofstream(list) << "early\nafter\nflood\n";
    Captured run = runProgram({kCollect, "-o", fleet.out, "--db", db, list});
    EXPECT_EQ(run.result, 1);  // the flood
    EXPECT_NE(run.out.find(db + ": 2 images added, 0 there already\n"), std::string::npos) << run.out;
    // The name each host was collected as stands beside the name it gave itself.
    EXPECT_EQ(runProgram({kQuery, "-o", "csv", "--db", db, "SELECT host, collected_as, taken FROM snapshots ORDER BY taken"}).out,
              "host,collected_as,taken\r\nweb1,early,2026-12-16T03:00:00Z\r\nweb1,after,2026-12-16T10:00:00Z\r\n");

    const std::string notes = fleet.dir.path + "/notes.txt";
    std::ofstream(notes) << "not a database\n";
    std::ofstream(list) << "web1\n";
    run = runProgram({kCollect, "-o", fleet.out, "--db", notes, list});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "vumo-collect: " + notes + ": file is not a database\n");
    EXPECT_FALSE(fleet.contacted("web1"));
}

// A host ssh cannot reach keeps ssh's reason, as ssh said it: its last
// line, cleaned, without ssh's own name.
TEST(Collect, ASshThatCouldNotConnectSaysWhy) {
    FakeFleet fleet;
    const std::vector<HostResult> r = collect(fleet.options(20), {"nokey", "noname", "denied"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].outcome, Outcome::kRefused);
    EXPECT_EQ(r[0].detail, "Host key verification failed.");
    EXPECT_EQ(r[1].outcome, Outcome::kUnreachable);
    EXPECT_EQ(r[1].detail, "Could not resolve hostname noname: Name or service not known");
    EXPECT_EQ(r[2].outcome, Outcome::kRefused);
    EXPECT_EQ(r[2].detail, "alice@denied: Permission denied (publickey).?[2J");
}

// How many hosts are done shows on standard error where that is a terminal
// (a pseudo-terminal, by script(1)), between the hosts' lines, and nowhere else.
TEST(Collect, ATerminalSeesHowManyHostsAreDone) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is missing (apt-get install bsdutils)";
    FakeFleet fleet;
    const std::string list = fleet.dir.path + "/hosts.txt";
    std::ofstream(list) << "other\nlate1\n";
    const Captured plain = runProgram({kCollect, "-o", fleet.out, list});
    EXPECT_EQ(plain.result, 0) << plain.err;
    EXPECT_EQ(plain.err.find("hosts done"), std::string::npos) << plain.err;
    ASSERT_EQ(mkdir((fleet.out + "/tty").c_str(), 0700), 0);
    const Captured tty = runProgram({"/usr/bin/script", "-qec", kCollect + " -o " + fleet.out + "/tty " + list, "/dev/null"});
    EXPECT_NE(tty.out.find("vumo-collect: 2 of 2 hosts done"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("\r\033[Klate1: ok ("), std::string::npos) << tty.out;  // each host's line starts clean
}

// A host that sends an image with a NUL where the kernel gives none (here
// in a user's name) is refused as vumo-replay refuses it: nothing takes its
// name, and the other hosts' images are kept, so that no load of the folder
// can be broken by it.
TEST(Collect, AnImageNoEngineCanKeepIsRefused) {
    FakeFleet fleet;
    LoadedImage app1;
    ASSERT_EQ(readImage((kImages + "/app1/app1-20261216T040000Z.img").c_str(), &app1, nullptr, true), NO_ERROR);
    const std::string bad = fleet.dir.path + "/crafted.img";
    const std::vector<unsigned char> crafted = craftedImage(app1, "user", '\0');
    ASSERT_FALSE(crafted.empty());
    std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(crafted.data()),
                                               static_cast<std::streamsize>(crafted.size()));
    setenv("FAKE_SSH_BAD", bad.c_str(), 1);
    const std::vector<HostResult> r = collect(fleet.options(20), {"early", "bad1", "after"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].outcome, Outcome::kOk) << r[0].detail;
    EXPECT_EQ(r[1].outcome, Outcome::kNotAnImage) << r[1].detail;
    EXPECT_EQ(r[2].outcome, Outcome::kOk) << r[2].detail;
    EXPECT_NE(access((fleet.out + "/early-20261217T000000Z.img").c_str(), F_OK), -1);
    EXPECT_EQ(access((fleet.out + "/bad1-20261217T000000Z.img").c_str(), F_OK), -1);
}

// What the collector holds is its budget, whatever the hosts send: what a
// host sends goes to a file as it arrives, and one image at a time is
// checked (vumo-collect(1)). Sixteen hosts each send about 24 MiB (a sound
// image, an unsound one, or a sound one slowly): the collector's peak stays
// within twice one image and its constant, with or without a database,
// where holding them all would take 16 times that.
TEST(Collect, WhatTheCollectorHoldsIsItsBudgetWhateverTheHostsSend) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are no measure of a program's own";
#endif
    FakeFleet fleet;
    TestSnapshot s;
    s.bytes.assign(24u << 20, 0);
    s.wideIds = true;
    const Addr global = s.global(0, 0, 1);
    std::vector<ThreadRecord> threads;
    for (std::uint32_t t = 0; t < 60000; ++t) threads.push_back(thread(100000 + t, 1, 0, 0, 0, 0, t));
    Addr last = 0;
    constexpr std::uint32_t kProcesses = 14;  // 14 x 60,000 threads x 28 bytes: 22.4 MiB
    for (std::uint32_t p = 0; p < kProcesses; ++p) last = s.process(100000 + p * 60000, 1, 1, 0, 0, 1, threads);
    s.alloc(4);
    s.module(1, 1, 0, "/usr/bin/many", {});
    s.at<GlobalRecord>(global)->threads = kProcesses * 60000;
    s.at<GlobalRecord>(global)->processes = kProcesses;
    ImageFacts facts;
    facts.present = true;
    facts.host = "big";
    std::vector<unsigned char> image = imageBytes(s.bytes.data(), s.used, s.base, &facts);
    const std::string big = fleet.dir.path + "/big.img", bad = fleet.dir.path + "/bad.img";
    ASSERT_EQ(writeImageFile(big.c_str(), image), 0);
    const std::size_t header = image.size() - s.used;
    image[header + (last - s.base) + 4] = 0xFF;  // the last process's threads lie outside
    image[header + (last - s.base) + 7] = 0x7F;
    ASSERT_EQ(writeImageFile(bad.c_str(), image), 0);
    setenv("FAKE_SSH_BIG", big.c_str(), 1);
    setenv("FAKE_SSH_BAD", bad.c_str(), 1);
    const std::string list = fleet.dir.path + "/hosts.txt";
    {
        std::ofstream out(list);
        for (int i = 0; i < 6; ++i) out << "big" << i << "\n";
        for (int i = 0; i < 5; ++i) out << "bad" << i << "\n";
        for (int i = 0; i < 5; ++i) out << "slow" << i << "\n";
    }
    const long imageKiB = static_cast<long>(image.size() / 1024);
    // vumo-collect(1)'s budget (twice the image checked, 32 KiB a host in
    // hand), and the program itself; with a database, then the load's
    // (vumo-query(1): twice the 64 MiB checked at once, 32 MiB kept, SQLite's
    // 32 MiB cache, the image being added).
    const long collectKiB = 2 * imageKiB + 16 * 32 + 24 * 1024;
    const long loadKiB = 2 * 64 * 1024 + 32 * 1024 + 32 * 1024 + imageKiB + 24 * 1024;
    for (const bool db : {false, true}) {
        const std::string out = fleet.dir.path + (db ? "/with-db" : "/plain");
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        std::vector<std::string> args{kCollect, "-j", "16", "-o", out};
        if (db) args.insert(args.end(), {"--db", fleet.dir.path + "/fleet.db"});
        args.push_back(list);
        const Captured run = runMeasured(args);
        const int status = run.result;
        const long peakKiB = run.peakKiB;
        EXPECT_EQ(status, 1) << "the unsound ones";
        EXPECT_LE(peakKiB, db ? std::max(collectKiB, loadKiB) : collectKiB)
            << (db ? "with" : "without") << " a database; one image is " << imageKiB << " KiB";
        EXPECT_LT(peakKiB, 16 * imageKiB / 2) << "far below what holding the hosts' images would take";
        const Captured names = runProgram({"/bin/sh", "-c", "ls -A \"$0\" | wc -l", out});
        EXPECT_EQ(names.out, "11\n") << "the sound ones, and nothing of the others";
    }
}
}  // namespace
