// The walk to a file that we write or read back: links followed only where
// the kernel would follow them, and no folder on the way that another user
// could change under us.
#include "platform/safepath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {
bool ownerTrusted(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// A folder on the way: what it holds of ours stays where it is.
bool wayFolderSafe(const struct stat& st) {
    return ownerTrusted(st) && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// The folder a file lies in: nobody but us (or root) may add a name to it.
// A POSIX ACL that lets another user write shows in the group bits (the
// mask), so the mode alone tells.
bool fileFolderSafe(const struct stat& st) { return ownerTrusted(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Whether the kernel would follow a link owned by linkOwner in the folder
// `folder`: in a sticky world-writable folder only a link that we or the
// folder's owner own (the rule of fs.protected_symlinks, applied here whatever
// the machine sets, since the walk is ours and not the kernel's).
bool mayFollow(const struct stat& folder, uid_t linkOwner) {
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return linkOwner == geteuid() || linkOwner == folder.st_uid;
}
}  // namespace

int checkOwnFolder(int dir) {
    struct stat st;
    if (fstat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (!fileFolderSafe(st)) return kPathSharedFolder;
    // Up through "..", the folders as they really are, however the path
    // named them: whoever may write to one of them could move ours away and
    // put another in its place. A chain longer than any real tree is a loop.
    UniqueFd cur(dup(dir));
    if (cur.fd < 0) return errno;
    for (int depth = 0; depth < 4096; ++depth) {
        UniqueFd up(openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.fd < 0) return errno;
        struct stat above;
        if (fstat(up.fd, &above) != 0) return errno;
        if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return 0;  // the root
        if (!wayFolderSafe(above)) return kPathSharedFolder;
        st = above;
        std::swap(cur.fd, up.fd);
    }
    return ELOOP;
}

namespace {
// The walk of resolveSafeTarget; with wantFolder, path names a folder, which
// becomes target->dir (base empty).
int walk(const char* path, bool wantFolder, SafeTarget* target) {
    std::vector<std::string> pending;  // the names still to walk, the next one last
    auto push = [&pending](const std::string& text) {
        std::vector<std::string> names;
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t end = text.find('/', at);
            if (end == std::string::npos) end = text.size();
            names.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    if (*path == '\0') return ENOENT;
    push(path);
    UniqueFd cur(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0) return errno;
    int links = 0;
    auto found = [&](const std::string& name) {
        if (const int error = checkOwnFolder(cur.fd)) return error;
        target->dir.fd = cur.fd;
        cur.fd = -1;
        target->base = name;
        return 0;
    };
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        const bool last = pending.empty();
        if (name.empty() || name == ".") {
            if (!last) continue;
            if (wantFolder) return found("");
            return EISDIR;  // the path names a folder
        }
        struct stat folder;
        if (fstat(cur.fd, &folder) != 0) return errno;
        if (!wayFolderSafe(folder)) return kPathSharedFolder;
        UniqueFd next(openat(cur.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) {
            if (errno != ENOENT || !last || wantFolder) return errno;
            target->exists = false;
            return found(name);  // a new file
        }
        struct stat st;
        if (fstat(next.fd, &st) != 0) return errno;
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return ELOOP;
            if (!mayFollow(folder, st.st_uid)) return kPathUnsafeLink;
            std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
            const ssize_t n = readlinkat(next.fd, "", text.data(), text.size() - 1);
            if (n < 0) return errno;
            if (n == 0 || static_cast<std::size_t>(n) >= text.size() - 1) return ENOENT;
            const std::string to(text.data(), static_cast<std::size_t>(n));
            if (to[0] == '/') {
                UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (root.fd < 0) return errno;
                std::swap(cur.fd, root.fd);
            }
            push(to);
            continue;
        }
        if (last && wantFolder) {
            if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            std::swap(cur.fd, next.fd);
            return found("");
        }
        if (last) {
            if (!S_ISREG(st.st_mode)) return kPathNotRegular;
            target->exists = true;
            target->st = st;
            return found(name);  // an existing file
        }
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        std::swap(cur.fd, next.fd);
    }
    return EISDIR;
}
}  // namespace

int resolveSafeTarget(const char* path, SafeTarget* target) { return walk(path, false, target); }

int openSafeFolder(const char* path, SafeTarget* target) { return walk(path, true, target); }

const char* safePathErrorText(int error) {
    if (error == kPathNotRegular) return "not a regular file; left as it is";
    if (error == kPathUnsafeLink)
        return "a symbolic link in a shared sticky folder that neither we nor the folder's owner own; not followed";
    if (error == kPathSharedFolder)
        return "another user may write to a folder on the way (or owns it); nothing is written or read there";
    return std::strerror(error);
}
