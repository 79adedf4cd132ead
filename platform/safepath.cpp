// The walk to a file that we write or read back: links followed only where
// the kernel would follow them, and no folder on the way that another user
// could change under us.
#include "platform/safepath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

namespace {
// A folder's path as the kernel names it now, for a message.
std::string folderPath(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("a folder on the way");
}
}  // namespace

int checkOwnFolder(int dir, std::string* refused, FolderRule rule) {
    struct stat st;
    if (fstat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (!(rule == FolderRule::kStickyForNewFiles ? wayFolderSafe(st) : fileFolderSafe(st))) {
        if (refused != nullptr) *refused = folderPath(dir);
        return kPathSharedFolder;
    }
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
        if (!wayFolderSafe(above)) {
            if (refused != nullptr) *refused = folderPath(up.fd);
            return kPathSharedFolder;
        }
        st = above;
        std::swap(cur.fd, up.fd);
    }
    return ELOOP;
}

namespace {
// The walk of resolveSafeTarget; with wantFolder, path names a folder, which
// becomes target->dir (base empty).
int walk(const char* path, bool wantFolder, FolderRule rule, SafeTarget* target) {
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
        if (const int error = checkOwnFolder(cur.fd, &target->refused, rule)) return error;
        struct stat here;
        if (fstat(cur.fd, &here) != 0) return errno;
        target->sharedFolder = !fileFolderSafe(here);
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
        if (!wayFolderSafe(folder)) {
            target->refused = folderPath(cur.fd);
            return kPathSharedFolder;
        }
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
            if (!mayFollow(folder, st.st_uid)) {
                target->refused = folderPath(cur.fd) + "/" + name;
                return kPathUnsafeLink;
            }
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

int resolveSafeTarget(const char* path, SafeTarget* target, FolderRule rule) {
    const int error = walk(path, false, rule, target);
    // In a shared sticky folder a file that is there already is replaced
    // only if it is ours alone.
    if (error == 0 && target->sharedFolder && target->exists &&
        (target->st.st_uid != geteuid() || target->st.st_nlink != 1)) {
        target->refused = folderPath(target->dir.fd) + "/" + target->base;
        return kPathNotOurs;
    }
    return error;
}

int openSafeFolder(const char* path, SafeTarget* target) { return walk(path, true, FolderRule::kPrivate, target); }

const char* safePathErrorText(int error) {
    if (error == kPathNotRegular) return "not a regular file; left as it is";
    if (error == kPathUnsafeLink)
        return "a symbolic link in a shared sticky folder that neither we nor the folder's owner own; not followed";
    if (error == kPathSharedFolder)
        return "another user may write to a folder on the way (or owns it); nothing is written or read there";
    if (error == kPathNotOurs) return "it lies in a folder that others may write, and is not ours alone; left as it is";
    return std::strerror(error);
}

std::string safePathRefusal(int error, const SafeTarget& target, const char* what) {
    const std::string where = target.refused.empty() ? std::string("a folder on the way") : target.refused;
    const bool database = std::strcmp(what, "the database") == 0, named = std::strcmp(what, "the images") == 0;
    if (error == kPathSharedFolder)
        return "another user may write to " + where + " (or owns it), who could move " + what +
               " away or put another file in " + (named ? "their" : "its") + " place; " +
               (database ? std::string("a database is never kept where others may write, even in a sticky folder such "
                                       "as /tmp, since SQLite opens the files beside it (its journal and log) by name; "
                                       "keep it in a folder that only you (or root) may write, such as "
                                       "~/.local/share/vumo")
                : named  ? std::string("keep them in a folder that only you (or root) may write: their names are "
                                       "chosen here, and others could take them first")
                         : std::string("write it in a folder that only you (or root) may write, or in a sticky one "
                                       "such as /tmp (chmod +t)"));
    if (error == kPathUnsafeLink)
        return where + " is a symbolic link in a shared sticky folder that neither you nor the folder's owner own; "
                       "it is not followed: name the file it points to";
    if (error == kPathNotOurs)
        return where + " lies in a folder that others may write, and is not yours alone; it is left as it is: "
                       "choose another name, or remove it first";
    if (error == kPathNotRegular) return where.empty() ? "not a regular file" : "not a regular file; left as it is";
    return std::strerror(error);
}
