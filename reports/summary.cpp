#include <cstdio>

#include "reports/reports.h"

void dumpSummary(const QTOPLEVEL* top, int noTitles) {
    if (!noTitles) std::printf("\n              -== Summary ==-\n\n");
    const GlobalRecord* g = snapAt<GlobalRecord>(top, top->globalRec);
    if (g == nullptr) return;
    std::printf(" Processes: %d, threads: %d, modules: %d\n", static_cast<int>(g->processes),
                static_cast<int>(g->threads), static_cast<int>(g->modules));
}
