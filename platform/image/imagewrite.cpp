// Writing an image file without ever leaving a half-written or stray file, and
// without replacing anything that is not a regular file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/procfs.h"
#include "platform/safepath.h"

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

// An image as it is written: its header and the snapshot, each where it
// lies, so that an image of a whole machine is never copied to be written.
struct ImageParts {
    const unsigned char* head;
    std::size_t headSize;
    const void* body;
    std::size_t bodySize;
    const unsigned char* tail = nullptr;  // the readings, in version 4
    std::size_t tailSize = 0;
};

ImageParts partsOf(const std::vector<unsigned char>& image) { return {image.data(), image.size(), nullptr, 0}; }

bool writeParts(int fd, const ImageParts& image) {
    return writeAll(fd, image.head, image.headSize) && writeAll(fd, image.body, image.bodySize) &&
           writeAll(fd, image.tail, image.tailSize);
}

// Fills a new file with the image, mode 0600 whatever the umask, and syncs
// it: 0, or the errno of what failed.
int fill(int fd, const ImageParts& image) {
    errno = 0;
    if (fchmod(fd, 0600) != 0 || !writeParts(fd, image) || fsync(fd) != 0) return errno ? errno : EIO;
    return 0;
}

// A scratch name that nothing else is likely to take; the caller retries on EEXIST.
std::string randomScratchName() {
    static std::mt19937_64 random{std::random_device{}()};
    char name[32];
    std::snprintf(name, sizeof name, ".vumo-%016llx", static_cast<unsigned long long>(random()));
    return name;
}

