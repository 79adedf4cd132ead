// Where a file that a vumo program writes, or reads back after writing it,
// may live: one rule for images, databases and the files SQLite keeps beside
// a database, whoever named the file.
//
// - A symbolic link on the way is followed only where the kernel would follow
//   it under fs.protected_symlinks, whatever the machine sets: in a sticky
//   world-writable folder, only a link that we or the folder's owner own.
// - Every folder the walk looks a name up in, and every folder above the one
//   the file lies in, is ours or root's, and others may write to it only when
//   it is sticky (then they cannot move or remove what we own in it).
// - The folder the file lies in is ours or root's and nobody else may write
//   to it: another user could plant a name there (a link, a journal, the
//   file itself before we create it). A sticky folder that others may write
//   (/tmp, /var/tmp) is enough for a file that is created anew, never through
//   a link, or that is ours already (an image: the sticky bit keeps others
//   from moving or removing it), where the writer asks for that; never for a
//   database, whose side files SQLite opens by name.
// - The file, where it exists, is a regular file: never a device, a FIFO, a
//   socket or a folder.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/procfs.h"

// What a walk refuses, besides an errno.
inline constexpr int kPathNotRegular = -1;   // the file exists and is not a regular file
inline constexpr int kPathUnsafeLink = -2;   // a link the kernel would not follow in a shared folder
inline constexpr int kPathSharedFolder = -3;  // a folder on the way, or the file's own, that others may write

inline constexpr int kPathNotOurs = -4;  // in a shared sticky folder, the file exists and is another's

struct SafeTarget {
    UniqueFd dir;       // the folder the file lies in (O_PATH)
    std::string base;   // the file's name in it (the last link's target's name, where it ends in a link)
    bool exists = false;
    struct stat st {};  // the file's, where it exists
    bool sharedFolder = false;  // the folder is a sticky one that others may write (allowed only where asked)
    std::string refused;        // where a walk was refused: the folder or link, by its path
};

// Whether the file's own folder may be a sticky one that others may write.
enum class FolderRule { kPrivate, kStickyForNewFiles };

// Walks path one name at a time from descriptors, applying the rule above.
// Returns 0, an errno, or one of the kPath* refusals (target->refused then
// names where).
int resolveSafeTarget(const char* path, SafeTarget* target, FolderRule rule = FolderRule::kPrivate);

// Walks path as resolveSafeTarget does, to a folder that files are to be
// written in: target->dir is that folder, target->base empty.
int openSafeFolder(const char* path, SafeTarget* target);

// The folder rule alone, for a folder held open (dir), its own and every
// folder above it up to the root. Returns 0, an errno or kPathSharedFolder
// (*refused then names the folder, where given).
int checkOwnFolder(int dir, std::string* refused = nullptr, FolderRule rule = FolderRule::kPrivate);

// What a result of resolveSafeTarget or checkOwnFolder means, as text.
const char* safePathErrorText(int error);
// The same said whole for a user: what was refused, where, why, and what
// to do (`what` is "the image", "the database" or "the folder").
std::string safePathRefusal(int error, const SafeTarget& target, const char* what);
