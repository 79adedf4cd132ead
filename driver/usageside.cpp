/*
 * Turns a loaded image into plain counters: the machine's totals first, then an entry for each
 * process whose usage was read. Process records and kept readings are walked side by side, matched
 * by position alone.
 */
#include "driver/usageside.h"

#include <algorithm>

#include "snapshot/module.h"

UsageSide usageSide(const LoadedImage& image) {
    UsageSide side;
    const ReadingsView& r = image.readings;
    const MachineUsage m = machineReading(r);
    // Without a machine reading the side goes back as constructed, processes included.
    if (!m.read) return side;
    side.kept = true;
    side.boot = image.facts.bootId;
    side.taken = image.facts.taken;
    side.uptimeNanos = m.uptimeNanos;
    side.ticksPerSecond = r.ticksPerSecond;
    std::copy(m.cpuTotal, m.cpuTotal + 8, side.cpu);
    side.memTotal = m.memory[0];
    side.memAvailable = m.memory[2];
    side.swapIn = m.swapIn;
    side.swapOut = m.swapOut;
    for (const MachineUsage::Disk& d : m.disks) {
        // Sectors count as 512 bytes: 8 of them add 4096.
        side.diskRead += d.readSectors * 512;
        side.diskWritten += d.writeSectors * 512;
    }
    // Loopback traffic never leaves the machine, so it stays out of the totals.
    for (const MachineUsage::Interface& n : m.interfaces)
        if (n.name != "lo") side.netReceived += n.rxBytes, side.netSent += n.txBytes;
    const QTOPLEVEL* top = useImage(image);
    ModuleIndex index;
    indexModules(top, &index);
    const bool wide = hasWideIds(top);
    // Must advance for skipped processes too, or later records would get another's reading; the
    // loop's step does so even on continue.
    std::size_t place = 0;
    for (const ProcessRecord* p = firstProcess(top); p != nullptr && place < r.processes.size();
         p = nextProcess(top, p), ++place) {
        const ProcessFacts f = processReading(r, place).facts;
        if (!f.known || !f.usage.read) continue;
        ProcessCounters c;
        c.pid = processIds(top, p, wide).pid;
        c.identity = f.identity;
        c.start = f.startTicks;
        c.program = module(p->moduleHandle, top, index);
        c.ticks = f.usage.userTicks + f.usage.systemTicks;
        c.ioKnown = f.usage.ioRead;
        c.readBytes = f.usage.readBytes;
        c.writeBytes = f.usage.writeBytes;
        side.processes.push_back(std::move(c));
    }
    return side;
}

