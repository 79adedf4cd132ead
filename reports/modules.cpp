/*
 * Lists a snapshot's modules in handle order, each optionally followed by the names its imports
 * resolve to. The chain is gathered into an array of pointers, sorted and printed; the records
 * themselves stay in the snapshot. Row printers take a prefix, so a caller can mark each line of a
 * module, its imports included.
 */
#include <cstdio>
#include <cstdlib>

#include "reports/reports.h"

// The arguments point at array elements that are themselves record pointers, hence the double
// indirection.
int cmpModule(const void* a, const void* b) {
    const ModuleRecord* ma = *static_cast<const ModuleRecord* const*>(a);
    const ModuleRecord* mb = *static_cast<const ModuleRecord* const*>(b);
    return static_cast<int>(ma->handle) - static_cast<int>(mb->handle);
}

// Every record of the chain is listed, the last one (next == 0) included.
void dumpModules(const QTOPLEVEL* top, int noTitles, int withDependencies) {
    std::size_t count = 0;
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next))
        ++count;
    const ModuleRecord** list = new const ModuleRecord*[count];
    std::size_t n = 0;
    // Must follow the same links and stop condition as the counting walk, since count sized the
    // array.
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next))
        list[n++] = m;
    std::qsort(list, count, sizeof *list, cmpModule);
    ModuleIndex index;
    // Built once, ahead of the rows, because only import rows look up handles.
    if (withDependencies) indexModules(top, &index);

    if (!noTitles) printModuleTitle();
    for (std::size_t i = 0; i < count; ++i) {
        printModuleRow(top, list[i], "");
        if (withDependencies) printImportRows(top, list[i], index, "");
    }
    delete[] list;
}

void printModuleRow(const QTOPLEVEL* top, const ModuleRecord* m, const char* prefix) {
    const char* name = snapAt<char>(top, m->name);
    if (*prefix != '\0') std::fputs(prefix, stdout);
    std::printf("%04x %04x %4d %s\n", unsigned{m->handle}, unsigned{m->moduleType}, static_cast<int>(m->segmentCount),
                name != nullptr ? name : "???");
}

void printImportRows(const QTOPLEVEL* top, const ModuleRecord* m, const ModuleIndex& index, const char* prefix) {
    // A snapshot address, not a pointer: entries lie 2 bytes apart, so k = 3 is read at imports +
    // 6, each through snapAt.
    const Addr imports = snapAddressOf(top, m) + offsetof(ModuleRecord, imports);
    for (std::uint32_t k = 0; k < m->importCount; ++k) {
        const ImportEntry* entry = snapAt<ImportEntry>(top, imports + 2 * k);
        if (entry == nullptr) break;
        if (*prefix != '\0') std::fputs(prefix, stdout);
        // Puts the name after 17 characters, two further in than the path, which follows 15.
        std::printf("%17c%s\n", ' ', module(entry->handle, top, index));
    }
}

void printModuleTitle() { std::printf("\n   -== Modules ==-\n\nHndl Type Segs  Path\n---- ---- ---- ------\n\n"); }
