// Who is responsible for each process, for the fair cut: read only when the
// machine does not fit.
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/host/host.h"
#include "platform/procfs.h"

namespace {
// The user namespace a process is in, by its inode; 0 if it cannot be told.
std::uint64_t userNamespace(int dirfd, const char* name) {
    struct stat st;
    return fstatat(dirfd, name, &st, 0) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// The user who owns the outermost user namespace below ours that holds the
// namespace `ns` (an open descriptor of it): who made the container that a
// process in it runs in. -1 if it cannot be told.
long long namespaceOwner(int ns, std::uint64_t ours) {
    UniqueFd at(dup(ns));
    for (int depth = 0; at.fd >= 0 && depth < 64; ++depth) {
        UniqueFd parent(ioctl(at.fd, NS_GET_PARENT));
        struct stat st;
        if (parent.fd < 0 || fstat(parent.fd, &st) != 0) return -1;
        if (static_cast<std::uint64_t>(st.st_ino) == ours) {
            uid_t owner = 0;
            return ioctl(at.fd, NS_GET_OWNER_UID, &owner) == 0 ? static_cast<long long>(owner) : -1;
        }
        std::swap(at.fd, parent.fd);
    }
    return -1;
}
}  // namespace

void learnOwners(HostScan* scan) {
    if (scan->ownersKnown) return;
    scan->ownersKnown = true;
    const std::uint64_t ours = userNamespace(AT_FDCWD, "/proc/self/ns/user");
    char name[48], status[4096];
    for (ProcessEntry& e : scan->processList) {
        e.owner = 0;  // root's share: where nothing more can be told (a process gone since)
        std::snprintf(name, sizeof name, "%lld/ns/user", e.pid);
        const std::uint64_t space = scan->kernelProc ? userNamespace(scan->procFd, name) : 0;
        if (space != 0 && ours != 0 && space != ours) {
            UniqueFd ns(openat(scan->procFd, name, O_RDONLY | O_CLOEXEC));
            const long long owner = ns.fd >= 0 ? namespaceOwner(ns.fd, ours) : -1;
            if (owner >= 0) {
                e.owner = static_cast<std::uint32_t>(owner);
                continue;
            }
        }
        // The real user: a set-user-ID program runs as its file's owner, but
        // it is its invoker's doing.
        std::snprintf(name, sizeof name, "%lld/status", e.pid);
        const ssize_t n = readFileAt(scan->procFd, name, status, sizeof status - 1);
        if (n <= 0) continue;
        status[n] = '\0';
        const char* uid = std::strstr(status, "\nUid:");
        if (uid != nullptr) e.owner = static_cast<std::uint32_t>(std::strtoul(uid + 5, nullptr, 10));
    }
}
