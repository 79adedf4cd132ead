// Where a process lives, told from its control groups alone (the text of
// /proc/PID/cgroup that an image keeps): the control group that says most,
// the service unit or scope it names, and the container it names. Nothing
// else is asked: a name that looks like a runtime's is taken as one.
#pragma once

#include <string_view>

struct Place {
    // The control group: the unified hierarchy's path (the line "0::PATH")
    // where it is not the root; else the path of systemd's own hierarchy
    // ("name=systemd") where it is not the root; else the first other line's
    // path, in the file's order, that is not the root; else the root. Empty
    // where the text holds no line at all.
    std::string_view cgroup;
    // Its last part that ends in ".service" or ".scope" (nginx.service,
    // session-2.scope), or empty.
    std::string_view unit;
    // The container the path names, from the last part that one of these
    // runtimes' patterns matches: docker-ID.scope and docker/ID (Docker),
    // libpod-ID.scope and libpod/ID (Podman), cri-containerd-ID.scope,
    // crio-ID.scope, containerd-ID.scope, and ID under a kubepods path
    // (Kubernetes), each ID 64 hexadecimal digits; lxc/NAME and
    // lxc.payload.NAME (LXC); or empty.
    std::string_view container;
};

// With cut, the text is the first bytes of a longer one: its last line may
// be a part of a path, and lines after it are missing. Only a whole line of
// the unified hierarchy is then sure to be the one that says most (nothing
// after it could win); else the place is empty (NULL in every row), never a
// part of a path shown as if it were whole.
Place placeOf(std::string_view cgroups, bool cut = false);