// Whether a name is one of our scratch names: ".vumo-" and 16 hex digits.
bool scratchName(const char* name) {
    if (std::strncmp(name, ".vumo-", 6) != 0 || std::strlen(name) != 22) return false;
    for (const char* c = name + 6; *c != '\0'; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
    return true;
}

// A scratch file that its run is still creating has mode 0 until the run
// holds its lock (writeNamed); one that stayed so this long was left by a
// run killed in that moment.
constexpr time_t kCreatingSeconds = 60;

// Removes the scratch files that killed runs left in the folder, whatever
// their name: only regular files of ours with no other name that no running
// capture holds. A capture holds its file's lock from before the file can be
// taken for a leftover until it ends (an unnamed file is locked before it
// has a name; a named one is created with mode 0 and gets its mode only once
// locked), so a file whose lock we can take is a leftover; one whose lock is
// held belongs to a capture still between its steps, and is left to it.
// While we hold the lock no capture can take the name, so the name still
// being our file is enough to remove it.
void removeLeftovers(int dir) {
    std::vector<char> room(16384);
    DirScan scan;
    if (!openDirScan(dir, ".", &room, &scan)) return;
    std::vector<std::string> names;
    for (const char* name; (name = nextDirEntry(&scan)) != nullptr;)
        if (scratchName(name)) names.emplace_back(name);
    const time_t now = time(nullptr);
    for (const std::string& scratch : names) {
        UniqueFd fd(openat(dir, scratch.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st, again;
        if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
            continue;
        if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a running capture's
        // Being created: its run has not taken the lock yet, unless it was
        // killed in that moment long ago.
        if (fstat(fd.fd, &again) != 0 || ((again.st_mode & 07777) == 0 && now - again.st_mtime < kCreatingSeconds))
            continue;
        if (fstatat(dir, scratch.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == st.st_dev &&
            again.st_ino == st.st_ino)
            unlinkat(dir, scratch.c_str(), 0);
    }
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
// linked under a scratch name and renamed over the old file. The scratch name
// is base's own while it is free, another while a capture to the same file
// holds it. Returns 0 or an error.
int replaceWith(const char* self, int dir, const std::string& base, bool shared) {
    // In a folder that others may write, no name of ours is one they could guess.
    bool fixedFree = !shared;
    for (int tries = 0; tries < 16; ++tries) {
        const std::string scratch = fixedFree ? imageScratchName(base) : randomScratchName();
        if (linkat(AT_FDCWD, self, dir, scratch.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno != EEXIST) return errno;
            fixedFree = false;
            continue;
        }
        const int error = renameOver(dir, scratch, base);
        if (error != ENOENT) return error;
    }
    return EEXIST;
}

// Gives the finished, unnamed file `fd` the name `base` in dir. A free name is
// taken in one step. An existing file is replaced in two (link under a scratch
// name, rename), done by a child process of ours: a kill of this process
// alone between the two cannot leave the scratch file behind. A kill of both
// (the whole process group, or the service's cgroup) can: the next run to the
// same file removes it.
int linkInto(int fd, int dir, const std::string& base, bool shared) {
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, dir, base.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return errno;
    const pid_t child = fork();
    if (child < 0) return replaceWith(self, dir, base, shared);  // no process to spare: the short window stays
    if (child == 0) {  // the descriptor, and so /proc/self/fd/N, is the child's own too
        const int error = replaceWith(self, dir, base, shared);
        _exit(error == 0 ? 0 : error == kImageNotRegular ? 255 : error & 0xFF);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return errno;
    if (!WIFEXITED(status)) return EIO;
    const int code = WEXITSTATUS(status);
    return code == 255 ? kImageNotRegular : code;
}

// Where the file system cannot make unnamed files: a named scratch file,
// under a name that no other run takes (created exclusively, at random), with
// mode 0 until it is locked, so that no other run takes it for a leftover in
// between. A kill before the rename can leave it behind, until a later run.
int writeNamed(int dir, const std::string& base, const ImageParts& image) {
    for (int tries = 0; tries < 16; ++tries) {
        const std::string scratch = randomScratchName();
        UniqueFd fd(openat(dir, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0));
        if (fd.fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        // Held until we end, as the unnamed file's lock is; fill gives the mode.
        flock(fd.fd, LOCK_EX);
        if (const int error = fill(fd.fd, image)) {
            unlinkat(dir, scratch.c_str(), 0);
            return error;
        }
        const int error = renameOver(dir, scratch, base);
        if (error != ENOENT) return error;
    }
    return EEXIST;
}
}  // namespace

int openNewImageAt(int dir, UniqueFd* fd, std::string* scratch) {
    scratch->clear();
    fd->fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd->fd >= 0) return fchmod(fd->fd, 0600) == 0 ? 0 : errno;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    // No unnamed files here: a scratch file of our own, of a name nobody
    // guesses, mode 0 until locked (never taken for a leftover).
    for (int tries = 0; tries < 16; ++tries) {
        const std::string name = randomScratchName();
        fd->fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd->fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        flock(fd->fd, LOCK_EX);
        *scratch = name;
        return fchmod(fd->fd, 0600) == 0 ? 0 : errno;
    }
    return EEXIST;
}

int nameNewImageAt(int dir, int fd, const std::string& scratch, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
    if (fsync(fd) != 0) return errno;
    int error = 0;
    if (scratch.empty()) {
        // linkat never follows or replaces the new name: an existing one,
        // a link included, is EEXIST.
        char self[48];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        return linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    if (renameat2(dir, scratch.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    error = errno;
    // A file system without RENAME_NOREPLACE: a link, which never replaces either.
    if (error == EINVAL || error == ENOSYS) error = linkat(dir, scratch.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
    unlinkat(dir, scratch.c_str(), 0);
    return error;
}

void dropNewImageAt(int dir, const std::string& scratch) {
    if (!scratch.empty()) unlinkat(dir, scratch.c_str(), 0);
}

int writeNewImageAt(int dir, const std::string& name, const std::vector<unsigned char>& image) {
    if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
    UniqueFd fd;
    std::string scratch;
    int error = openNewImageAt(dir, &fd, &scratch);
    if (error == 0) error = writeParts(fd.fd, partsOf(image)) ? 0 : errno != 0 ? errno : EIO;
    if (error == 0) return nameNewImageAt(dir, fd.fd, scratch, name);
    dropNewImageAt(dir, scratch);
    return error;
}

const char* imageWriteErrorText(int error) { return safePathErrorText(error); }

std::string imageScratchName(const std::string& base) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (const unsigned char c : base) hash = (hash ^ c) * 0x100000001b3ull;
    char name[32];
    std::snprintf(name, sizeof name, ".vumo-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

namespace {
int writeImageParts(const char* path, const ImageParts& image, std::string* why) {
    if (std::string(path) == "-") return writeParts(STDOUT_FILENO, image) ? 0 : errno;

    // A sticky folder that others may write (/tmp) takes a new image, or
    // replaces one of ours: nobody else can move or remove it there.
    SafeTarget target;
    if (const int error = resolveSafeTarget(path, &target, FolderRule::kStickyForNewFiles)) {
        if (why != nullptr) *why = safePathRefusal(error, target, "the image");
        return error;
    }
    const int dir = target.dir.fd;
    const std::string& base = target.base;
    // Leftovers are looked for only in a folder of our own: in a shared one
    // no name of ours is fixed, and nothing there is ours to judge.
    if (!target.sharedFolder) removeLeftovers(dir);

    // An unnamed file gets its name only once it is whole: a kill at any
    // moment leaves nothing behind.
    UniqueFd fd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
        return writeNamed(dir, base, image);
    }
    // The lock says "a capture holds this file" to other runs to the same
    // file, from before it has a name; the helper shares it.
    flock(fd.fd, LOCK_EX);
    if (const int error = fill(fd.fd, image)) return error;
    return linkInto(fd.fd, dir, base, target.sharedFolder);
}
}  // namespace

int writeImage(const char* path, const void* buf, std::uint32_t length, std::uint32_t addressBase,
               const ImageFacts* facts, const std::vector<unsigned char>* readings, std::string* why) {
    const std::vector<unsigned char> header = imageHeader(length, addressBase, facts, readings != nullptr);
    const std::vector<unsigned char> trailer = readings != nullptr ? imageTrailer(*readings) : std::vector<unsigned char>();
    return writeImageParts(path, {header.data(), header.size(), buf, length, trailer.data(), trailer.size()}, why);
}

int writeImageFile(const char* path, const std::vector<unsigned char>& image, std::string* why) {
    return writeImageParts(path, partsOf(image), why);
}
