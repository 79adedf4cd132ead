// Where a process lives (place.h): a pure reading of its control groups.
#include "query/place.h"

namespace {
bool endsWith(std::string_view s, std::string_view tail) {
    // The size test comes first because the subtraction is unsigned and would wrap for a shorter
    // string.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
bool startsWith(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

bool hexId(std::string_view s) {
    if (s.size() != 64) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The path's parts, last first: each call gives the one before.
struct Parts {
    std::string_view path;
    // "/a/b" gives "b", then "a", then false; on false, *part keeps its old value.
    bool next(std::string_view* part) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path.empty()) return false;
        const std::size_t slash = path.rfind('/');
        *part = slash == std::string_view::npos ? path : path.substr(slash + 1);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        return true;
    }
};

// The container a part names, with the part before it (for docker/ID,
// libpod/ID and lxc/NAME) and whether the path is under kubepods.
std::string_view containerOf(std::string_view part, std::string_view before, bool kubepods) {
    for (const std::string_view prefix : {"docker-", "libpod-", "cri-containerd-", "crio-", "containerd-"})
        if (startsWith(part, prefix) && endsWith(part, ".scope")) {
            // 6 is the length of ".scope". No prefix holds a dot, so prefix and suffix can't
            // overlap and the length can't wrap; "docker-.scope" yields an empty id, which hexId
            // refuses.
            const std::string_view id = part.substr(prefix.size(), part.size() - prefix.size() - 6);
            if (hexId(id)) return id;
        }
    if (hexId(part) && (before == "docker" || before == "libpod" || kubepods)) return part;
    if (before == "lxc" && !part.empty()) return part;
    // 12 is the length of "lxc.payload."; a bare prefix with no name after it doesn't count.
    if (startsWith(part, "lxc.payload.") && part.size() > 12) return part.substr(12);
    return {};
}
}  // namespace

// The views in the result point into cgroups, so that text must outlive the Place.
Place placeOf(std::string_view cgroups, bool cut) {
    Place place;
    std::string_view unified, systemd, first, root;
    bool any = false;
    for (std::size_t at = 0; at < cgroups.size();) {
        std::size_t end = cgroups.find('\n', at);
        if (end == std::string_view::npos) {
            if (cut) break;  // a part of a line: nothing sure can be read from it
            end = cgroups.size();
        }
        const std::string_view line = cgroups.substr(at, end - at);
        at = end + 1;
        const std::size_t c1 = line.find(':');
        // Only the first two colons split the line, so a path may hold colons of its own.
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1),
                               path = line.substr(c2 + 1);
        // Kept before the root test below, so that a process with nothing but root paths still
        // gets a control group.
        if (!any) root = path;
        any = true;
        const bool isRoot = path == "/";
        if (isRoot) continue;
        if (id == "0" && controllers.empty()) unified = path;
        else if (controllers == "name=systemd") systemd = path;
        else if (first.empty()) first = path;
    }
    if (!any || (cut && unified.empty())) return place;
    place.cgroup = !unified.empty() ? unified : !systemd.empty() ? systemd : !first.empty() ? first : root;
    const bool kubepods = place.cgroup.find("kubepods") != std::string_view::npos;
    Parts parts{place.cgroup};
    std::string_view part;
    // The walk runs from the last part up and the first match sticks, for unit and container
    // separately: /docker/ID/system.slice/nginx.service gives the unit nginx.service and, two
    // parts further up, the container ID.
    while (parts.next(&part)) {
        if (place.unit.empty() && (endsWith(part, ".service") || endsWith(part, ".scope"))) place.unit = part;
        if (place.container.empty()) {
            // A copy looks one part ahead without moving the walk itself; at the topmost part,
            // previous stays empty.
            Parts before = parts;
            std::string_view previous;
            before.next(&previous);
            place.container = containerOf(part, previous, kubepods);
        }
    }
    return place;
}
