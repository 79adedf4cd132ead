// Reading module files: the ELF reader, the mount tables, and reaching a
// file without ever waiting on a server. This side knows nothing of the
// process scan; what it needs of it is a proc root to read mount tables
// from (the scan's) and, for each file, the device and inode that the
// process's maps gave (FileKey) and a process that maps it (for its mount
// namespace). What the scan gets back: whether a file's contents may be
// read, and a descriptor of exactly that file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/modfile/elf.h"

// A file as the kernel names it: device and inode.
struct FileKey {
    std::uint64_t dev;
    std::uint64_t ino;
    bool operator==(const FileKey&) const = default;
};
struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const { return std::hash<std::uint64_t>()(k.dev * 0x9E3779B97F4A7C15ull ^ k.ino); }
};

// Every device mounted in the namespaces read so far, and whether a network
// or FUSE server stands behind it; each namespace is read once.
struct MountTables {
    int procFd = -1;  // the proc root to read mount tables from
    std::unordered_map<std::uint64_t, bool> mountedDevices;
    std::unordered_set<std::uint64_t> mountNamespacesRead;  // by the namespace's inode
    // Our own namespace's mounts, for walking a path: whether each (by its
    // id) is served remotely, and which mount lies on which (by "PARENT POINT").
    std::unordered_map<std::uint64_t, bool> ourMountRemote;
    std::unordered_map<std::string, std::uint64_t> ourMountsAt;
    std::vector<char> io;  // the read buffer for mount tables, made when first needed
};

// Our mounts, from our own mountinfo (read first); whether a file on a device
// (mapped by pid) may be read without risk of hanging on a server that does
// not answer, reading pid's mount table once per namespace where needed.
void readOurMounts(MountTables* mounts);
void noteMount(MountTables* mounts, std::string_view line, bool ours);
bool contentsReadable(MountTables* mounts, std::uint64_t dev, int pid);

// Opens the regular file at path (absolute, in our namespace) for reading if
// it is the file `key`, walking one name at a time and entering no mount that
// our table does not know or that a network or FUSE server stands behind; no
// symbolic link is followed. -1 if it cannot be reached so.
int openWithoutServers(const MountTables* mounts, const std::string& path, const FileKey& key);
