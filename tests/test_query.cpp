// vumo-query end to end: queries over the committed fleet in every format,
// a database that keeps each image once (also with two writers at once), the
// refusals (an unusable image, SQL that fails, a database not ours), and a
// snapshot of this machine. The manual page's examples run in query_test.sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "query/place.h"
#include "query/postgresql/pgsql.h"
#include "query/query.h"
#include "query/rows.h"
#include "tests/sample_images.h"
#include "tests/support.h"

namespace {
const std::string kQuery = QUERY_BINARY;
const std::string kFleet = IMAGES_DIR "/fleet/";
const std::string kDb1 = kFleet + "db1-20261216T030500Z.img";
const std::string kWebEarly = kFleet + "web1-20261216T030000Z.img";
const std::string kWebLate = kFleet + "web1-20261216T100000Z.img";

Captured query(std::vector<std::string> args) {
    args.insert(args.begin(), kQuery);
    return runProgram(args);
}

struct QueryCase {
    const char* name;
    std::vector<std::string> args;
    const char* expected;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class Query : public ::testing::TestWithParam<QueryCase> {};

TEST_P(Query, AnswersOverTheCommittedFleet) {
    const QueryCase& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--cut", "ignore"});  // the note on cut snapshots has a test of its own
    const Captured r = query(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    TablesAndFormats, Query,
    ::testing::Values(
        // What a version-1 image lacks is NULL; the counts are the summary's,
        // and a cut section's closing row is its count, not a row.
        QueryCase{"snapshots",
                  {"-o", "csv",
                   "SELECT id, format, host, taken, boot_id, kernel, vumo_version, processes, threads, modules, "
                   "files_cut, (SELECT count(*) FROM files WHERE snapshot = s.id) AS file_rows FROM snapshots s",
                   IMAGES_DIR "/sample.img", kWebEarly},
                  "id,format,host,taken,boot_id,kernel,vumo_version,processes,threads,modules,files_cut,file_rows\r\n"
                  "1,1,,,,,,4,5,4,0,3\r\n"
                  "2,2,web1,2026-12-16T03:00:00Z,0b5c1f0e-7d3a-4c1e-9a51-3e2f7c9d1a01,6.1.0-28-amd64,1.1.0,6,7,7,7,2\r\n"},
        // Full ids above 0xFFFF, where the 16-bit fields hold 0.
        QueryCase{"processes_and_threads_with_full_ids",
                  {"SELECT p.pid, p.ppid, t.tid, p.type_name, p.status, p.program FROM processes p JOIN threads t "
                   "USING (snapshot, pid) ORDER BY t.tid",
                   IMAGES_DIR "/wide.img"},
                  "   pid    ppid     tid  type_name  status  program\n"
                  "------  ------  ------  ---------  ------  ------------------------\n"
                  "     1       0       1  DET             1  /usr/lib/systemd/systemd\n"
                  " 65535       1   65535  DET             3  /usr/lib/systemd/systemd\n"
                  " 74565  196606   74565  VIO             4  /usr/bin/big-pid\n"
                  " 74565  196606   74566  VIO             4  /usr/bin/big-pid\n"
                  "196606       1  196606  DET             3  /usr/lib/systemd/systemd\n"},
        QueryCase{"modules_and_imports_as_json",
                  {"-o", "json",
                   "SELECT m.path, i.position, i.name FROM modules m JOIN imports i ON i.snapshot = m.snapshot AND "
                   "i.module = m.handle WHERE m.path = '/usr/bin/prog' ORDER BY i.position",
                   kDb1},
                  "[\n{\"path\":\"/usr/bin/prog\",\"position\":0,\"name\":\"/usr/lib/libc.so.6\"},\n"
                  "{\"path\":\"/usr/bin/prog\",\"position\":1,\"name\":\"???\"}\n]\n"},
        QueryCase{"ipc_as_jsonl",
                  {"-o", "jsonl",
                   "SELECT 'sem' AS kind, idx AS id, name FROM semaphores UNION ALL "
                   "SELECT 'shm', handle, name FROM shared_memory ORDER BY 1, 2",
                   kDb1},
                  "{\"kind\":\"sem\",\"id\":1,\"name\":\"/posix-sem\"}\n"
                  "{\"kind\":\"sem\",\"id\":2,\"name\":\"[sysv key 0x0000abcd id 32768]\"}\n"
                  "{\"kind\":\"shm\",\"id\":1,\"name\":\"/posix-shm\"}\n"
                  "{\"kind\":\"shm\",\"id\":2,\"name\":\"[sysv key 0x00000000 id 5]\"}\n"},
        QueryCase{"files_whole_numbers",
                  {"SELECT path, open_count, attrib, size FROM files ORDER BY size DESC", kDb1},
                  "path                        open_count  attrib        size\n"
                  "--------------------------  ----------  ------  ----------\n"
                  "/var/log/app.log (deleted)           1  A-----  2147483648\n"
                  "/home/zo\xc3\xab/.cache                     3  -D--H-        4096\n"
                  "/etc/passwd                          2  A----R        1234\n"},
        // Quoting is SQLite's: CSV doubles quotes and quotes what holds a
        // comma, a quote or a line end; JSON escapes control characters.
        QueryCase{"csv_quoting",
                  {"-o", "csv", "SELECT 'a,b' AS \"x\"\"y\", 'say \"hi\"' AS q, 'two' || char(10) || 'lines' AS l, "
                                "NULL AS n, 3 AS i, 'plain' AS p",
                   kDb1},
                  "\"x\"\"y\",q,l,n,i,p\r\n\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",,3,plain\r\n"},
        QueryCase{"json_escapes",
                  {"-o", "json", "SELECT char(27) || '[2J' || char(9) AS \"a\"\"b\", NULL AS n, 1.5 AS r, 'zo\xc3\xab' AS u",
                   kDb1},
                  "[\n{\"a\\\"b\":\"\\u001b[2J\\t\",\"n\":null,\"r\":1.5,\"u\":\"zo\xc3\xab\"}\n]\n"},
        // Sockets as the image keeps them: an abstract name's bytes exactly
        // (its leading NUL and inner NULs as '@', an escape as itself), the
        // container's connection in its own network namespace, and where each
        // process lives.
        QueryCase{"sockets_and_places",
                  {"-o", "csv",
                   "SELECT k.pid, k.fd, k.family, k.protocol, hex(k.local_address) AS local, k.local_port, "
                   "k.remote_address, k.remote_port, k.state, k.inode, k.net_ns = p.net_ns AS same_ns, p.unit, "
                   "substr(p.container, 1, 12) AS container FROM sockets k JOIN processes p USING (snapshot, pid) "
                   "ORDER BY k.pid, k.fd",
                   IMAGES_DIR "/app1/app1-20261216T040000Z.img"},
                  "pid,fd,family,protocol,local,local_port,remote_address,remote_port,state,inode,same_ns,unit,container\r\n"
                  "1,9,unix,dgram,401B5B33316D6576696C4078,,,,CLOSE,20005,1,init.scope,\r\n"
                  "500,4,inet,tcp,302E302E302E30,8080,0.0.0.0,0,LISTEN,20001,1,app.service,\r\n"
                  "500,5,unix,stream,2F72756E2F6170702F6170702E736F636B,,,,LISTEN,20003,1,app.service,\r\n"
                  "500,6,inet,tcp,31302E302E302E35,8080,10.0.0.9,51514,ESTABLISHED,20002,1,app.service,\r\n"
                  "500,8,inet6,udp,3A3A,5353,::,0,CLOSE,20010,1,app.service,\r\n"
                  "600,9,inet,tcp,3137322E31372E302E32,40112,172.17.0.1,5432,ESTABLISHED,20008,1,"
                  "docker-9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0.scope,9f8e7d6c5b4a\r\n"},
        QueryCase{"no_rows_and_statements_without_rows",
                  {"BEGIN; SELECT 1 AS x WHERE 0; COMMIT", kDb1}, "x\n-\n"}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

// A database built twice from the same images holds each once; a database
// keeps what it was given, and a query without images asks it alone.
TEST(QueryDatabase, HoldsEachImageOnceHoweverOftenItIsGiven) {
    TempDir dir;
    const std::string db = dir.path + "/fleet.db";
    const std::string count = "SELECT (SELECT count(*) FROM snapshots) AS s, (SELECT count(*) FROM processes) AS p";
    EXPECT_EQ(query({"-o", "csv", "--db", db, count, kDb1, kWebEarly, kWebLate}).out, "s,p\r\n3,14\r\n");
    EXPECT_EQ(query({"-o", "jsonl", "--db", db, "SELECT count(*) AS n FROM processes", kWebLate, kDb1, kWebEarly, kDb1}).out,
              "{\"n\":14}\n");
    EXPECT_EQ(query({"-o", "jsonl", "--db", db, "SELECT count(*) AS n FROM snapshots"}).out, "{\"n\":3}\n");
}

// An image that cannot be used is refused with vumo-replay's status and
// message, named, and nothing of that run goes into the database.
// Each snapshot pairs with the one of its host and boot read last before it
// on the boot's own clock: loaded in any order, twice, into one database
// over two loads, the intervals are the same.
TEST(QueryDatabase, SnapshotsPairAsTheyWereTakenHoweverTheyAreLoaded) {
    const std::string early = IMAGES_DIR "/app1/app1-20261216T030000Z.img";
    const std::string late = IMAGES_DIR "/app1/app1-20261216T040000Z.img";
    const std::string sql =
        "SELECT a.taken, b.taken, CAST(round(u.cpu_seconds) AS INTEGER), u.pid FROM usage u "
        "JOIN snapshots a ON a.id = u.previous JOIN snapshots b ON b.id = u.snapshot ORDER BY u.pid";
    const std::string expected = "2026-12-16T03:00:00Z,2026-12-16T04:00:00Z,1,1\r\n"
                                 "2026-12-16T03:00:00Z,2026-12-16T04:00:00Z,420,500\r\n";
    for (const std::vector<std::string>& order :
         std::vector<std::vector<std::string>>{{early, late}, {late, early}, {late, early, late, early}}) {
        std::vector<std::string> args{"-o", "csv", sql};
        args.insert(args.end(), order.begin(), order.end());
        const Captured r = query(args);
        EXPECT_EQ(r.out.substr(r.out.find("\r\n") + 2), expected) << r.err;
    }
    TempDir dir;
    const std::string db = dir.path + "/fleet.db";
    ASSERT_EQ(query({"--db", db, "SELECT 1", late}).result, 0);
    const Captured r = query({"-o", "csv", "--db", db, sql, early});
    EXPECT_EQ(r.out.substr(r.out.find("\r\n") + 2), expected) << r.err;
}

TEST(QueryDatabase, AnUnusableImageAddsNothing) {
    TempDir dir;
    const std::string db = dir.path + "/fleet.db";
    ASSERT_EQ(query({"--db", db, "SELECT 1", kDb1}).result, 0);
    std::string bytes = readFile(kWebEarly);
    const std::string cut = dir.path + "/cut.img", corrupt = dir.path + "/corrupt.img", text = dir.path + "/text.img";
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 1);
    bytes[24] = '\x01';  // a control byte in the facts
    std::ofstream(corrupt, std::ios::binary) << bytes;
    std::ofstream(text) << "not an image\n";
    const struct {
        std::string file;
        int status;
        const char* message;
    } cases[] = {{cut, 38, "The snapshot image ends before the length its header gives."},
                 {corrupt, 13, "The snapshot image is corrupt: a record lies outside the snapshot or breaks its layout."},
                 {text, 11, "The file is not a vumo snapshot image of a version this program reads."},
                 {dir.path + "/none.img", 110,
                  "The snapshot image could not be opened or read. (No such file or directory)"}};
    for (const auto& c : cases) {
        const Captured r = query({"--db", db, "SELECT count(*) FROM snapshots", kWebLate, c.file});
        EXPECT_EQ(r.result, c.status) << c.file;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vumo-query: " + c.file + ": VUMO" + std::string(4 - std::to_string(c.status).size(), '0') +
                             std::to_string(c.status) + ": " + c.message + "\n");
    }
    EXPECT_EQ(query({"-o", "csv", "--db", db, "SELECT count(*) AS n FROM snapshots"}).out, "n\r\n1\r\n");
}

// Without --db the images are read once, a few ahead of their rows: the
// first unusable one in the order given is named wherever it stands, however
// far the readers ahead of it have got, and no answer is printed.
TEST(QueryImages, TheFirstUnusableImageIsNamedWhereverItStands) {
    TempDir dir;
    const std::string cut = dir.path + "/cut.img", text = dir.path + "/text.img";
    const std::string bytes = readFile(kWebEarly);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 1);
    std::ofstream(text) << "not an image\n";
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{39}}) {
        std::vector<std::string> args = {"SELECT count(*) FROM snapshots"};
        for (std::size_t i = 0; i < 40; ++i) args.push_back(i == at ? cut : i % 2 ? kWebLate : kDb1);
        if (at + 1 < 40) args[at + 2] = text;  // a second one later: never the one named
        const Captured r = query(args);
        EXPECT_EQ(r.result, 38) << at;
        EXPECT_EQ(r.out, "") << at;
        EXPECT_EQ(r.err, "vumo-query: " + cut + ": VUMO0038: The snapshot image ends before the length its header gives.\n")
            << at;
    }
    std::vector<std::string> sound = {"-o", "csv", "SELECT count(*) AS n, count(DISTINCT sha256) AS d FROM snapshots"};
    for (int i = 0; i < 300; ++i) sound.push_back(i % 3 == 0 ? kWebEarly : i % 3 == 1 ? kWebLate : kDb1);
    EXPECT_EQ(query(sound).out, "n,d\r\n3,3\r\n");
}

// The hash that names an image's content, by the processor's instructions
// where it has them: the standard's own examples, and the portable rounds'
// answer for every length around a block's edges.
// The day a snapshot's rows are kept under in PostgreSQL: the date its time
// names where a calendar has it, else the undated tables (never a text the
// server would refuse, which would fail the whole load).
TEST(QueryPostgres, ASnapshotsDayIsADateOfTheCalendarOrNone) {
    const struct {
        const char* taken;  // null: no time
        const char* day;
    } cases[] = {
        {"2026-12-17T01:33:50Z", "2026-12-17"}, {"2026-12-17", "2026-12-17"},
        {"2024-02-29T00:00:00Z", "2024-02-29"}, {"2000-02-29T00:00:00Z", "2000-02-29"},
        {"2100-02-29T00:00:00Z", "-infinity"},  {"2026-02-29T00:00:00Z", "-infinity"},
        {"2026-04-31T00:00:00Z", "-infinity"},  {"2026-13-01T00:00:00Z", "-infinity"},
        {"2026-00-10T00:00:00Z", "-infinity"},  {"0000-01-01T00:00:00Z", "-infinity"},
        {"9999-12-31T23:59:59Z", "9999-12-31"}, {"2026-12-1", "-infinity"},
        {"2026-12-17X", "-infinity"},           {"2026/12/17T00:00:00Z", "-infinity"},
        {"2o26-12-17T00:00:00Z", "-infinity"},  {"", "-infinity"},
        {nullptr, "-infinity"},
    };
    for (const auto& c : cases) {
        RowValue v;
        if (c.taken != nullptr) v = {RowValue::kText, 0, c.taken};
        EXPECT_EQ(pgDayOf(v), c.day) << (c.taken != nullptr ? c.taken : "(no time)");
    }
}

TEST(QueryImages, TheContentsHashIsSha256) {
    const struct {
        std::string text;
        const char* hex;
    } known[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& k : known) {
        const auto* data = reinterpret_cast<const unsigned char*>(k.text.data());
        EXPECT_EQ(sha256Hex(data, k.text.size()), k.hex) << k.text.size();
        EXPECT_EQ(sha256HexPortable(data, k.text.size()), k.hex) << k.text.size();
    }
    std::vector<unsigned char> bytes(1000);
    std::uint32_t x = 12345;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 16);
    for (std::size_t n = 0; n <= bytes.size(); n += n < 200 ? 1 : 61)
        EXPECT_EQ(sha256Hex(bytes.data(), n), sha256HexPortable(bytes.data(), n)) << n;
}

