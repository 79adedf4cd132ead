// The fair cut against any machine the input describes: the plan must keep
// the rule (tests/fair_cut_rule.h) whatever the owners, sizes, starts and
// sharing. The input is read as a stream of small numbers; it ends where
// the bytes do.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/capacity/capacity.h"
#include "tests/fair_cut_rule.h"

namespace {
struct Stream {
    const std::uint8_t* at;
    std::size_t left;
    // A bound over 256 takes two bytes, high byte first, or one if only one is left. With below =
    // 600, the bytes 03 00 make 768, and 768 % 600 gives 168.
    std::uint32_t next(std::uint32_t below) {  // 0 once the bytes are spent
        if (left == 0 || below == 0) return 0;
        std::uint32_t v = *at++;
        --left;
        if (below > 256 && left > 0) {
            v = v << 8 | *at++;
            --left;
        }
        return v % below;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Stream s{data, size};
    CutInput in;
    // The room runs from 200 to 160,160 bytes in steps of 40.
    in.room = 200 + 40ull * s.next(4000);
    // At least one of each, so that the indices drawn below with next(modules) and next(files)
    // always name an existing entry.
    const std::uint32_t modules = 1 + s.next(64), files = 1 + s.next(64);
    // A zero draw, one byte value in 16, makes the module one that cannot be kept; so does a spent
    // stream, since next then returns 0.
    for (std::uint32_t m = 0; m < modules; ++m) in.moduleBytes.push_back(s.next(16) == 0 ? kCannotKeep : 4 + s.next(600));
    for (std::uint32_t f = 0; f < files; ++f) in.fileBytes.push_back(s.next(16) == 0 ? kCannotKeep : 4 + s.next(600));
    const std::uint32_t processes = s.next(1500);
    // Without the check of s.left, a spent stream would go on adding processes made of zero draws,
    // up to the number drawn.
    for (std::uint32_t i = 0; i < processes && s.left > 0; ++i) {
        CutInput::Process p;
        p.owner = s.next(6);
        p.start = s.next(50);  // few starts: ties between processes and owners
        p.pid = s.next(1000);
        p.bytes = 36 + 28ull * s.next(3000);
        // Each process owns a run of the shared modulesOf list: its start is noted before the
        // pushes and its length is the growth after them. The same module may be drawn twice,
        // within a process or across owners.
        p.firstModule = static_cast<std::uint32_t>(in.modulesOf.size());
        for (std::uint32_t k = 0, n = s.next(5); k < n; ++k) in.modulesOf.push_back(s.next(modules));
        p.moduleCount = static_cast<std::uint32_t>(in.modulesOf.size()) - p.firstModule;
        p.firstFile = static_cast<std::uint32_t>(in.filesOf.size());
        for (std::uint32_t k = 0, n = s.next(5); k < n; ++k) in.filesOf.push_back(s.next(files));
        p.fileCount = static_cast<std::uint32_t>(in.filesOf.size()) - p.firstFile;
        in.processes.push_back(p);
    }
    // Braced initializers are evaluated left to right, so the owner is drawn before the size and
    // an input always replays alike.
    for (std::uint32_t i = 0, n = s.next(400); i < n; ++i) in.semaphores.push_back({s.next(6), 16 + s.next(300)});
    for (std::uint32_t i = 0, n = s.next(400); i < n; ++i) in.sharedMemory.push_back({s.next(6), 12 + s.next(300)});
    const CutResult out = planCut(in);
    // This comes before the rule check, because fairCutBroken indexes the answer's lists by
    // positions in the input's.
    if (out.processes.size() != in.processes.size() || out.modules.size() != in.moduleBytes.size() ||
        out.files.size() != in.fileBytes.size() || out.semaphores.size() != in.semaphores.size() ||
        out.sharedMemory.size() != in.sharedMemory.size()) {
        std::fprintf(stderr, "the plan's answer does not match its input\n");
        std::abort();
    }
    const std::string broken = fairCutBroken(in, out);
    if (!broken.empty()) {
        std::fprintf(stderr, "the fair cut broke its rule: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
