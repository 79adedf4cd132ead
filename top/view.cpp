// vumo-top's screen as a rule: rows, order, figures and lines for a frame and
// a state; nothing here draws or reads anything.
#include "top/view.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/safetext.h"

namespace {
// Columns a character takes on a terminal: none for a combining mark, two
// for the wide scripts and emoji, else one.
int columnsOf(unsigned cp) {
    if ((cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
        (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x200B && cp <= 0x200F))
        return 0;
    // For example, 0x4E2D lies between 0x2E80 and 0xA4CF and so takes two columns. The zero-width
    // ranges are tested first.
    if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
        (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
        (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) || (cp >= 0x1F900 && cp <= 0x1F9FF) ||
        (cp >= 0x20000 && cp <= 0x3FFFD))
        return 2;
    return 1;
}

// Rounds to the given decimals; a text longer than the buffer is cut, not overrun.
std::string number(double v, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// 85.9M, 1.2G, 512K: a size in four or five columns.
std::string size(double bytes) {
    // The unit's index stops at 5, the last letter, so larger sizes just grow in digits. One
    // decimal is kept only below 10 and above plain bytes: 1536 gives 1.5K, 20480 gives 20K and
    // 700 gives 700B.
    const char* const units = "BKMGTP";
    int u = 0;
    while (bytes >= 1024 && u < 5) bytes /= 1024, ++u;
    return number(bytes, bytes < 10 && u > 0 ? 1 : 0) + units[u];
}

// A text that is too long is kept whole and pushes the row to the right, since a cut figure would
// read as a wrong one. Width is counted in bytes, which suits figures but not names; those go
// through fitColumns.
std::string rightAligned(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Texts match anywhere and by exact case, but a PID only as a whole: "12" finds PID 12 and not PID
// 1234, unless one of the texts contains it.
bool holds(const TopProcess& p, const std::string& text) {
    return text.empty() || p.program.find(text) != std::string::npos || p.args.find(text) != std::string::npos ||
           p.user.find(text) != std::string::npos || p.unit.find(text) != std::string::npos ||
           std::to_string(p.pid) == text;
}

// The rows that pass the filters, before any order.
std::vector<std::size_t> passing(const TopFrame& frame, const ViewState& state) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < frame.processes.size(); ++i) {
        const TopProcess& p = frame.processes[i];
        // The user filter needs the exact name, unlike the text filter, which takes any part of
        // it.
        if (!state.user.empty() && p.user != state.user) continue;
        if (!holds(p, state.filter)) continue;
        // Without an interval nothing is known to have done nothing.
        if (!state.showAll && frame.interval && !p.active()) continue;
        // Rows are indexes into frame.processes, in the frame's own order, and hold only for this
        // frame.
        rows.push_back(i);
    }
    return rows;
}

// Lays out one process in the columns of kListHeader. A figure that isn't known shows as "-", so
// it can't be taken for a real zero. The start shows only its time of day, eight characters from
// position 11, where the text is long enough to have one.
std::string processRow(const TopProcess& p, int width, int indent) {
    std::string row = rightAligned(std::to_string(p.pid), 7) + " " + fitColumns(p.user, 8) + " " +
                      rightAligned(p.cpuKnown ? number(p.cpuPercent, 1) : "-", 5) + " " +
                      rightAligned(p.rssKnown ? size(static_cast<double>(p.rssKiB) * 1024) : "-", 6) + " " +
                      rightAligned(p.ioKnown ? size(p.readRate) : "-", 6) + " " +
                      rightAligned(p.ioKnown ? size(p.writeRate) : "-", 6) + " " + std::string(1, p.state ? p.state : '-') + " " +
                      fitColumns(p.started.size() >= 19 ? p.started.substr(11, 8) : "-", 8) + " " + fitColumns(p.unit.empty() ? "-" : p.unit, 14) + " ";
    // Two spaces for each level of the tree, and the program's name where no arguments were kept.
    const std::string command = std::string(static_cast<std::size_t>(indent) * 2, ' ') + (p.args.empty() ? p.program : p.args);
    // The widths and gaps above, 70 in all; a changed column must change here and in kListHeader
    // too. The screen may be as narrow as 40, and 40 - 70 is negative, which would become a huge
    // size without the max.
    const int used = 7 + 1 + 8 + 1 + 5 + 1 + 6 + 1 + 6 + 1 + 6 + 1 + 1 + 1 + 8 + 1 + 14 + 1;
    return row + fitColumns(command, static_cast<std::size_t>(std::max(0, width - used)));
}

// COMMAND starts after 70 columns, the same sum as in processRow.
const char* const kListHeader = "    PID USER      CPU%    RSS READ/s WRIT/s S STARTED  UNIT           COMMAND";

// Processes grouped by a key (a user, a unit), summed.
std::vector<std::string> groups(const TopFrame& frame, const ViewState& state, bool byUser, int width) {
    struct Sum {
        std::size_t count = 0;
        double cpu = 0, disk = 0;
        std::uint64_t rss = 0;
    };
    // The map keeps its keys in order, which the stable sort below preserves, so names with equal
    // processor use stay alphabetical.
    std::map<std::string, Sum> sums;
    // The sums cover only rows that pass the filters, so with idle processes hidden their memory
    // isn't counted either.
    for (const std::size_t i : passing(frame, state)) {
        const TopProcess& p = frame.processes[i];
        // Processes without a user or unit are gathered under "-" instead of being left out.
        Sum& s = sums[byUser ? (p.user.empty() ? "-" : p.user) : (p.unit.empty() ? "-" : p.unit)];
        ++s.count;
        // An unknown figure adds nothing, so a sum covers just the processes whose rate is known.
        s.cpu += p.cpuKnown ? p.cpuPercent : 0;
        s.disk += p.ioKnown ? p.readRate + p.writeRate : 0;
        s.rss += p.rssKiB;
    }
    std::vector<std::pair<std::string, Sum>> list(sums.begin(), sums.end());
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second.cpu > b.second.cpu; });
    std::vector<std::string> lines{fitColumns(std::string(byUser ? "USER" : "UNIT OR CONTAINER") + "                         ", 28) +
                                   "  PROCS   CPU%    RSS   DISK/s"};
    // Without an interval the processor and disk sums would be zeros that mean nothing, so "-"
    // stands there.
    for (const auto& [name, s] : list)
        lines.push_back(fitColumns(name, 28) + "  " + rightAligned(std::to_string(s.count), 5) + " " +
                        rightAligned(frame.interval ? number(s.cpu, 1) : "-", 6) + " " +
                        rightAligned(size(static_cast<double>(s.rss) * 1024), 6) + " " +
                        rightAligned(frame.interval ? size(s.disk) : "-", 8));
    for (std::string& l : lines) l = fitColumns(l, static_cast<std::size_t>(width));
    return lines;
}

