// Module names by handle.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "snapshot/records.h"

// The module's name for a handle, or "???": the first record in chain order
// whose handle equals it wins. One walk of the chain per call.
const char* module(unsigned long handle, const QTOPLEVEL* top);

// The same answers for a whole listing at the cost of one walk: the chain's
// records by handle, in chain order among equal handles. A listing that looks
// up a name per row builds one, so that no row costs a walk of the chain.
struct ModuleIndex {
    struct Entry {
        std::uint16_t handle;
        std::uint32_t position;  // in chain order
        const ModuleRecord* record;
    };
    std::vector<Entry> byHandle;
};
void indexModules(const QTOPLEVEL* top, ModuleIndex* index);
const char* module(unsigned long handle, const QTOPLEVEL* top, const ModuleIndex& index);

// Whether a name is a cut section's closing row, "[N more WHAT not shown]";
// if so, N (saturated) and WHAT ("processes", "modules", ...) when asked.
bool closingName(std::string_view name, std::uint64_t* count = nullptr, std::string_view* what = nullptr);

// How many records each cut section of a snapshot left out, as its closing
// record says (0: the section is whole).
struct SectionCuts {
    std::uint64_t processes = 0, modules = 0, semaphores = 0, sharedMemory = 0, files = 0;
};
SectionCuts sectionCuts(const QTOPLEVEL* top);
