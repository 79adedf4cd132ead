// Writing an image file without ever leaving a half-written or stray file, and
// without replacing anything that is not a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/procfs.h"

namespace {
bool writeAll(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// The file that `path` finally names, following symbolic links, so that a
// link stays a link and its target is what gets replaced. Returns 0 or an error.
int resolveTarget(const char* path, std::string* target) {
    *target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(target->c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;  // a new file
        if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? 0 : kImageNotRegular;
        std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = readlink(target->c_str(), link.data(), link.size() - 1);
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) >= link.size() - 1) return ENAMETOOLONG;  // changed under us
        const std::string to(link.data(), static_cast<std::size_t>(n));
        const std::size_t slash = target->rfind('/');
        *target = to[0] == '/' || slash == std::string::npos ? to : target->substr(0, slash + 1) + to;
    }
    return ELOOP;
}

// A name in the directory that nothing else is likely to take; the caller
// retries on EEXIST.
std::string scratchName() {
    static std::mt19937_64 random{std::random_device{}()};
    char name[32];
    std::snprintf(name, sizeof name, ".vumo-%016llx", static_cast<unsigned long long>(random()));
    return name;
}

// Renames the finished scratch file over `base`, unless base has become
// something other than a regular file; the scratch file never stays behind.
int renameOver(int dir, const std::string& scratch, const std::string& base) {
    struct stat st;
    int error = 0;
    if (fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) error = kImageNotRegular;
    else if (renameat(dir, scratch.c_str(), dir, base.c_str()) != 0) error = errno;
    if (error != 0) unlinkat(dir, scratch.c_str(), 0);
    return error;
}

// Replaces the file `base` in dir with the unnamed file `self` names: it is
// linked under a scratch name and renamed over the old file. Returns 0 or an
// error.
int replaceWith(const char* self, int dir, const std::string& base) {
    for (int tries = 0; tries < 16; ++tries) {
        const std::string scratch = scratchName();
        if (linkat(AT_FDCWD, self, dir, scratch.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        return renameOver(dir, scratch, base);
    }
    return EEXIST;
}

// Gives the finished, unnamed file `fd` the name `base` in dir. A free name is
// taken in one step. An existing file is replaced in two (link under a scratch
// name, rename), done by a child process of ours: a kill of this process
// between the two cannot leave the scratch file behind.
int linkInto(int fd, int dir, const std::string& base) {
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, dir, base.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return errno;
    const pid_t child = fork();
    if (child < 0) return replaceWith(self, dir, base);  // no process to spare: the short window stays
    if (child == 0) {  // the descriptor, and so /proc/self/fd/N, is the child's own too
        const int error = replaceWith(self, dir, base);
        _exit(error == 0 ? 0 : error == kImageNotRegular ? 255 : error & 0xFF);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return errno;
    if (!WIFEXITED(status)) return EIO;
    const int code = WEXITSTATUS(status);
    return code == 255 ? kImageNotRegular : code;
}

// Where the file system cannot make unnamed files: a named scratch file, which
// a kill between its creation and the rename can leave behind.
int writeNamed(int dir, const std::string& base, const std::vector<unsigned char>& image) {
    for (int tries = 0; tries < 16; ++tries) {
        const std::string scratch = scratchName();
        UniqueFd fd(openat(dir, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        errno = 0;
        if (fchmod(fd.fd, 0600) != 0 || !writeAll(fd.fd, image.data(), image.size()) || fsync(fd.fd) != 0) {
            const int error = errno ? errno : EIO;
            unlinkat(dir, scratch.c_str(), 0);
            return error;
        }
        return renameOver(dir, scratch, base);
    }
    return EEXIST;
}
}  // namespace

int writeImage(const char* path, const void* buf, std::uint32_t length, std::uint32_t addressBase) {
    const std::vector<unsigned char> image = imageBytes(buf, length, addressBase);
    if (std::string(path) == "-") return writeAll(STDOUT_FILENO, image.data(), image.size()) ? 0 : errno;

    std::string target;
    if (const int error = resolveTarget(path, &target)) return error;
    const std::size_t slash = target.rfind('/');
    const std::string dirName = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) return EISDIR;
    UniqueFd dir(open(dirName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return errno;

    // An unnamed file gets its name only once it is whole: a kill at any
    // moment leaves nothing behind.
    UniqueFd fd(openat(dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
        return writeNamed(dir.fd, base, image);
    }
    errno = 0;
    if (fchmod(fd.fd, 0600) != 0 || !writeAll(fd.fd, image.data(), image.size()) || fsync(fd.fd) != 0)
        return errno ? errno : EIO;
    return linkInto(fd.fd, dir.fd, base);
}