// The processes as a tree by parent: each after its parent, indented.
std::vector<std::pair<std::size_t, int>> tree(const TopFrame& frame, const ViewState& state) {
    const std::vector<std::size_t> rows = passing(frame, state);
    std::map<std::uint32_t, std::vector<std::size_t>> children;
    std::map<std::uint32_t, bool> present;
    // Only rows that pass the filters count as present, so a parent that is filtered out is
    // treated like one that doesn't exist.
    for (const std::size_t i : rows) present[frame.processes[i].pid] = true;
    for (const std::size_t i : rows) {
        const TopProcess& p = frame.processes[i];
        // Key 0 gathers the roots: a process whose parent isn't among the rows, or that names
        // itself as parent. If PID 50 is filtered out, its child 60 moves to the top level and
        // isn't lost.
        children[present.count(p.ppid) && p.ppid != p.pid ? p.ppid : 0].push_back(i);
    }
    std::vector<std::pair<std::size_t, int>> out;
    // Depth first, without recursion: a parent chain that loops is cut where it comes back.
    std::vector<std::pair<std::size_t, int>> stack;
    // Marks rows by index, not by PID, so two rows with one PID are told apart.
    std::map<std::size_t, bool> seen;
    auto push = [&](std::uint32_t parent, int depth) {
        const auto found = children.find(parent);
        if (found == children.end()) return;
        // Pushed in reverse, because the stack gives back the last one first; children then come
        // out in the order of the rows.
        for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) stack.emplace_back(*it, depth);
    };
    push(0, 0);
    while (!stack.empty()) {
        const auto [i, depth] = stack.back();
        stack.pop_back();
        // A row can be pushed more than once, but comes out only the first time, which also ends a
        // loop.
        if (seen[i]) continue;
        seen[i] = true;
        out.emplace_back(i, depth);
        // Children go on top of the stack, so a whole subtree comes out before the next sibling.
        // Key 0 holds the roots, already pushed at the start, so a process with PID 0 must not
        // push them again.
        if (frame.processes[i].pid != 0) push(frame.processes[i].pid, depth + 1);
    }
    return out;
}
}  // namespace

