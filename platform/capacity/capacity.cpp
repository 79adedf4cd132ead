// The fair cut (capacity.h says the rule).
#include "platform/capacity/capacity.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <unordered_map>

std::string notShown(std::size_t n, const char* what) {
    char text[80];
    std::snprintf(text, sizeof text, "[%zu more %s not shown]", n, what);
    return text;
}

namespace {
// What an owner keeps, in its order: each step a process (its record and its
// row's name), a module or file that its processes need, or an IPC object.
enum class Kind : std::uint8_t { kProcess, kFile, kModule, kSemaphore, kSharedMemory };
struct Want {
    Kind kind;
    std::uint32_t index;
    std::uint64_t bytes;
};

// One owner's next step, placed by what the owner would then hold in all.
struct Step {
    std::uint64_t total, bytes;
    std::uint32_t owner, k;  // the owner, and how many of its wants it then keeps
};
}  // namespace

CutResult planCut(const CutInput& in) {
    CutResult out;
    out.processes.assign(in.processes.size(), false);
    out.modules.assign(in.moduleBytes.size(), false);
    out.files.assign(in.fileBytes.size(), false);
    out.semaphores.assign(in.semaphores.size(), false);
    out.sharedMemory.assign(in.sharedMemory.size(), false);

    // The owners, and each one's processes oldest first.
    std::unordered_map<std::uint32_t, std::uint32_t> ownerIndex;
    std::vector<std::vector<std::uint32_t>> processesOf;
    auto ownerOf = [&](std::uint32_t uid) {
        const auto [at, added] = ownerIndex.emplace(uid, static_cast<std::uint32_t>(processesOf.size()));
        if (added) processesOf.emplace_back();
        return at->second;
    };
    std::vector<std::uint32_t> byAge(in.processes.size());
    std::iota(byAge.begin(), byAge.end(), 0u);
    std::sort(byAge.begin(), byAge.end(), [&](std::uint32_t a, std::uint32_t b) {
        const CutInput::Process &x = in.processes[a], &y = in.processes[b];
        return x.start != y.start ? x.start < y.start : x.pid != y.pid ? x.pid < y.pid : a < b;
    });
    for (const std::uint32_t p : byAge) processesOf[ownerOf(in.processes[p].owner)].push_back(p);
    std::vector<std::vector<std::uint32_t>> semaphoresOf, sharedMemoryOf;
    for (std::uint32_t i = 0; i < in.semaphores.size(); ++i) {
        const std::uint32_t o = ownerOf(in.semaphores[i].owner);
        semaphoresOf.resize(processesOf.size());
        semaphoresOf[o].push_back(i);
    }
    for (std::uint32_t i = 0; i < in.sharedMemory.size(); ++i) {
        const std::uint32_t o = ownerOf(in.sharedMemory[i].owner);
        sharedMemoryOf.resize(processesOf.size());
        sharedMemoryOf[o].push_back(i);
    }
    semaphoresOf.resize(processesOf.size());
    sharedMemoryOf.resize(processesOf.size());

    // Each owner's wants, in its order: its processes (each with its row's
    // name, charged once to the owner), then the files they hold, then the
    // modules they map, each once, then its semaphores and shared memory. A
    // process whose row's name cannot be kept cannot be kept either.
    std::vector<std::uint32_t> moduleCharged(in.moduleBytes.size(), ~0u), fileCharged(in.fileBytes.size(), ~0u);
    std::vector<std::vector<Want>> wants(processesOf.size());
    for (std::uint32_t o = 0; o < processesOf.size(); ++o) {
        std::vector<Want>& w = wants[o];
        for (const std::uint32_t p : processesOf[o]) {
            const CutInput::Process& proc = in.processes[p];
            std::uint64_t bytes = proc.bytes;
            if (proc.moduleCount > 0) {
                const std::uint32_t name = in.modulesOf[proc.firstModule];
                if (in.moduleBytes[name] == kCannotKeep) continue;
                if (moduleCharged[name] != o) {
                    moduleCharged[name] = o;
                    bytes += in.moduleBytes[name];
                }
            }
            w.push_back({Kind::kProcess, p, bytes});
        }
        for (const std::uint32_t p : processesOf[o]) {
            const CutInput::Process& proc = in.processes[p];
            for (std::uint32_t k = 0; k < proc.fileCount; ++k) {
                const std::uint32_t f = in.filesOf[proc.firstFile + k];
                if (in.fileBytes[f] == kCannotKeep || fileCharged[f] == o) continue;
                fileCharged[f] = o;
                w.push_back({Kind::kFile, f, in.fileBytes[f]});
            }
        }
        for (const std::uint32_t p : processesOf[o]) {
            const CutInput::Process& proc = in.processes[p];
            for (std::uint32_t k = 1; k < proc.moduleCount; ++k) {
                const std::uint32_t m = in.modulesOf[proc.firstModule + k];
                if (in.moduleBytes[m] == kCannotKeep || moduleCharged[m] == o) continue;
                moduleCharged[m] = o;
                w.push_back({Kind::kModule, m, in.moduleBytes[m]});
            }
        }
        for (const std::uint32_t i : semaphoresOf[o]) w.push_back({Kind::kSemaphore, i, in.semaphores[i].bytes});
        for (const std::uint32_t i : sharedMemoryOf[o]) w.push_back({Kind::kSharedMemory, i, in.sharedMemory[i].bytes});
    }

    // Every owner's next step, in the order of what the owner would then
    // hold in all (the smaller step first among equals): taken while it
    // fits, up to the first that does not.
    std::size_t stepCount = 0;
    for (const std::vector<Want>& w : wants) stepCount += w.size();
    std::vector<Step> steps;
    steps.reserve(stepCount);
    for (std::uint32_t o = 0; o < wants.size(); ++o) {
        std::uint64_t total = 0;
        for (std::uint32_t k = 0; k < wants[o].size(); ++k) {
            total += wants[o][k].bytes;
            steps.push_back({total, wants[o][k].bytes, o, k + 1});
        }
    }
    std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
        if (a.total != b.total) return a.total < b.total;
        return a.bytes != b.bytes ? a.bytes < b.bytes : a.owner < b.owner;
    });
    std::vector<std::uint32_t> keep(wants.size(), 0);
    std::uint64_t left = in.room;
    for (const Step& s : steps) {
        if (s.bytes > left) break;
        left -= s.bytes;
        out.charged += s.bytes;
        keep[s.owner] = s.k;
    }

    // What each owner keeps; a kept row keeps its name.
    for (std::uint32_t o = 0; o < wants.size(); ++o)
        for (std::uint32_t k = 0; k < keep[o]; ++k) {
            const Want& w = wants[o][k];
            switch (w.kind) {
                case Kind::kProcess: {
                    const CutInput::Process& p = in.processes[w.index];
                    out.processes[w.index] = true;
                    if (p.moduleCount > 0) out.modules[in.modulesOf[p.firstModule]] = true;
                    break;
                }
                case Kind::kFile: out.files[w.index] = true; break;
                case Kind::kModule: out.modules[w.index] = true; break;
                case Kind::kSemaphore: out.semaphores[w.index] = true; break;
                case Kind::kSharedMemory: out.sharedMemory[w.index] = true; break;
            }
        }
    return out;
}
