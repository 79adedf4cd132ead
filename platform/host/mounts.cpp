// Which file systems may be read without risk of hanging: a network or FUSE
// file system whose server has stopped answering blocks every read of it, in
// a sleep that no signal ends. Their devices are known from mountinfo.
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/host/host.h"
#include "platform/procfs.h"

namespace {
bool servedRemotely(std::string_view type) {
    static constexpr std::string_view kRemote[] = {"nfs",  "nfs4",   "cifs",      "smb3",   "smbfs",    "9p",
                                                   "ceph", "afs",    "glusterfs", "lustre", "virtiofs", "coda",
                                                   "ncpfs", "davfs", "sshfs",     "orangefs", "beegfs", "gpfs"};
    if (type.substr(0, 4) == "fuse") return true;  // fuse, fuseblk, fuse.NAME: a user process serves them
    for (std::string_view r : kRemote)
        if (type == r) return true;
    return false;
}
}  // namespace

// One line: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER".
void noteMount(HostScan* scan, std::string_view line) {
    std::size_t at = 0;
    for (int field = 0; field < 2; ++field) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return;
        ++at;
    }
    unsigned major = 0, minor = 0;
    const std::size_t colon = line.find(':', at);
    const std::size_t dash = line.find(" - ");
    if (colon == std::string_view::npos || dash == std::string_view::npos) return;
    for (std::size_t i = at; i < colon; ++i) major = major * 10 + static_cast<unsigned>(line[i] - '0');
    for (std::size_t i = colon + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        minor = minor * 10 + static_cast<unsigned>(line[i] - '0');
    std::string_view type = line.substr(dash + 3);
    type = type.substr(0, type.find(' '));
    const std::uint64_t dev = makedev(major, minor);
    scan->mountedDevices[dev] = scan->mountedDevices[dev] || servedRemotely(type);
}

void readMounts(HostScan* scan, const char* pidName) {
    char path[32];
    std::snprintf(path, sizeof path, "%s/mountinfo", pidName);
    std::string text;
    if (!readWholeAt(scan->procFd, path, &scan->io, &text)) return;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        noteMount(scan, std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
}

bool contentsReadable(HostScan* scan, std::uint64_t dev, int pid) {
    auto found = scan->mountedDevices.find(dev);
    if (found == scan->mountedDevices.end()) {
        // Mounted in the mapping process's namespace, not ours (a container):
        // its mountinfo says what it is, read once for each such device.
        char pidName[16];
        std::snprintf(pidName, sizeof pidName, "%d", pid);
        readMounts(scan, pidName);
        scan->mountedDevices.try_emplace(dev, major(static_cast<dev_t>(dev)) == 0);
        found = scan->mountedDevices.find(dev);
    }
    // Not found anywhere: only a real block device is read; anonymous devices
    // (major 0) are what network and FUSE file systems get.
    return !found->second;
}