// Returns the text cut or padded to exactly width terminal columns, which need not equal its bytes
// or characters. The tables here rely on it to keep their columns straight.
std::string fitColumns(const std::string& text, std::size_t width) {
    // Cleaned before it is measured, so that the columns counted belong to the text that is really
    // printed.
    const std::string clean = safeString(text);
    std::string out;
    std::size_t used = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(clean.data());
    for (std::size_t at = 0; at < clean.size();) {
        unsigned cp = 0;
        bool control = false;
        std::size_t len = textCharacter(s + at, clean.size() - at, &cp, &control);
        if (len == 0) len = 1;  // (cleaned text is valid: never here)
        const int w = columnsOf(cp);
        // A wide character isn't split: with width 3 and two wide characters, the first takes two
        // columns, the second is dropped and a space fills the third. A combining mark takes no
        // column, so one that follows the last character still fits.
        if (used + static_cast<std::size_t>(w) > width) break;
        // Bytes are copied by the character's length while used counts columns; mixing the two
        // would break non-ASCII names.
        out.append(clean, at, len);
        used += static_cast<std::size_t>(w);
        at += len;
    }
    // The loop never lets used pass width, so this subtraction can't wrap.
    return out + std::string(width - used, ' ');
}

// Returns the rows that pass the filters in the chosen order. applyKey uses it to turn the
// cursor's position into a process, so it must give the same order as the list drawn.
std::vector<std::size_t> visibleRows(const TopFrame& frame, const ViewState& state) {
    std::vector<std::size_t> rows = passing(frame, state);
    const auto& ps = frame.processes;
    // An unknown rate counts as -1, which puts it after processes known to have done 0.
    const auto disk = [](const TopProcess& p) { return p.ioKnown ? p.readRate + p.writeRate : -1.0; };
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
        const TopProcess& x = ps[a];
        const TopProcess& y = ps[b];
        switch (state.sort) {
            case SortKey::kCpu: {
                const double cx = x.cpuKnown ? x.cpuPercent : -1, cy = y.cpuKnown ? y.cpuPercent : -1;
                // Only different figures decide. Equal ones fall through to the PID at the end, so
                // idle rows keep a fixed order from one refresh to the next.
                if (cx != cy) return cx > cy;
                break;
            }
            case SortKey::kMemory:
                if (x.rssKiB != y.rssKiB) return x.rssKiB > y.rssKiB;
                break;
            case SortKey::kDisk:
                if (disk(x) != disk(y)) return disk(x) > disk(y);
                break;
            case SortKey::kPid: break;
        }
        return x.pid < y.pid;
    });
    return rows;
}

