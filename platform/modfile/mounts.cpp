// Which files may be reached and read without risk of hanging: a network or
// FUSE file system whose server has stopped answering blocks every lookup and
// read on it, in a sleep that no signal ends. What stands behind each mount
// is known from mountinfo, read at most once per mount namespace.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/modfile/modfile.h"
#include "platform/procfs.h"

namespace {
bool servedRemotely(std::string_view type) {
    static constexpr std::string_view kRemote[] = {"nfs",  "nfs4",   "cifs",      "smb3",   "smbfs",    "9p",
                                                   "ceph", "afs",    "glusterfs", "lustre", "virtiofs", "coda",
                                                   "ncpfs", "davfs", "sshfs",     "orangefs", "beegfs", "gpfs",
                                                   "autofs"};
    if (type.substr(0, 4) == "fuse") return true;  // fuse, fuseblk, fuse.NAME: a user process serves them
    for (std::string_view r : kRemote)
        if (type == r) return true;
    return false;
}

unsigned long long number(std::string_view field) {
    unsigned long long v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// mountinfo writes a space, tab, newline and backslash in a path as \ooo.
std::string unescapeOctal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string mountKey(std::uint64_t parent, std::string_view point) {
    std::string key = std::to_string(parent);
    key += ' ';
    key += point;
    return key;
}
}  // namespace

// One line: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER".
void noteMount(MountTables* mounts, std::string_view line, bool ours) {
    std::string_view fields[5];
    std::size_t at = 0;
    for (std::string_view& f : fields) {
        const std::size_t space = line.find(' ', at);
        if (space == std::string_view::npos) return;
        f = line.substr(at, space - at);
        at = space + 1;
    }
    const std::size_t dash = line.find(" - ", at - 1);
    const std::size_t colon = fields[2].find(':');
    if (colon == std::string_view::npos || dash == std::string_view::npos) return;
    std::string_view type = line.substr(dash + 3);
    type = type.substr(0, type.find(' '));
    const bool remote = servedRemotely(type);
    const std::uint64_t dev = makedev(static_cast<unsigned>(number(fields[2].substr(0, colon))),
                                      static_cast<unsigned>(number(fields[2].substr(colon + 1))));
    mounts->mountedDevices[dev] = mounts->mountedDevices[dev] || remote;
    if (!ours) return;
    const std::uint64_t id = number(fields[0]);
    mounts->ourMountRemote[id] = remote;
    mounts->ourMountsAt[mountKey(number(fields[1]), unescapeOctal(fields[4]))] = id;
}

namespace {
// The inode of a process's mount namespace, or 0 if it cannot be known.
std::uint64_t mountNamespace(int procFd, const char* pidName) {
    char path[48];
    std::snprintf(path, sizeof path, "%s/ns/mnt", pidName);
    struct stat st;
    if (fstatat(procFd, path, &st, 0) != 0) {
        noteFailure(errno);
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_ino);
}

// Reads the mount table of pidName's namespace, unless it was read already.
void readMountsOnce(MountTables* mounts, const char* pidName, bool ours) {
    const std::uint64_t ns = mountNamespace(mounts->procFd, pidName);
    if (ns == 0 && !ours) return;  // not ours to see
    if (ns != 0 && !mounts->mountNamespacesRead.insert(ns).second) return;
    char path[48];
    std::snprintf(path, sizeof path, "%s/mountinfo", pidName);
    std::string text;
    if (mounts->io.empty()) mounts->io.resize(64 * 1024);
    if (!readWholeAt(mounts->procFd, path, &mounts->io, &text)) return;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        noteMount(mounts, std::string_view(text).substr(start, end - start), ours);
        start = end + 1;
    }
}
}  // namespace

void readOurMounts(MountTables* mounts) {
    readMountsOnce(mounts, "self", true);
    // A program run from a memfd (/memfd:NAME (deleted)) lies on the kernel's
    // own shared-memory mount, which no mount table lists: known by the
    // device of a memfd of our own, it is local memory, never a server.
    const int fd = memfd_create("vumo", MFD_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) mounts->mountedDevices.try_emplace(st.st_dev, false);
    if (fd >= 0) close(fd);
}

