// The listeners opened and closed between two snapshots (vumo-diff
// --listeners): a listener is what a client reaches, so one is the same in
// both when its network namespace, protocol, address and port are. The
// machine's own namespace is the same in both whatever its inode (a reboot
// makes a new one); another is named in the row, since the same address
// there is reached by other clients.
#include <algorithm>
#include <cstdio>
#include <tuple>

#include "platform/safetext.h"
#include "reports/reports.h"

namespace {
auto key(const Listener& l) { return std::tie(l.netns, l.protocol, l.address, l.port); }

// One listener a key: the one of the lowest PID (a server's workers share
// their listening socket).
void byKey(std::vector<Listener>* list) {
    std::sort(list->begin(), list->end(), [](const Listener& a, const Listener& b) {
        return key(a) != key(b) ? key(a) < key(b) : a.pid < b.pid;
    });
    list->erase(std::unique(list->begin(), list->end(), [](const Listener& a, const Listener& b) { return key(a) == key(b); }),
                list->end());
}

void printRow(const Listener& l, const char* mark) {
    std::string where = safeString(l.address);
    if (l.port >= 0) {
        if (where.find(':') != std::string::npos) where = "[" + where + "]";
        where.push_back(':');
        where += std::to_string(l.port);
    }
    if (l.netns != 0) {
        char ns[48];
        std::snprintf(ns, sizeof ns, " in net:[%llu]", static_cast<unsigned long long>(l.netns));
        where += ns;
    }
    std::printf("%s%-9s %-45s %04x %s\n", mark, safeString(l.protocol).c_str(), where.c_str(), unsigned{l.pid},
                safeString(l.program).c_str());
}
}  // namespace

int dumpListenerDiff(std::vector<Listener> before, std::vector<Listener> after, int noTitles) {
    byKey(&before);
    byKey(&after);
    bool titled = false;
    auto row = [&](const Listener& l, const char* mark) {
        if (!titled && !noTitles)
            std::printf("\n                  -== Listeners ==-\n\n"
                        "  Protocol  Address                                       PID  Program\n"
                        "  --------- --------------------------------------------- ---- -------\n\n");
        titled = true;
        printRow(l, mark);
    };
    // What the old snapshot alone holds first, then what the new one alone
    // holds, each in key order.
    std::vector<const Listener*> opened;
    std::size_t i = 0, j = 0;
    while (i < before.size() || j < after.size()) {
        if (j == after.size() || (i < before.size() && key(before[i]) < key(after[j]))) row(before[i++], "- ");
        else if (i == before.size() || key(after[j]) < key(before[i])) opened.push_back(&after[j++]);
        else ++i, ++j;
    }
    for (const Listener* l : opened) row(*l, "+ ");
    return titled ? 1 : 0;
}