TEST(QueryDatabase, FailingSqlAndDatabasesNotOursAreRefused) {
    TempDir dir;
    Captured r = query({"SELEC 1", kDb1});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.err, "vumo-query: near \"SELEC\": syntax error\n");
    r = query({"SELECT 1; SELECT bogus FROM processes", kDb1});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "");  // one whole output or nothing
    EXPECT_EQ(r.err, "vumo-query: no such column: bogus\n");

    const std::string text = dir.path + "/notes.txt";
    std::ofstream(text) << "these are my notes, not a database at all; keep them\n";
    r = query({"--db", text, "SELECT 1", kDb1});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.err, "vumo-query: " + text + ": file is not a database\n");
    EXPECT_EQ(readFile(text), "these are my notes, not a database at all; keep them\n");

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"-o", "xml", "SELECT 1"}, {"--db"}, {"-x", "SELECT 1"}, {""}, {"SELECT 1", ""}}) {
        r = query(args);
        EXPECT_EQ(r.result, 9999 & 0xFF);
        EXPECT_EQ(r.err.rfind("vumo-query: ", 0), 0u) << r.err;  // what was wrong, then the usage line
        EXPECT_NE(r.err.find("\nusage: vumo-query "), std::string::npos) << r.err;
    }
}

// Two writers adding to one database at once (two collectors) take turns:
// each image ends up in it once, none lost.
TEST(QueryDatabase, TwoWritersAtOnceLoseNothing) {
    TempDir dir;
    const std::string db = dir.path + "/fleet.db";
    std::vector<std::string> images[2];
    TestSnapshot s = sampleSnapshot();
    for (int i = 0; i < 40; ++i) {
        ImageFacts facts;
        facts.host = "host" + std::to_string(i);
        facts.taken = "2026-12-16T03:00:00Z";
        const std::string path = dir.path + "/" + facts.host + ".img";
        ASSERT_EQ(writeImage(path.c_str(), s.bytes.data(), snapshotLength(s.bytes.data(), kSnapshotSize), s.base, &facts), 0);
        images[i % 2].push_back(path);
    }
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        std::vector<std::string> args{kQuery, "--db", db, "SELECT 1"};
        args.insert(args.end(), images[w].begin(), images[w].end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        writers[w] = fork();
        if (writers[w] == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    for (const pid_t w : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(w, &status, 0), w);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(query({"-o", "csv", "--db", db, "SELECT count(DISTINCT host) AS hosts, count(*) AS n FROM snapshots"}).out,
              "hosts,n\r\n40,40\r\n");
}

// A snapshot with a cut section: every query says so on standard error,
// naming the snapshot and what it left out, without changing its rows;
// --cut fail refuses to answer, --cut ignore says nothing.
TEST(QueryDatabase, CutSnapshotsAreNamedOnStandardError) {
    const std::string sql = "SELECT count(*) AS n FROM files";
    const Captured warned = query({"-o", "csv", sql, kDb1, kWebEarly});
    EXPECT_EQ(warned.result, 0);
    EXPECT_EQ(warned.out, "n\r\n5\r\n");
    EXPECT_EQ(warned.err,
              "vumo-query: note: 1 snapshot is cut; the rows left out are in no table, so an answer may be short "
              "(--cut ignore passes over this, --cut fail refuses)\n"
              "vumo-query:   snapshot 2 (web1 2026-12-16T03:00:00Z): left out 7 open files\n");
    const Captured ignored = query({"-o", "csv", "--cut", "ignore", sql, kDb1, kWebEarly});
    EXPECT_EQ(ignored.out, warned.out);
    EXPECT_EQ(ignored.err, "");
    const Captured refused = query({"-o", "csv", sql, kDb1, kWebEarly, "--cut", "fail"});
    EXPECT_EQ(refused.result, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("vumo-query: refused: 1 snapshot is cut", 0), 0u) << refused.err;
    EXPECT_EQ(query({"-o", "csv", "--cut", "fail", sql, kDb1}).result, 0) << "a whole snapshot is no reason";
}

// No image: this machine, now, with its facts; the test's own process is a row.
TEST(QueryLive, AsksThisMachine) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const Captured r = query({"-o", "csv",
                              "SELECT s.file IS NULL, s.format, s.host, length(s.taken), count(*) FROM processes p "
                              "JOIN snapshots s ON s.id = p.snapshot WHERE p.pid = " +
                                  std::to_string(getpid())});
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find("\r\n") + 2), "1," + std::to_string(kReadingsImageVersion) + "," + std::string(host) + ",20,1\r\n");

    // What the snapshot has no room for, read beside it: the test's owner,
    // start, memory and command line, and a file it holds open.
    TempDir dir;
    const std::string held = dir.path + "/held.txt";
    const int fd = open(held.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string pid = std::to_string(getpid());
    const Captured facts = query({"-o", "csv",
                                  "SELECT p.uid, p.started LIKE '____-__-__T__:__:__Z', p.start_ticks > 0, p.rss > 0, "
                                  "p.vsz >= p.rss, instr(p.args, 'query_tests') > 0, "
                                  "(SELECT count(*) FROM fds f WHERE f.pid = p.pid AND f.fd = " + std::to_string(fd) +
                                  " AND f.path = '" + held + "'), "
                                  "(SELECT count(*) FROM maps m WHERE m.pid = p.pid AND m.path LIKE '%libc.so%') > 0 "
                                  "FROM processes p WHERE p.pid = " + pid});
    close(fd);
    EXPECT_EQ(facts.result, 0) << facts.err;
    EXPECT_EQ(facts.out.substr(facts.out.find("\r\n") + 2), std::to_string(geteuid()) + ",1,1,1,1,1,1,1\r\n");
}

