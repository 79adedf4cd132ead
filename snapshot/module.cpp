#include "snapshot/records.h"

const char* module(unsigned long handle, const QTOPLEVEL* top) {
    for (const ModuleRecord* m = snapAt<ModuleRecord>(top, top->moduleRec); m != nullptr;
         m = snapAt<ModuleRecord>(top, m->next)) {
        if (static_cast<unsigned long>(m->handle) == handle) {
            const char* name = snapAt<char>(top, m->name);
            return name != nullptr ? name : "???";
        }
    }
    return "???";
}