// Works on a copy of the state and returns it, without touching the screen or the source. A jump
// to a time and quitting are only noted in the state, for runScreen to carry out.
ViewState applyKey(ViewState s, int key, const TopFrame& frame) {
    // An open prompt takes every key first, so a 'q' typed into a filter is text and doesn't quit.
    if (s.prompt != ViewState::Prompt::kNone) {
        // Escape closes the prompt and leaves the filter, user or time as it was.
        if (key == kKeyEscape) {
            s.prompt = ViewState::Prompt::kNone;
        } else if (key == kKeyEnter || key == '\r') {
            // An empty input is stored as well, which is how a filter or user is cleared.
            if (s.prompt == ViewState::Prompt::kFilter) s.filter = s.input;
            else if (s.prompt == ViewState::Prompt::kUser) s.user = s.input;
            else s.jumpTo = s.input;
            s.prompt = ViewState::Prompt::kNone;
            // The new filter may leave fewer rows than the cursor's position, so it goes back to
            // the top.
            s.selected = 0;
        } else if (key == kKeyBackspace || key == 8 || key == 263) {
            while (!s.input.empty() && (static_cast<unsigned char>(s.input.back()) & 0xC0) == 0x80) s.input.pop_back();
            // The loop above took off the UTF-8 continuation bytes, and this takes the lead byte.
            // For the two bytes 0xC3 0xA9 the loop removes 0xA9 and this removes 0xC3, so one key
            // press deletes one character.
            if (!s.input.empty()) s.input.pop_back();
        } else if (key >= 0x20 && key <= 0xFF && key != 0x7F && s.input.size() < 256) {
            // A character of several bytes arrives as several keys, and each byte is added as it
            // comes.
            s.input.push_back(static_cast<char>(key));
        }
        return s;
    }
    // Counted before the key acts, as the limit for the cursor.
    const std::size_t rows = visibleRows(frame, s).size();
    switch (key) {
        case 'q': s.quit = true; break;
        // The comma puts both steps under the condition: at the last snapshot neither the frame
        // nor the cursor moves.
        case 't': if (s.frame + 1 < s.frames) ++s.frame, s.selected = 0; break;
        case 'T': if (s.frame > 0) --s.frame, s.selected = 0; break;
        case 'b': s.prompt = ViewState::Prompt::kTime, s.input.clear(); break;
        // Opens with the present filter ready to edit, whereas a time starts empty.
        case '/': s.prompt = ViewState::Prompt::kFilter, s.input = s.filter; break;
        case 'u': s.prompt = ViewState::Prompt::kUser, s.input = s.user; break;
        case 'P': s.sort = SortKey::kCpu; break;
        case 'M': s.sort = SortKey::kMemory; break;
        case 'D': s.sort = SortKey::kDisk; break;
        case 'N': s.sort = SortKey::kPid; break;
        case 'a': s.showAll = !s.showAll, s.selected = 0; break;
        case 'F': s.view = ViewKind::kTree, s.selected = 0; break;
        case 'W': s.view = ViewKind::kUsers; break;
        case 'S': s.view = ViewKind::kUnits; break;
        case 'L': s.view = ViewKind::kListeners; break;
        case '?': s.view = ViewKind::kHelp; break;
        case 'l': case kKeyEscape: s.view = ViewKind::kList; break;
        // Adding 1 on the left avoids rows - 1, which would wrap when no row is left.
        case 'j': case kKeyDown: if (s.selected + 1 < rows) ++s.selected; break;
        case 'k': case kKeyUp: if (s.selected > 0) --s.selected; break;
        case kKeyEnter: case '\r':
            if ((s.view == ViewKind::kList || s.view == ViewKind::kTree) && s.selected < rows) {
                const std::vector<std::size_t> visible = visibleRows(frame, s);
                // The PID is kept and not the row, so the detail can follow the same process into
                // another snapshot, where its row may differ.
                s.detailPid = frame.processes[visible[s.selected]].pid;
                s.view = ViewKind::kDetail;
            }
            break;
        default: break;
    }
    return s;
}

