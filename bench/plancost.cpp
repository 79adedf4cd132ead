// What the fair cut costs: the plan alone (no scan), timed on made-up
// machines of 20,000 processes and 100,000 open files and on two and four
// times that, to show it grows in proportion. The owners: root's few
// hundred processes, 50 users' ordinary ones, and one user's flood.
// usage: plancost [SCALE...]   (default: 1 2 4)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/capacity/capacity.h"

namespace {
CutInput machine(std::uint32_t scale) {
    std::mt19937 random(scale);
    CutInput in;
    in.room = 512 * 1024 - 4096;
    const std::uint32_t processes = 20000 * scale, files = 100000 * scale, modules = 2000 * scale;
    for (std::uint32_t m = 0; m < modules; ++m) in.moduleBytes.push_back(40 + random() % 120);
    for (std::uint32_t f = 0; f < files; ++f) in.fileBytes.push_back(28 + 4 * (random() % 40));
    for (std::uint32_t p = 0; p < processes; ++p) {
        CutInput::Process& x = in.processes.emplace_back();
        x.owner = p < 300 ? 0 : p < processes / 2 ? 1000 + p % 50 : 65534;  // the second half a flood
        x.start = random() % 1000000;
        x.pid = p + 1;
        x.bytes = 36 + 28 * (1 + random() % 4);
        x.firstModule = static_cast<std::uint32_t>(in.modulesOf.size());
        for (int k = 0; k < 6; ++k) in.modulesOf.push_back(static_cast<std::uint32_t>(random() % modules));
        x.moduleCount = 6;
        x.firstFile = static_cast<std::uint32_t>(in.filesOf.size());
        for (int k = 0; k < 5; ++k) in.filesOf.push_back(static_cast<std::uint32_t>(random() % files));
        x.fileCount = 5;
    }
    for (std::uint32_t i = 0; i < 1000 * scale; ++i) in.semaphores.push_back({i % 2 ? 65534u : 0u, 40});
    for (std::uint32_t i = 0; i < 1000 * scale; ++i) in.sharedMemory.push_back({i % 2 ? 65534u : 1000u, 48});
    return in;
}
}  // namespace

int main(int argc, char** argv) {
    std::printf("%-8s %10s %10s %12s %12s\n", "scale", "processes", "files", "plan (ms)", "per process (us)");
    for (int i = 1; i < (argc > 1 ? argc : 4); ++i) {
        const std::uint32_t scale = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[i])) : 1u << (i - 1);
        const CutInput in = machine(scale);
        double best = 1e9;
        std::size_t kept = 0;
        for (int round = 0; round < 5; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            const CutResult out = planCut(in);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (ms < best) best = ms;
            kept = 0;
            for (const bool k : out.processes) kept += k;
        }
        std::printf("%-8u %10zu %10zu %12.2f %12.3f   (%zu processes kept)\n", scale, in.processes.size(),
                    in.fileBytes.size(), best, 1000.0 * best / static_cast<double>(in.processes.size()), kept);
    }
    return 0;
}
