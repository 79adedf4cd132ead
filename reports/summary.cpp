/*
 * Prints the counts stored in the snapshot's global record as one line, without walking any chain
 * to check them.
 */
#include <cstdio>

#include "reports/reports.h"

void dumpSummary(const QTOPLEVEL* top, int noTitles) {
    if (!noTitles) printSummaryTitle();
    const GlobalRecord* g = snapAt<GlobalRecord>(top, top->globalRec);
    // By now the title is out, so without a readable record it stands alone.
    if (g == nullptr) return;
    printSummaryLine(static_cast<int>(g->processes), static_cast<int>(g->threads), static_cast<int>(g->modules), "");
}

void printSummaryTitle() { std::printf("\n              -== Summary ==-\n\n"); }

void printSummaryLine(int processes, int threads, int modules, const char* prefix) {
    if (*prefix != '\0') std::fputs(prefix, stdout);
    std::printf(" Processes: %d, threads: %d, modules: %d\n", processes, threads, modules);
}
