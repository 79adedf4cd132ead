// vumo-top's rule, apart from the screen: which rows, in what order, with
// what figures, after which keys, and the lines a screen shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "top/view.h"

namespace {
TopProcess process(std::uint32_t pid, const char* user, const char* program, double cpu, std::uint64_t rssKiB,
                   double writeRate) {
    TopProcess p;
    p.pid = pid;
    p.ppid = pid == 1 ? 0 : 1;
    p.user = user;
    p.program = program;
    p.args = program;
    p.cpuKnown = true;
    p.cpuPercent = cpu;
    p.rssKnown = true;
    p.rssKiB = rssKiB;
    p.ioKnown = true;
    p.writeRate = writeRate;
    p.state = 'S';
    return p;
}

TopFrame sampleFrame() {
    TopFrame f;
    f.host = "app1";
    f.taken = "2026-12-16T04:00:00Z";
    f.interval = true;
    f.seconds = 3600;
    f.machineKnown = true;
    f.processes = {process(1, "root", "/sbin/init", 0.1, 11000, 0), process(500, "www-data", "/usr/sbin/app", 11.7, 88000, 4096),
                   process(600, "alice", "/usr/bin/worker", 0, 9000, 0), process(700, "root", "/usr/bin/backup", 3.6, 4000, 1e6)};
    return f;
}

std::vector<std::uint32_t> pids(const TopFrame& f, const ViewState& s) {
    std::vector<std::uint32_t> out;
    for (const std::size_t i : visibleRows(f, s)) out.push_back(f.processes[i].pid);
    return out;
}

// Active processes alone by default, the busiest first; one key shows all;
// the sort keys order as people expect; the filters keep what matches.
TEST(TopView, RowsFollowTheSortAndFilters) {
    const TopFrame f = sampleFrame();
    ViewState s;
    s.frames = 2;
    const struct {
        const char* keys;
        std::vector<std::uint32_t> rows;
    } cases[] = {
        {"", {500, 700, 1}},
        {"a", {500, 700, 1, 600}},
        {"aM", {500, 1, 600, 700}},
        {"D", {700, 500, 1}},
        {"N", {1, 500, 700}},
        {"/work\n", {}},  // the worker did nothing: hidden
        {"a/work\n", {600}},
        {"uroot\n", {700, 1}},
        {"uroot\nu\x7f\x7f\x7f\x7f\n", {500, 700, 1}},  // typed away again
        {"/app\x1b", {500, 700, 1}},                   // Esc: the filter stays as it was
    };
    for (const auto& c : cases) {
        ViewState t = s;
        for (const char* k = c.keys; *k != '\0'; ++k) t = applyKey(t, *k == '\n' ? kKeyEnter : *k, f);
        EXPECT_EQ(pids(f, t), c.rows) << c.keys;
    }
    // Without an interval, nothing is known to have done nothing: all are shown.
    TopFrame first = f;
    first.interval = false;
    for (TopProcess& p : first.processes) p.cpuKnown = false;
    EXPECT_EQ(pids(first, s).size(), 4u);
}

// t and T step through the snapshots within their bounds; b asks for a time;
// Enter opens the detail of the row under the cursor; q quits.
TEST(TopView, KeysMoveThroughTimeAndIntoAProcess) {
    const TopFrame f = sampleFrame();
    ViewState s;
    s.frames = 3;
    s = applyKey(s, 'T', f);
    EXPECT_EQ(s.frame, 0u);
    s = applyKey(applyKey(applyKey(s, 't', f), 't', f), 't', f);
    EXPECT_EQ(s.frame, 2u);
    s = applyKey(s, 'b', f);
    for (const char c : std::string("2026-12-16T03")) s = applyKey(s, c, f);
    s = applyKey(s, kKeyEnter, f);
    EXPECT_EQ(s.jumpTo, "2026-12-16T03");
    s = applyKey(applyKey(s, 'j', f), kKeyEnter, f);
    EXPECT_EQ(s.view, ViewKind::kDetail);
    EXPECT_EQ(s.detailPid, 700u);
    EXPECT_EQ(applyKey(s, 'l', f).view, ViewKind::kList);
    EXPECT_TRUE(applyKey(s, 'q', f).quit);
}

// Every line fits its width, no byte of a text reaches the terminal raw,
// and what an older snapshot lacks shows as absent, never as 0.
TEST(TopView, TheScreenFitsAndIsClean) {
    TopFrame f = sampleFrame();
    f.processes[1].args = "/usr/sbin/app --name=\x1b[2J\x1b]0;owned\x07 \xff \xe6\xbc\xa2\xe5\xad\x97";
    f.processes[2].user = "\xe2\x80\xae" "evil";
    ViewState s;
    s.showAll = true;
    for (const int width : {80, 200}) {
        for (const ViewKind view : {ViewKind::kList, ViewKind::kTree, ViewKind::kUsers, ViewKind::kUnits, ViewKind::kHelp}) {
            s.view = view;
            const std::vector<std::string> lines = renderScreen(f, s, width, 24);
            EXPECT_LE(lines.size(), 24u);
            for (const std::string& line : lines) {
                EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
                EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
                EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
                EXPECT_EQ(fitColumns(line, static_cast<std::size_t>(width)), line);  // exactly width columns
            }
        }
    }
    s.view = ViewKind::kList;
    const std::vector<std::string> lines = renderScreen(f, s, 120, 0);
    EXPECT_NE(lines[6].find("?[2J?]0;owned?"), std::string::npos) << lines[6];
    EXPECT_NE(lines[6].find("\xe6\xbc\xa2\xe5\xad\x97"), std::string::npos);  // wide characters kept, two columns each
    // The per-unit view: the control groups' own counters where the
    // snapshot keeps them, else the processes' own, summed, and said so.
    s.view = ViewKind::kUnits;
    EXPECT_NE(renderScreen(f, s, 120, 0)[5].find("no control group's figures"), std::string::npos);
    TopGroup app;
    app.name = "app.service";
    app.cpuKnown = app.memoryKnown = true;
    app.cpuPercent = 11.7;
    app.memory = 900u << 20;
    f.groups = {app};
    const std::vector<std::string> units = renderScreen(f, s, 120, 0);
    EXPECT_EQ(units[6].rfind("app.service", 0), 0u) << units[6];
    EXPECT_NE(units[6].find(" 11.7    900M      -      -"), std::string::npos) << units[6];
    s.view = ViewKind::kList;
    TopFrame older = f;
    older.machineKnown = false;
    older.interval = false;
    for (TopProcess& p : older.processes) p.cpuKnown = p.ioKnown = false;
    const std::vector<std::string> old = renderScreen(older, s, 120, 0);
    EXPECT_EQ(old[1].rfind("CPU -", 0), 0u) << old[1];
    bool absent = false;
    for (const std::string& line : old) absent = absent || line.rfind("    500 www-data     -    86M      -      - S", 0) == 0;
    EXPECT_TRUE(absent) << "the app's row, its figures absent";
}
}  // namespace
