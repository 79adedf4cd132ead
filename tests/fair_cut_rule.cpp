// The fair cut's rule, checked (fair_cut_rule.h).
#include "tests/fair_cut_rule.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace {
// What an owner needs in all: its processes with their names, and the files
// and modules they hold and map, each once, and its IPC objects. Nothing that
// cannot be kept counts (nor a process whose name cannot be).
bool keepable(const CutInput& in, const CutInput::Process& p) {
    return p.moduleCount == 0 || in.moduleBytes[in.modulesOf[p.firstModule]] != kCannotKeep;
}

std::map<std::uint32_t, std::uint64_t> needs(const CutInput& in) {
    std::map<std::uint32_t, std::uint64_t> need;
    std::map<std::uint32_t, std::set<std::uint32_t>> modules, files;
    for (const CutInput::Process& p : in.processes) {
        need[p.owner] += keepable(in, p) ? p.bytes : 0;
        for (std::uint32_t k = keepable(in, p) ? 0 : 1; k < p.moduleCount; ++k) {
            const std::uint32_t m = in.modulesOf[p.firstModule + k];
            if (in.moduleBytes[m] != kCannotKeep && modules[p.owner].insert(m).second) need[p.owner] += in.moduleBytes[m];
        }
        for (std::uint32_t k = 0; k < p.fileCount; ++k) {
            const std::uint32_t f = in.filesOf[p.firstFile + k];
            if (in.fileBytes[f] != kCannotKeep && files[p.owner].insert(f).second) need[p.owner] += in.fileBytes[f];
        }
    }
    for (const auto* list : {&in.semaphores, &in.sharedMemory})
        for (const CutInput::Owned& o : *list) need[o.owner] += o.bytes;
    return need;
}

}  // namespace

std::string fairCutBroken(const CutInput& in, const CutResult& out) {
    std::ostringstream why;
    const std::map<std::uint32_t, std::uint64_t> need = needs(in);
    const std::uint64_t share = in.room / std::max<std::size_t>(1, need.size());
    // What is kept fits: each record once.
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < in.processes.size(); ++i) kept += out.processes[i] ? in.processes[i].bytes : 0;
    for (std::size_t i = 0; i < in.moduleBytes.size(); ++i) kept += out.modules[i] ? in.moduleBytes[i] : 0;
    for (std::size_t i = 0; i < in.fileBytes.size(); ++i) kept += out.files[i] ? in.fileBytes[i] : 0;
    for (std::size_t i = 0; i < in.semaphores.size(); ++i) kept += out.semaphores[i] ? in.semaphores[i].bytes : 0;
    for (std::size_t i = 0; i < in.sharedMemory.size(); ++i) kept += out.sharedMemory[i] ? in.sharedMemory[i].bytes : 0;
    if (kept > in.room || out.charged > in.room) return "what is kept does not fit the room";
    std::map<std::uint32_t, bool> whole;
    for (const auto& [owner, bytes] : need) whole[owner] = true;
    // A kept row keeps its name; what belongs to an owner that fits within
    // an equal share is kept, every part of it.
    for (std::size_t i = 0; i < in.processes.size(); ++i) {
        const CutInput::Process& p = in.processes[i];
        if (out.processes[i] && p.moduleCount > 0 && !out.modules[in.modulesOf[p.firstModule]])
            return "a kept row lost its name";
        bool all = out.processes[i] || !keepable(in, p);
        for (std::uint32_t k = 0; k < p.moduleCount; ++k) {
            const std::uint32_t m = in.modulesOf[p.firstModule + k];
            all = all && (in.moduleBytes[m] == kCannotKeep || out.modules[m]);
        }
        for (std::uint32_t k = 0; k < p.fileCount; ++k) {
            const std::uint32_t f = in.filesOf[p.firstFile + k];
            all = all && (in.fileBytes[f] == kCannotKeep || out.files[f]);
        }
        whole[p.owner] = whole[p.owner] && all;
    }
    for (std::size_t i = 0; i < in.semaphores.size(); ++i) whole[in.semaphores[i].owner] = whole[in.semaphores[i].owner] && out.semaphores[i];
    for (std::size_t i = 0; i < in.sharedMemory.size(); ++i)
        whole[in.sharedMemory[i].owner] = whole[in.sharedMemory[i].owner] && out.sharedMemory[i];
    for (const auto& [owner, bytes] : need)
        if (bytes <= share && !whole[owner]) {
            why << "owner " << owner << " needs " << bytes << " of an equal share of " << share << " and lost some";
            return why.str();
        }
    // Oldest first: an owner never keeps a process younger than one it lost.
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> youngestKept, oldestLost;
    for (std::size_t i = 0; i < in.processes.size(); ++i) {
        const CutInput::Process& p = in.processes[i];
        if (!keepable(in, p)) continue;
        const std::pair<std::uint64_t, std::uint32_t> age{p.start, p.pid};
        auto& slot = out.processes[i] ? youngestKept[p.owner] : oldestLost[p.owner];
        if (out.processes[i] ? age > slot : (slot == std::pair<std::uint64_t, std::uint32_t>{} || age < slot)) slot = age;
    }
    for (const auto& [owner, lost] : oldestLost)
        if (youngestKept.count(owner) != 0 && lost < youngestKept[owner]) {  // equals may go either way
            why << "owner " << owner << " kept a process younger than one it lost";
            return why.str();
        }
    return "";
}