// Builds the whole screen as text: the machine's lines, a status line, then the chosen view. A
// height of 0 or less means no limit: every row is returned and no cursor is drawn.
std::vector<std::string> renderScreen(const TopFrame& f, const ViewState& s, int width, int height) {
    width = std::max(width, 40);
    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<std::string> lines;
    // Every line is padded to the full width here, so the views can add texts of any length.
    auto add = [&](const std::string& line) { lines.push_back(fitColumns(line, w)); };
    // Snapshots count from 1 on the screen and from 0 in the state. The boot id is shortened to
    // its first eight characters.
    add("vumo-top  " + (f.host.empty() ? std::string("-") : f.host) + "  " + (f.taken.empty() ? "-" : f.taken) +
        "  snapshot " + std::to_string(s.frame + 1) + " of " + std::to_string(s.frames) + "  " +
        (f.interval ? "interval " + number(f.seconds, 1) + " s" : std::string("no interval")) + "  boot " +
        (f.boot.empty() ? "-" : f.boot.substr(0, 8)));
    // One line stands in for three here, so the number of lines above the table varies; the list
    // measures it instead of assuming it.
    if (!f.machineKnown) {
        add("CPU -   Mem -   Swap -   (this snapshot keeps no figures of the machine)");
    } else {
        add("CPU " + (f.interval ? number(f.busy, 1) + "% busy: user " + number(f.user, 1) + " system " +
                                      number(f.system, 1) + " iowait " + number(f.iowait, 1)
                                : std::string("-")) +
            "   load " + number(f.load[0], 2) + " " + number(f.load[1], 2) + " " + number(f.load[2], 2));
        // The min keeps the result at 0 if more is said to be available than there is in total,
        // where the unsigned difference would wrap. Swap is guarded the same way.
        const std::uint64_t used = f.memTotal - std::min(f.memTotal, f.memAvailable);
        add("Mem " + size(static_cast<double>(used)) + " used of " + size(static_cast<double>(f.memTotal)) + ", " +
            size(static_cast<double>(f.memAvailable)) + " available   Swap " +
            size(static_cast<double>(f.swapTotal - std::min(f.swapTotal, f.swapFree))) + " used of " +
            size(static_cast<double>(f.swapTotal)));
        // These are all rates, so without an interval the line shows dashes; pressure can also be
        // missing on its own.
        add(f.interval ? "Pressure " + (f.pressureKnown ? "cpu " + number(f.cpuPressure, 1) + "% mem " +
                                                               number(f.memoryPressure, 1) + "% io " +
                                                               number(f.ioPressure, 1) + "%"
                                                         : std::string("-")) +
                             "   Disk " + size(f.diskRead) + "/s read " + size(f.diskWrite) + "/s written   Net " +
                             size(f.netReceived) + "/s in " + size(f.netSent) + "/s out"
                       : std::string("Pressure -   Disk -   Net -"));
    }
    // Indexed by the sort key's value, so the order here must follow SortKey's.
    const char* const sorts[] = {"CPU", "memory", "disk", "PID"};
    std::string status;
    if (s.prompt != ViewState::Prompt::kNone)
        status = std::string(s.prompt == ViewState::Prompt::kFilter ? "filter: " : s.prompt == ViewState::Prompt::kUser ? "user: " : "jump to time: ") + s.input;
    else
        status = "sort " + std::string(sorts[static_cast<int>(s.sort)]) + (s.showAll ? ", all processes" : ", active only") +
                 (s.filter.empty() ? "" : ", filter " + s.filter) + (s.user.empty() ? "" : ", user " + s.user) +
                 "   ? help  q quit";
    add(status);
    switch (s.view) {
        case ViewKind::kHelp:
            for (const char* line :
                 {"Keys:", "  t  next snapshot          T  previous snapshot       b  jump to a time",
                  "  /  filter rows by text     u  rows of one user        a  all processes or active ones",
                  "  P  sort by processor       M  by memory               D  by disk I/O       N  by PID",
                  "  F  process tree            W  per user                S  per unit or container",
                  "  L  listeners               Enter  a process's detail  l, Esc  the list",
                  "  j, k, arrows  move         ?  this help               q  quit"})
                add(line);
            break;
        case ViewKind::kUnits:
            if (!f.groups.empty()) {  // the control groups' own counters
                // Pointers into the frame's groups, so sorting moves no group and leaves the
                // frame's order alone. The text filter applies to the name only.
                std::vector<const TopGroup*> list;
                for (const TopGroup& g : f.groups)
                    if (s.filter.empty() || g.name.find(s.filter) != std::string::npos) list.push_back(&g);
                std::stable_sort(list.begin(), list.end(), [](const TopGroup* a, const TopGroup* b) {
                    // As in the process list, unknown figures go below a real 0.
                    return (a->cpuKnown ? a->cpuPercent : -1) > (b->cpuKnown ? b->cpuPercent : -1);
                });
                add(fitColumns("CONTROL GROUP (UNIT OR CONTAINER)", 40) + "   CPU%  MEMORY READ/s WRIT/s");
                for (const TopGroup* g : list)
                    add(fitColumns(g->name, 40) + " " + rightAligned(g->cpuKnown ? number(g->cpuPercent, 1) : "-", 6) + " " +
                        rightAligned(g->memoryKnown ? size(static_cast<double>(g->memory)) : "-", 7) + " " +
                        rightAligned(g->ioKnown ? size(g->readRate) : "-", 6) + " " +
                        rightAligned(g->ioKnown ? size(g->writeRate) : "-", 6));
                // Leaves only when the snapshot has groups of its own; otherwise control falls on
                // to the per-user case, which sums processes instead.
                break;
            }
            add("(this snapshot keeps no control group's figures: its processes' own, summed)");
            [[fallthrough]];
        case ViewKind::kUsers:
            // Reached for units too, by falling through, so the view itself says which key to
            // group by.
            for (const std::string& l : groups(f, s, s.view == ViewKind::kUsers, width)) add(l);
            break;
        case ViewKind::kListeners:
            add("PROTOCOL  ADDRESS                                       PID  PROGRAM");
            for (const std::string& l : f.listeners) add(l);
            if (f.listeners.empty()) add("(none kept in this snapshot)");
            break;
        case ViewKind::kDetail: {
            const auto p = std::find_if(f.processes.begin(), f.processes.end(),
                                        [&s](const TopProcess& x) { return x.pid == s.detailPid; });
            // Happens after moving to a snapshot in which the process hadn't started yet or had
            // ended.
            if (p == f.processes.end()) {
                add("process " + std::to_string(s.detailPid) + " is not in this snapshot");
                break;
            }
            add("PID " + std::to_string(p->pid) + "  parent " + std::to_string(p->ppid) + "  " + p->user + "  " + p->program);
            // Calling an empty std::function would throw, so a frame without a detail source shows
            // just the line above.
            if (f.detail)
                for (const std::string& l : f.detail(p->pid)) add(l);
            break;
        }
        case ViewKind::kList:
        case ViewKind::kTree: {
            add(kListHeader);
            // Pairs of a process's index and its depth, so the list and the tree share the drawing
            // below; the list's depth is 0.
            std::vector<std::pair<std::size_t, int>> rows;
            if (s.view == ViewKind::kTree) rows = tree(f, s);
            else
                for (const std::size_t i : visibleRows(f, s)) rows.emplace_back(i, 0);
            // The cursor's row stays on the screen.
            const std::size_t room = height > 0 ? static_cast<std::size_t>(std::max(1, height - static_cast<int>(lines.size()))) : rows.size();
            // Scrolls just far enough to keep the cursor on the last line. With a height of 24 and
            // 6 lines above, room is 18; a cursor on row 20 gives 20 - 18 + 1 = 3, so rows 3 to 20
            // are drawn.
            const std::size_t first = s.selected >= room ? s.selected - room + 1 : 0;
            for (std::size_t r = first; r < rows.size() && r < first + room; ++r) {
                std::string line = processRow(f.processes[rows[r].first], width, rows[r].second);
                // The mark replaces the first character of the row, in the PID column, so the
                // other columns don't shift.
                if (height > 0 && r == s.selected) line[0] = '>';
                add(line);
            }
            break;
        }
    }
    // The list and tree fit themselves to the room, but the other views add lines without
    // counting, so the end is cut here.
    if (height > 0 && lines.size() > static_cast<std::size_t>(height)) lines.resize(static_cast<std::size_t>(height));
    return lines;
}
