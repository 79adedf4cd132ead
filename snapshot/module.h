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

// The same for the records of one section: its closing row names them as
// WHAT, one of these.
inline constexpr std::string_view kClosingProcesses = "processes";
inline constexpr std::string_view kClosingModules = "modules";
inline constexpr std::string_view kClosingSemaphores = "semaphores";
inline constexpr std::string_view kClosingSharedMemory = "shared memory objects";
inline constexpr std::string_view kClosingFiles = "open files";
bool closingOf(std::string_view name, std::string_view section, std::uint64_t* count = nullptr);

// The walk of the process section: the first record, and the one after p
// (null where the section ends).
const ProcessRecord* firstProcess(const QTOPLEVEL* top);
const ProcessRecord* nextProcess(const QTOPLEVEL* top, const ProcessRecord* p);

// How many records each cut section of a snapshot left out, as its own
// closing record says (0: the section is whole): the process section's is a
// process record whose module names its text, each other's a record of its
// own chain.
struct SectionCuts {
    std::uint64_t processes = 0, modules = 0, semaphores = 0, sharedMemory = 0, files = 0;
};
SectionCuts sectionCuts(const QTOPLEVEL* top);