// When a process started: the boot's time plus its ticks, in UTC; a time no
// machine can have (past the year 9999, however it got there: a boot time
// near 2^64 that would wrap to 1970) is unknown, never another time.
TEST(QueryRows, AStartOutsideWhatAMachineCanHaveIsUnknown) {
    const struct {
        std::uint64_t boot;
        std::uint32_t ticks;
        std::uint64_t start;
        const char* text;
    } cases[] = {
        {1797368400, 100, 1500, "2026-12-15T21:00:15Z"},
        {0, 100, 0, "1970-01-01T00:00:00Z"},
        {253402300799ull, 100, 99, "9999-12-31T23:59:59Z"},
        {253402300799ull, 100, 100, ""},
        {~0ull - 5, 100, 1000, ""},
        {1797368400, 100, ~0ull, ""},
        {1797368400, 0, 1500, ""},
        {951782400, 1, 86399, "2000-02-29T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(startedText(c.boot, c.ticks, c.start), c.text) << c.boot << " " << c.start;
}

// Where a process lives, from its control groups alone: the unified path
// first, then systemd's own hierarchy, then the first other that is not the
// root; the unit is the last part that is one; a container only from a
// runtime's pattern with a whole id, never from a name that merely looks like
// one.
TEST(QueryRows, APlaceIsReadFromTheControlGroupPathAlone) {
    const std::string id(64, 'a');
    const std::string docker = "/system.slice/docker-" + id + ".scope";
    const std::string cri = "/kubepods.slice/kubepods-burstable.slice/cri-containerd-" + id + ".scope";
    const std::string libpod = "/machine.slice/libpod-" + id + ".scope/container";
    const struct {
        std::string cgroups, cgroup, unit, container;
    } cases[] = {
        {"0::/system.slice/nginx.service\n", "/system.slice/nginx.service", "nginx.service", ""},
        {"0::/\n", "/", "", ""},
        {"", "", "", ""},
        {"garbage without colons\n", "", "", ""},
        // Older hierarchies: systemd's own wins over the controllers'.
        {"12:memory:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/session-2.scope\n0::/\n",
         "/user.slice/user-1000.slice/session-2.scope", "session-2.scope", ""},
        {"4:cpu,cpuacct:/\n3:memory:/lxc/web01\n2:pids:/lxc/other\n", "/lxc/web01", "", "web01"},
        {"0::" + docker + "\n", docker, "docker-" + id + ".scope", id},
        {"0::/docker/" + id + "\n", "/docker/" + id, "", id},
        {"0::" + cri + "\n", cri, "cri-containerd-" + id + ".scope", id},
        {"0::" + libpod + "\n", libpod, "libpod-" + id + ".scope", id},
        {"0::/lxc.payload.db1/system.slice/cron.service\n", "/lxc.payload.db1/system.slice/cron.service",
         "cron.service", "db1"},
        // Look-alikes: a short id, capitals, an id under no runtime.
        {"0::/system.slice/docker-abc.scope\n", "/system.slice/docker-abc.scope", "docker-abc.scope", ""},
        {"0::/docker/" + std::string(64, 'A') + "\n", "/docker/" + std::string(64, 'A'), "", ""},
        {"0::/user.slice/" + id + "\n", "/user.slice/" + id, "", ""},
        // Hostile bytes are kept as they are (cleaned where printed).
        {"0::/x\x1b[2J\xff.service\n", "/x\x1b[2J\xff.service", "x\x1b[2J\xff.service", ""},
    };
    for (const auto& c : cases) {
        const Place place = placeOf(c.cgroups);
        EXPECT_EQ(place.cgroup, c.cgroup) << c.cgroups;
        EXPECT_EQ(place.unit, c.unit) << c.cgroups;
        EXPECT_EQ(place.container, c.container) << c.cgroups;
    }
}

// A text cut at its bound: a part of a path is never shown as a whole one,
// and a line that a lost one could outrank says nothing.
TEST(QueryRows, ACutControlGroupTextSaysOnlyWhatIsSure) {
    const std::string deep = "0::/system.slice/nginx.service/realname.scope/deeper\n";
    const struct {
        std::string cgroups, cgroup, unit;
    } cases[] = {
        // Cut inside the unified line: past "nginx.service" it read as that unit.
        {deep.substr(0, 31), "", ""},
        // The unified line whole, whatever follows: nothing after it outranks it.
        {deep + "1:name=sys", "/system.slice/nginx.service/realname.scope/deeper", "realname.scope"},
        // systemd's line whole, but a unified line may have been cut away.
        {"1:name=systemd:/user.slice/session-2.scope\n0::/sys", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const Place place = placeOf(c.cgroups, true);
        EXPECT_EQ(place.cgroup, c.cgroup) << c.cgroups;
        EXPECT_EQ(place.unit, c.unit) << c.cgroups;
        EXPECT_TRUE(place.container.empty()) << c.cgroups;
    }
    EXPECT_EQ(placeOf(deep.substr(0, 31)).unit, "nginx.service");  // uncut, the same bytes name the unit
}
}  // namespace
