// vumo-collect [options] HOSTS: an image of every host in a list, taken with
// vumo-capture over ssh, kept as HOST-DATE.img, mode 0600, always a new file.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "getopt/getopt.h"
#include "platform/collect/collect.h"
#include "platform/progress.h"
#include "platform/safetext.h"
#include "query/query.h"
#include "query/sqlite/database.h"

namespace {
const char* const kUsage =
    "usage: vumo-collect [-j JOBS] [-c SECONDS] [-t SECONDS] [-o DIR] [-F SSH_CONFIG] [-r COMMAND] [--db FILE] HOSTS\n"
    "\tkeeps an image of every host listed in HOSTS (- for standard input), taken over ssh\n";

// What was wrong, then the usage line.
int usage(const std::string& why) {
    std::fprintf(stderr, "vumo-collect: %s\n%s", why.c_str(), kUsage);
    return kUsageStatus;
}

bool number(const char* text, unsigned low, unsigned high, unsigned* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// The host list, one host a line. It is read whole, however long, up to a
// bound that only an endless input reaches: past it the run is refused, never
// cut, so that no line is dropped without a report.
constexpr std::size_t kMaxList = 64u << 20;

bool readList(const char* name, std::string* text, bool* tooLong) {
    const bool standardInput = std::strcmp(name, "-") == 0;
    const int fd = standardInput ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (!standardInput && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        return false;
    }
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (text->size() + static_cast<std::size_t>(n) > kMaxList) {
            *tooLong = true;
            break;
        }
        text->append(buf.data(), static_cast<std::size_t>(n));
    }
    const int error = errno;
    if (!standardInput) close(fd);
    errno = error;
    return n >= 0;
}
int collectMain(int argc, char* argv[]) {
    CollectOptions o;
    // --db FILE, wherever it stands among the options: the one long option.
    std::string dbPath;
    std::vector<char*> args(argv, argv + argc);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (std::strcmp(args[i], "--") == 0) break;
        if (std::strcmp(args[i], "--db") != 0) continue;
        if (i + 1 >= args.size() || args[i + 1][0] == '\0') return usage("--db and no FILE after it");
        dbPath = args[i + 1];
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        --i;
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    char empty[] = "";
    GetOptBlock block{1, 0, nullptr, empty, nullptr};
    for (int c; (c = getopt(argc, argv, "j:c:t:o:F:r:", &block)) != -1;) {
        bool ok = true;
        switch (c) {
            case 'j': ok = number(block.optarg, 1, 256, &o.jobs); break;
            case 'c': ok = number(block.optarg, 1, 3600, &o.connectSeconds); break;
            case 't': ok = number(block.optarg, 1, 86400, &o.limitSeconds); break;
            case 'o': o.outputDir = block.optarg; break;
            case 'F': o.sshConfig = block.optarg; break;
            case 'r': o.remoteCommand = block.optarg; break;
            default: ok = false; break;
        }
        if (ok) continue;
        const char bad = static_cast<char>(block.optopt);
        const char* range = bad == 'j' ? " (a whole number from 1 to 256)" : bad == 'c' ? " (seconds, 1 to 3600)"
                            : bad == 't' ? " (seconds, 1 to 86400)" : "";
        if (c == '?' && std::strchr("jctoFr", bad) != nullptr && bad != '\0')
            return usage(std::string("-") + bad + ": no value after it" + range);
        if (c == '?') return usage(safeString(std::string("-") + bad) + ": no such option");
        return usage(std::string("-") + bad + " " + safeString(block.optarg) + ": not a value it takes" + range);
    }
    if (block.optind >= argc) return usage("no HOSTS");
    if (block.optind < argc - 1) return usage(safeString(argv[block.optind + 1]) + ": one HOSTS only");
    const char* listName = argv[block.optind];
    if (listName[0] == '\0') return usage("an empty HOSTS");
    if (listName[0] == '-' && listName[1] != '\0')
        return usage(safeString(listName) + ": no such option (a file of that name is ./" + safeString(listName) + ")");

    // The folder is checked before any host is contacted.
    if (const char* why = openOutputFolder(o.outputDir, &o.outputFd)) {
        std::fprintf(stderr, "vumo-collect: cannot keep images in %s: %s\n", safeString(o.outputDir).c_str(), why);
        return 1;
    }
    std::string text;
    bool tooLong = false;
    if (!readList(listName, &text, &tooLong)) {
        std::fprintf(stderr, "vumo-collect: cannot read the host list %s: %s\n", safeString(listName).c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (tooLong) {
        std::fprintf(stderr, "vumo-collect: the host list %s is longer than %zu bytes; no host was contacted\n",
                     safeString(listName).c_str(), kMaxList);
        return 1;
    }
    char stamp[32];
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    o.stamp = stamp;

    std::vector<std::string> hosts;
    std::set<std::string> seen;
    bool failed = false;
    std::size_t lineNumber = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        ++lineNumber;
        const HostLine h = parseHostLine(text.substr(at, end - at));
        at = end + 1;
        if (h.invalid != nullptr) {
            // The line itself is not repeated: it may hold anything.
            std::printf("line %zu: skipped: %s\n", lineNumber, h.invalid);
            failed = true;
        } else if (!h.host.empty() && !seen.insert(h.host).second) {
            std::printf("line %zu: %s: listed before; skipped\n", lineNumber, h.host.c_str());
        } else if (!h.host.empty()) {
            hosts.push_back(h.host);
        }
    }
    // The database is opened before any host is contacted, as the folder is.
    sqlite3* db = nullptr;
    if (!dbPath.empty()) {
        std::string error;
        // Checked, not locked: the write lock is taken only once every
        // host is done, so a long load elsewhere delays no host.
        db = openQueryDatabase(dbPath, QueryAccess::kWrite, &error);
        if (db == nullptr) {
            std::fprintf(stderr, "vumo-collect: %s: %s\n", safeString(dbPath).c_str(), safeString(error).c_str());
            return 1;
        }
        o.keepImages = true;
    }
    std::fflush(stdout);
    // What goes into the database is what each host sent and was checked and
    // named, read through the file's own descriptor: never a file read back
    // by its name.
    ProgressLine hostsDone(stderr, "vumo-collect", "hosts done");
    o.progress = &hostsDone;
    const std::vector<HostResult> results = collectImages(o, hosts, stdout);
    hostsDone.clear();
    std::vector<ImageSource> sources;
    for (const HostResult& r : results) {
        failed = failed || r.outcome != Outcome::kOk;
        if (r.outcome != Outcome::kOk) continue;
        ImageSource& s = sources.emplace_back();
        s.name = r.detail;
        s.fd = r.file != nullptr ? r.file->fd : -1;
        s.collectedAs = r.host;  // as the host list names it, beside the name its facts give
    }
    if (db != nullptr) {
        LoadResult result;
        std::string error;
        ProgressLine progress(stderr, "vumo-collect", "images added");
        const int rc = sources.empty() ? 0 : addImages(db, sources, &result, &error, &progress);
        progress.clear();
        closeQueryDatabase(db);
        if (rc != 0) {
            const std::string why =
                rc < 0 ? error : "cannot add " + result.failed.name + " (status " + std::to_string(rc) + ")";
            std::fprintf(stderr, "vumo-collect: %s: no image added: %s\n", safeString(dbPath).c_str(), safeString(why).c_str());
            return 1;
        }
        std::printf("%s: %d images added, %d there already\n", safeString(dbPath).c_str(), result.added, result.present);
    }
    return failed ? 1 : 0;
}
}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return printVersion("vumo-collect");
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
    // On a thread with a stack of its own size: no run depends on the
    // shell's stack limit.
    return programEntry("vumo-collect", collectMain, argc, argv);
}
