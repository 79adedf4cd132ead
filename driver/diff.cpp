// vumo-diff OLD NEW [options]: what changed on a machine between two
// snapshot images. Exit status as diff's: 0 when nothing differs, 1 when
// something does; an image that cannot be used gives vumo-replay's codes.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/image/image.h"
#include "platform/safetext.h"
#include "reports/reports.h"
#include "driver/usageside.h"
#include "reports/usage.h"

namespace {
const char* const kUsage = "usage: vumo-diff OLD NEW [-?adfghlmnpst] [--listeners] [--usage]\n"
                           "\tshows what changed between the snapshots kept in OLD and NEW (- for standard input)\n";

// What was wrong (nothing, for -?), then the usage line.
int usage(const std::string& why = "") {
    if (!why.empty()) std::fprintf(stderr, "vumo-diff: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return kUsageStatus;
}

// Who each process of both images is. Taken in two boots (both images name
// their boot, and the boots differ), no process of one is a process of the
// other, read or not. Within one boot, where both images keep readings, a
// process is its PID and the kernel's identity of it where both images keep
// that for every process they read (version 5, on a kernel that gives one),
// else its start in clock ticks after boot. Where an image does not name its
// boot, PID and program are all there is.
ProcessIdentities identities(const LoadedImage (&images)[2], ProcessMarks (&marks)[2]) {
    ProcessIdentities who;
    const std::string& boot0 = images[0].facts.bootId;
    const std::string& boot1 = images[1].facts.bootId;
    if (boot0.empty() || boot1.empty()) return who;
    if (boot0 != boot1) {
        who.otherBoots = true;
        return who;
    }
    if (!images[0].readings.present || !images[1].readings.present) return who;
    bool identity = true;
    for (const LoadedImage& image : images)
        for (std::size_t i = 0; i < image.readings.processes.size(); ++i) {
            const ProcessFacts f = processReading(image.readings, i).facts;
            identity = identity && (!f.known || f.identity != 0);
        }
    for (int side = 0; side < 2; ++side) {
        const ReadingsView& r = images[side].readings;
        for (std::size_t i = 0; i < r.processes.size(); ++i) {
            const ProcessFacts f = processReading(r, i).facts;
            marks[side].push_back(!f.known ? 0 : identity ? f.identity : f.startTicks + 1);
        }
        who.marks[side] = &marks[side];
    }
    return who;
}

// Whether an image keeps its processes' sockets: one of the version that
// first kept them, or later (an older one's readings, converted, hold none,
// whether or not any of its processes was read).
bool keepsSockets(const LoadedImage& image) {
    return image.version >= kPlacesVersion && image.readings.present && image.readings.places;
}

// The listening sockets of an image, each with a process that holds it and
// that process's program, as its row names it.
std::vector<Listener> listeners(const LoadedImage& image) {
    std::vector<Listener> out;
    const ReadingsView& r = image.readings;
    const QTOPLEVEL* top = useImage(image);
    ModuleIndex index;
    indexModules(top, &index);
    const bool wide = hasWideIds(top);
    // The machine's own network namespace: its init's (PID 1), where the
    // image read it; a namespace no process names is none of it.
    std::uint64_t own = 0;
    std::size_t place = 0;
    for (const ProcessRecord* p = firstProcess(top); p != nullptr && place < r.processes.size();
         p = nextProcess(top, p), ++place)
        if (processIds(top, p, wide).pid == 1) own = processReading(r, place).facts.namespaces[kNetNamespace];
    place = 0;
    for (const ProcessRecord* p = firstProcess(top); p != nullptr && place < r.processes.size();
         p = nextProcess(top, p), ++place) {
        const ProcessReading reading = processReading(r, place);
        for (std::uint32_t k = 0; k < reading.socketCount; ++k) {
            const SocketFacts f = socketReading(r, socketAt(reading, k).second);
            const bool inet = f.family == kFamilyInet || f.family == kFamilyInet6;
            const bool listening = f.state == 10 || (inet && f.kind == kKindUdp && f.state == 7 && f.localPort != 0);
            if (!listening || (!inet && f.family != kFamilyUnix)) continue;
            Listener l;
            l.netns = f.netns == own ? 0 : f.netns;
            l.pid = processIds(top, p, wide).pid;
            l.program = module(p->moduleHandle, top, index);
            if (inet) {
                char text[64];
                l.protocol = f.kind == kKindTcp ? "tcp" : f.kind == kKindUdp ? "udp" : "raw";
                l.address = inet_ntop(f.family == kFamilyInet ? AF_INET : AF_INET6, f.local, text, sizeof text);
                l.port = f.localPort;
            } else {
                l.protocol = f.kind == kKindStream ? "stream" : f.kind == kKindDgram ? "dgram" : "seqpacket";
                l.address = f.name;
                if (f.nameKind == kUnixAbstract) {  // as the system's tables write it
                    std::replace(l.address.begin(), l.address.end(), '\0', '@');
                    l.address.insert(0, 1, '@');
                }
            }
            out.push_back(std::move(l));
        }
    }
    return out;
}

int diffMain(int argc, char* argv[]) {
    // OLD and NEW are the first two arguments that are no options; vumo's
    // options may stand anywhere among them. After "--" only images follow;
    // before it, any other word that begins with "--" is no option of ours.
    const char* files[2] = {nullptr, nullptr};
    int found = 0;
    std::vector<char*> options{argv[0]};
    bool onlyImages = false, withListeners = false, withUsage = false;
    for (int at = 1; at < argc; ++at) {
        char* arg = argv[at];
        const bool option = !onlyImages && arg[0] == '-' && arg[1] != '\0';
        if (!onlyImages && std::strcmp(arg, "--") == 0) {
            onlyImages = true;
        } else if (option && std::strcmp(arg, "--listeners") == 0) {
            withListeners = true;
        } else if (option && std::strcmp(arg, "--usage") == 0) {
            withUsage = true;
        } else if (option) {
            if (arg[1] == '-') return usage(safeString(arg) + ": no such option (a file of that name is ./" + safeString(arg) + ")");
            options.push_back(arg);
        } else {
            if (arg[0] == '\0') return usage("an empty image name");
            if (found == 2) return usage(safeString(arg) + ": a third image (OLD and NEW only)");
            files[found++] = arg;
        }
    }
    if (found != 2) return usage(found == 0 ? "no OLD and NEW" : "no NEW");
    if (std::strcmp(files[0], "-") == 0 && std::strcmp(files[1], "-") == 0) return usage("standard input for both OLD and NEW");
    // With no option every section, as -a, without thread rows unless -t.
    const int count = static_cast<int>(options.size());
    options.push_back(nullptr);
    // (--listeners alone asks for that section alone, as it does with -n,
    // which chooses no section.)
    const bool onlyNoTitles =
        std::all_of(options.begin() + 1, options.begin() + count, [](const char* o) { return std::strcmp(o, "-n") == 0; });
    const ReportFlags flags = (withListeners || withUsage) && onlyNoTitles ? (count == 1 ? ReportFlags{} : F_NO_TITLES)
                              : count == 1                  ? F_ALL & ~F_THREADS & ~F_SHORT_PROCESS
                                                            : parseReportFlags(count, options.data());
    if (flags & F_USAGE) return usage(vumoOptionError(count, options.data()));

    LoadedImage images[2];
    for (int i = 0; i < 2; ++i) {
        int error = 0;
        const APIRET rc = readImage(files[i], &images[i], &error, true);
        if (rc != NO_ERROR) {
            imageMessage("vumo-diff", files[i], static_cast<int>(rc), imageReadErrorText(error));
            return static_cast<int>(rc);
        }
    }
    const DiffSections show{(flags & F_SUMMARY) != 0, (flags & F_PROCESS) != 0,      (flags & F_THREADS) != 0,
                            (flags & F_SHORT_PROCESS) != 0, (flags & F_SEMA16) != 0, (flags & F_SHMEM) != 0,
                            (flags & F_MODULES) != 0,  (flags & F_DEPENDENCIES) != 0, (flags & F_FILES) != 0,
                            (flags & F_NO_TITLES) != 0};
    ProcessMarks marks[2];
    const ProcessIdentities who = identities(images, marks);
    const QTOPLEVEL* before = useImage(images[0]);
    const QTOPLEVEL* after = useImage(images[1]);
    int differs = dumpDiff(before, after, show, &who);
    if (withUsage) {
        // What was consumed is no difference: it leaves the status as it is.
        std::fflush(stdout);
        const UsageSide sides[2] = {usageSide(images[0]), usageSide(images[1])};
        printIntervalUse(intervalUse(sides[0], sides[1], 10), sides[0], sides[1], show.noTitles ? 1 : 0);
    }
    if (withListeners) {
        std::fflush(stdout);
        if (keepsSockets(images[0]) && keepsSockets(images[1])) {
            differs |= dumpListenerDiff(listeners(images[0]), listeners(images[1]), show.noTitles ? 1 : 0);
        } else {
            // As a cut section says it: nothing compared is no difference found.
            std::printf("  [listeners not compared: %s keeps no sockets]\n",
                        keepsSockets(images[0]) ? "NEW" : "OLD");
        }
    }
    return differs;
}
}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion("vumo-diff");
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
    // A lost listing must not read as "nothing differs" or "something does".
    return programEntry("vumo-diff", diffMain, argc, argv, kDiffWriteErrorStatus);
}