bool contentsReadable(MountTables* mounts, std::uint64_t dev, int pid) {
    auto found = mounts->mountedDevices.find(dev);
    if (found == mounts->mountedDevices.end()) {
        // Mounted in the mapping process's namespace, not ours (a container):
        // its mountinfo says what it is, read once for each namespace.
        char pidName[16];
        std::snprintf(pidName, sizeof pidName, "%d", pid);
        readMountsOnce(mounts, pidName, false);
        // Not found anywhere: only a real block device is read; anonymous
        // devices (major 0) are what network and FUSE file systems get.
        mounts->mountedDevices.try_emplace(dev, major(static_cast<dev_t>(dev)) == 0);
        found = mounts->mountedDevices.find(dev);
    }
    return !found->second;
}

namespace {
// The mount that fd lies on, by mountinfo's id; 0 if it cannot be known.
// Cached attributes only, or the descriptor's fdinfo: nothing is asked of
// the file system.
std::uint64_t mountId(int fd) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0 &&
        sx.stx_mnt_id != 0)  // an emulator may claim the field and leave it 0
        return sx.stx_mnt_id;
    char path[48], buf[512];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const ssize_t n = readFileAt(AT_FDCWD, path, buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* line = std::strstr(buf, "mnt_id:");
    return line != nullptr ? number(std::string_view(line + 7 + std::strspn(line + 7, " \t"))) : 0;
}

// Whether fd is a symbolic link, from cached attributes only.
bool isLink(int fd) {
    struct statx sx;
    return statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0 || S_ISLNK(sx.stx_mode);
}

int openBeneath(int dirfd, const char* name, std::uint64_t resolve) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
    if (fd < 0) noteFailure(errno);
    return static_cast<int>(fd);
}
}  // namespace

int openWithoutServers(const MountTables* mounts, const std::string& path, const FileKey& key) {
    if (path.empty() || path[0] != '/') return -1;
    UniqueFd cur(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0) {
        noteFailure(errno);
        return -1;
    }
    std::uint64_t mount = mountId(cur.fd);
    auto remote = mounts->ourMountRemote.find(mount);
    if (mount == 0 || remote == mounts->ourMountRemote.end() || remote->second) return -1;
    std::string point;  // where cur lies, as mountinfo names mount points
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty()) continue;
        if (name == "." || name == "..") return -1;  // maps never names such paths
        const std::string next = point + "/" + name;
        UniqueFd step(openBeneath(cur.fd, name.c_str(), RESOLVE_NO_XDEV));
        if (step.fd < 0 && errno == ENOSYS) {
            // No openat2 (an older kernel, an emulator): the name is looked
            // up in cur's own file system, and a mount that covers it is
            // entered by its root alone, which asks nothing of its server;
            // what lies behind it is then known before anything in it is
            // looked up.
            step.fd = openat(cur.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (step.fd < 0) noteFailure(errno);
            if (step.fd < 0 || isLink(step.fd)) return -1;
            const std::uint64_t entered = mountId(step.fd);
            remote = mounts->ourMountRemote.find(entered);
            if (entered == 0 || remote == mounts->ourMountRemote.end() || remote->second) return -1;
            mount = entered;
        } else if (step.fd < 0) {
            if (errno != EXDEV) return -1;
            // A mount covers the name: the top one of those stacked there
            // decides, and only one that we have read about may be entered.
            auto child = mounts->ourMountsAt.find(mountKey(mount, next));
            if (child == mounts->ourMountsAt.end()) return -1;
            std::uint64_t top = child->second;
            for (int depth = 0; depth < 4096; ++depth) {
                auto over = mounts->ourMountsAt.find(mountKey(top, next));
                if (over == mounts->ourMountsAt.end()) break;
                top = over->second;
            }
            remote = mounts->ourMountRemote.find(top);
            if (remote == mounts->ourMountRemote.end() || remote->second) return -1;
            step.fd = openBeneath(cur.fd, name.c_str(), 0);
            if (step.fd < 0 || mountId(step.fd) != top) return -1;  // the mounts changed under us
            mount = top;
        }
        std::swap(cur.fd, step.fd);
        point = next;
    }
    struct statx sx;
    if (statx(cur.fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) != 0) return -1;
    if (!S_ISREG(sx.stx_mode) || makedev(sx.stx_dev_major, sx.stx_dev_minor) != key.dev || sx.stx_ino != key.ino)
        return -1;
    struct stat st{};
    st.st_dev = static_cast<dev_t>(key.dev);
    st.st_ino = static_cast<ino_t>(key.ino);
    return reopenRegular(cur.fd, -1, nullptr, &st);
}
