#include "platform/collect/collect.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/image/image.h"
#include "platform/procfs.h"
#include "platform/progress.h"
#include "platform/safepath.h"
#include "platform/safetext.h"

namespace {
// An image is at most its header and the whole buffer: past that, what a
// host sends is not an image, and reading on would only cost memory.
// What ssh says on its standard error: enough for its verbose handshake lines
// and an error after them.
constexpr std::size_t kMaxErrorText = 16384;
// ssh says this (at LogLevel VERBOSE) once the connection is up and the login
// accepted: the handshake's work is done.
constexpr std::string_view kAuthenticated = "Authenticated to ";
// ssh says this when the server closed the connection before its greeting:
// what a busy sshd does past its MaxStartups (and past its per-source limits)
// to a connection it will not take now. The host is healthy; it is asked
// again, after a pause, within its time limit.
constexpr std::string_view kTurnedAway = "kex_exchange_identification: ";
// Tries in all for a host that turns connections away, and the pause before
// the second (doubled before each later one).
constexpr unsigned kTurnedAwayTries = 4;
constexpr long long kTurnedAwayPauseMillis = 500;

long long nowMillis() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct Job {
    std::size_t index;  // in the host list
    pid_t pid = -1;     // ssh, leader of its own process group
    int out = -1, err = -1;
    // What the host sends goes to a new file of its own in the output folder
    // as it arrives (as the finished image will lie there): only the
    // stream's start is held in memory, whatever the host sends.
    std::shared_ptr<UniqueFd> file = std::make_shared<UniqueFd>();
    std::string scratch;  // the file's name where it has one (no unnamed files here)
    int fileError = 0;    // it could not be made or written: the errno
    ImageStream stream;
    std::vector<unsigned char> errorText;  // what ssh said, the first kMaxErrorText bytes
    bool tooLong = false;
    // What the stream's start says: no image at all, or how long the image is
    // (0 while it does not say yet); a host that sends more is stopped there.
    bool notImage = false;
    long long started = 0, deadline = 0;
    bool timedOut = false;
    bool authenticated = false;
    unsigned tries = 1;
    // Not yet logged in, and within its connect timeout: its handshake's
    // work may still be under way.
    bool inHandshake(long long now, unsigned connectSeconds) const {
        return !authenticated && now - started < 1000LL * connectSeconds;
    }
};

// ssh DESTINATION COMMAND, with stdin from /dev/null and its output to pipes.
// The destination is one argument behind "--": no shell ever sees it here.
bool start(const CollectOptions& o, const std::string& host, Job* job) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<std::string> args = {"ssh", "-T", "-o", "BatchMode=yes", "-o",
                                     "ConnectTimeout=" + std::to_string(o.connectSeconds),
                                     "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3",
                                     "-o", "LogLevel=VERBOSE"};
    if (!o.sshConfig.empty()) {
        args.push_back("-F");
        args.push_back(o.sshConfig);
    }
    args.push_back("--");
    args.push_back(host);
    args.push_back(o.remoteCommand);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // a time limit kills ssh and whatever it started here
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return false;
    }
    setpgid(pid, pid);
    job->pid = pid;
    job->out = out[0];
    job->err = err[0];
    job->started = nowMillis();
    job->deadline = job->started + 1000LL * o.limitSeconds;
    return true;
}

// Reads what is there on fd into buf; 0 once it is closed (and then closes it).
ssize_t readSome(int* fd, unsigned char* buf, std::size_t size) {
    const ssize_t n = read(*fd, buf, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
    if (n <= 0) {
        close(*fd);
        *fd = -1;
        return 0;
    }
    return n;
}

void drain(int* fd, std::vector<unsigned char>* into, std::size_t cap) {
    unsigned char buf[4096];
    const ssize_t n = readSome(fd, buf, sizeof buf);
    if (n > 0) into->insert(into->end(), buf, buf + std::min<std::size_t>(cap - std::min(cap, into->size()), n));
}

bool writeAll(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// What the host sent since the last time, into its file, and what its start
// says: stopped as soon as it is no image, or once it passes the length it
// states or the largest image.
void drainImage(Job* j, std::size_t maxImage) {
    unsigned char buf[65536];
    const ssize_t n = readSome(&j->out, buf, sizeof buf);
    if (n <= 0) return;
    const std::uint64_t stated = j->stream.feed(buf, static_cast<std::size_t>(n));
    if (stated == kNoImageStart) j->notImage = true;
    else if ((stated != 0 && j->stream.received() > stated) || j->stream.received() > maxImage) j->tooLong = true;
    if (j->notImage || j->tooLong || j->fileError != 0) return;
    if (!writeAll(j->file->fd, buf, static_cast<std::size_t>(n))) j->fileError = errno != 0 ? errno : EIO;
}

bool said(const std::vector<unsigned char>& text, std::string_view what) {
    return std::search(text.begin(), text.end(), what.begin(), what.end()) != text.end();
}

// A host whose server turned the connection away before its greeting, as a
// busy sshd does: worth another try.
bool turnedAway(const Job& job, int status) {
    return !job.tooLong && !job.notImage && !job.timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 255 &&
           !job.authenticated && said(job.errorText, kTurnedAway);
}

// Why ssh could not connect, as it said it: its last line that says
// anything (a warning may come first; the reason ends what it writes),
// without its own name, cleaned, on one line, its first words.
std::string sshReason(const std::vector<unsigned char>& text) {
    std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
    std::string_view line;
    while (!all.empty()) {
        std::size_t end = all.find('\n');
        if (end == std::string_view::npos) end = all.size();
        std::string_view l = all.substr(0, end);
        all.remove_prefix(std::min(end + 1, all.size()));
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
        if (!l.empty() && l.rfind("Authenticated to ", 0) != 0) line = l;
    }
    if (line.rfind("ssh: ", 0) == 0) line.remove_prefix(5);
    constexpr std::size_t kWords = 160;
    std::string reason = safeString(line.substr(0, kWords));
    if (line.size() > kWords) reason += "...";
    return reason.empty() ? "ssh could not connect" : reason;
}

// What an ended job amounts to, short of checking and keeping its image
// (outcome kOk with an empty detail: the image is to be checked).
HostResult ended(const CollectOptions& o, const std::string& host, const Job& job, int status) {
    HostResult r;
    r.host = host;
    // Killed by us for these: its status is our kill's.
    if (job.notImage) {
        r.outcome = Outcome::kNotAnImage;
        r.detail = "not a vumo snapshot image";
        return r;
    }
    if (job.tooLong) {
        r.outcome = Outcome::kNotAnImage;
        const std::uint64_t stated = job.stream.stated();
        r.detail = stated != 0 && stated <= o.maxImage
                       ? "more than the " + std::to_string(stated) + " bytes its header states"
                       : "more than " + std::to_string(o.maxImage) + " bytes";
        return r;
    }
    if (job.fileError != 0) {
        r.outcome = Outcome::kFailed;
        r.detail = std::string("cannot keep what it sends: ") + std::strerror(job.fileError);
        return r;
    }
    if (job.timedOut) {
        r.outcome = Outcome::kTimedOut;
        r.detail = "no image within " + std::to_string(o.limitSeconds) + " s";
        return r;
    }
    if (turnedAway(job, status)) {
        r.outcome = Outcome::kRefused;
        r.detail = "the server closed the connection before its greeting, " + std::to_string(job.tries) +
                   (job.tries == 1 ? " time" : " times");
        return r;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 255) {  // ssh itself failed
        r.detail = sshReason(job.errorText);
        if (said(job.errorText, "timed out")) {
            r.outcome = Outcome::kTimedOut;
            r.detail = "no answer within " + std::to_string(o.connectSeconds) + " s";
        } else if (said(job.errorText, "Connection refused") || said(job.errorText, "Permission denied") ||
                   said(job.errorText, "Host key verification failed") || said(job.errorText, "Connection closed"))
            r.outcome = Outcome::kRefused;
        else r.outcome = Outcome::kUnreachable;
        return r;
    }
    if (code == 127 && job.stream.received() == 0) {
        r.outcome = Outcome::kFailed;
        r.detail = "the remote command was not found";
        return r;
    }
    if (code != 0) {
        r.outcome = Outcome::kFailed;
        r.detail = "the remote command ended with status " + std::to_string(code);
        return r;
    }
    r.outcome = Outcome::kOk;
    return r;
}

// Checks the image in its file and, where it is sound, gives the file its
// name: nothing under that name is followed or replaced. A file that is not
// kept is dropped.
HostResult keep(const CollectOptions& o, HostResult r, const std::shared_ptr<UniqueFd>& file, const std::string& scratch) {
    if (!o.check(file->fd)) {
        dropNewImageAt(o.outputFd, scratch);
        r.outcome = Outcome::kNotAnImage;
        r.detail = "what the host sent is not a whole, sound image";
        return r;
    }
    const std::string name = r.host + "-" + o.stamp + ".img";
    const std::string path = o.outputDir + "/" + name;
    if (const int error = nameNewImageAt(o.outputFd, file->fd, scratch, name)) {
        r.outcome = Outcome::kFailed;
        r.detail = "cannot write " + path + ": " +
                   (error == EEXIST ? std::string("it exists; not replaced") : std::strerror(error));
        return r;
    }
    r.detail = path;
    if (o.keepImages) r.file = file;
    return r;
}

// A host turned away, waiting to be asked again: its try count and its time
// limit, which runs on from its first try.
struct Waiting {
    std::size_t index;
    unsigned tries;
    long long deadline, at;
};

// An image being checked and kept on a thread of its own, so that a costly
// check or a slow disk holds up no other host's reading.
struct Keeping {
    std::size_t index;
    std::thread thread;
    bool started = false;  // its check runs, or ran
    std::atomic<bool> done{false};
    HostResult result;
    std::shared_ptr<UniqueFd> file;
    std::string scratch;
};
}  // namespace

bool soundImage(int fd) {
    ImageBytes bytes;
    LoadedImage check;
    return readImageAt(fd, &bytes) == NO_ERROR && loadImage(std::move(bytes), &check) == NO_ERROR;
}

const char* openOutputFolder(const std::string& path, int* fd) {
    *fd = -1;
    SafeTarget folder;
    if (const int error = openSafeFolder(path.c_str(), &folder)) {
        if (error == ENOTDIR) return "not a folder";
        static thread_local std::string said;
        said = safePathRefusal(error, folder, "the images");
        return said.c_str();
    }
    if (faccessat(folder.dir.fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return std::strerror(errno);
    std::swap(*fd, folder.dir.fd);
    return nullptr;
}

bool validHostName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name[0] == '-' || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::strchr("._-:@%+", c) != nullptr;
        if (!ok || c == '\0') return false;
    }
    return true;
}

HostLine parseHostLine(const std::string& line) {
    HostLine h;
    std::string text = line.substr(0, line.find('#'));
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return h;  // blank, or a comment
    const std::size_t last = text.find_last_not_of(" \t\r");
    text = text.substr(first, last - first + 1);
    if (!validHostName(text)) {
        h.invalid = text[0] == '-'                                   ? "begins with '-'"
                    : text.find_first_of(" \t") != std::string::npos ? "more than one word"
                                                                     : "not a host name";
        return h;
    }
    h.host = text;
    return h;
}

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::kOk: return "ok";
        case Outcome::kUnreachable: return "unreachable";
        case Outcome::kTimedOut: return "timed out";
        case Outcome::kRefused: return "refused";
        case Outcome::kNotAnImage: return "not an image";
        default: return "failed";
    }
}

std::vector<HostResult> collectImages(const CollectOptions& o, const std::vector<std::string>& hosts,
                                      std::FILE* report) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<HostResult> results(hosts.size());
    std::vector<Job> running;
    std::vector<Waiting> waiting;
    std::list<Keeping> keeping;
    // A keeping thread writes a byte here when it ends, to wake the poll.
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            results[i] = {hosts[i], Outcome::kFailed, std::string("cannot start: ") + std::strerror(errno), {}};
            std::fprintf(report, "%s: %s (%s)\n", hosts[i].c_str(), outcomeName(Outcome::kFailed),
                         safeString(results[i].detail).c_str());
        }
        return results;
    }
    std::size_t next = 0, finished = 0;
    auto done = [&](HostResult r, std::size_t index) {
        // The detail may name the output folder, as the user gave it.
        if (o.progress != nullptr) o.progress->clear();  // the report's line starts at a clean line
        std::fprintf(report, "%s: %s (%s)\n", r.host.c_str(), outcomeName(r.outcome), safeString(r.detail).c_str());
        std::fflush(report);
        results[index] = std::move(r);
        if (o.progress != nullptr) o.progress->show(++finished, hosts.size());
    };
    // Starts the checks that wait, while fewer than checksAtOnce run.
    auto startChecks = [&] {
        unsigned checking = 0;
        for (const Keeping& k : keeping) checking += k.started && !k.done.load(std::memory_order_acquire);
        for (Keeping& k : keeping) {
            if (checking >= std::max(1u, o.checksAtOnce)) break;
            if (k.started) continue;
            k.started = true;
            try {
                k.thread = std::thread([&o, &k, wakeFd = wake[1]] {
                    k.result = keep(o, std::move(k.result), k.file, k.scratch);
                    k.file.reset();
                    k.done.store(true, std::memory_order_release);
                    const char byte = 1;
                    (void)!write(wakeFd, &byte, 1);
                });
                ++checking;
            } catch (const std::system_error&) {  // no thread to spare: checked here, in turn
                k.result = keep(o, std::move(k.result), k.file, k.scratch);
                k.file.reset();
                k.done.store(true, std::memory_order_release);
            }
        }
    };
    while (next < hosts.size() || !running.empty() || !keeping.empty() || !waiting.empty()) {
        long long now = nowMillis();
        // A host is started while fewer than -j hosts are in hand and fewer
        // than kMaxHandshakes connections are in their handshake; one that
        // was turned away and whose pause is over goes first.
        unsigned inHandshake = 0;
        for (const Job& j : running) inHandshake += j.inHandshake(now, o.connectSeconds);
        while (running.size() + keeping.size() < std::max(1u, o.jobs) && inHandshake < kMaxHandshakes) {
            const auto again = std::find_if(waiting.begin(), waiting.end(), [now](const Waiting& w) { return w.at <= now; });
            if (again == waiting.end() && next == hosts.size()) break;
            Job job;
            long long deadline = 0;  // a host asked again keeps its time limit
            if (again != waiting.end()) {
                job.index = again->index;
                job.tries = again->tries + 1;
                deadline = again->deadline;
                waiting.erase(again);
            } else {
                job.index = next++;
            }
            job.fileError = openNewImageAt(o.outputFd, job.file.get(), &job.scratch);
            if (start(o, hosts[job.index], &job)) {
                if (deadline != 0) job.deadline = deadline;
                running.push_back(std::move(job));
                ++inHandshake;
            } else {
                done({hosts[job.index], Outcome::kFailed, std::string("cannot start ssh: ") + std::strerror(errno), {}},
                     job.index);
            }
        }
        // Wait for output, a kept image or the nearest time limit (or the
        // end of a handshake's connect timeout, which frees its place).
        std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
        long long nearest = now + 1000;
        for (const Job& j : running) {
            if (j.out >= 0) fds.push_back({j.out, POLLIN, 0});
            if (j.err >= 0) fds.push_back({j.err, POLLIN, 0});
            nearest = std::min(nearest, j.deadline);
            if (j.inHandshake(now, o.connectSeconds))
                nearest = std::min(nearest, j.started + 1000LL * o.connectSeconds);
        }
        for (const Waiting& w : waiting) nearest = std::min(nearest, w.at);
        // A job whose output is closed is waited for in short steps until it exits.
        for (const Job& j : running)
            if (j.out < 0 && j.err < 0) nearest = std::min(nearest, now + 10);
        const long long wait = std::max(0LL, nearest - now);
        poll(fds.data(), fds.size(), static_cast<int>(std::min(wait, 1000LL)));
        now = nowMillis();
        if (fds[0].revents != 0) {
            char bytes[256];
            while (read(wake[0], bytes, sizeof bytes) > 0) {
            }
        }
        for (auto k = keeping.begin(); k != keeping.end();) {
            if (!k->done.load(std::memory_order_acquire)) {
                ++k;
                continue;
            }
            if (k->thread.joinable()) k->thread.join();
            done(std::move(k->result), k->index);
            k = keeping.erase(k);
        }
        startChecks();
        for (std::size_t i = 0; i < running.size();) {
            Job& j = running[i];
            for (const pollfd& p : fds) {
                if (p.revents == 0) continue;
                if (p.fd == j.out && j.out >= 0) {
                    drainImage(&j, o.maxImage);
                } else if (p.fd == j.err && j.err >= 0) {
                    drain(&j.err, &j.errorText, kMaxErrorText);
                    if (!j.authenticated) j.authenticated = said(j.errorText, kAuthenticated);
                }
            }
            const bool refused = j.tooLong || j.notImage;
            if (refused && !j.timedOut) kill(-j.pid, SIGKILL);  // no image, or more than one: stop it
            if (!refused && !j.timedOut && now >= j.deadline) {
                j.timedOut = true;
                kill(-j.pid, SIGKILL);
            }
            int status = 0;
            // Ended when its output is closed and it has exited; a killed one
            // is waited for whatever its descendants hold open.
            const bool closed = j.out < 0 && j.err < 0;
            const pid_t w = (closed || j.timedOut || refused) ? waitpid(j.pid, &status, WNOHANG) : 0;
            if (w == j.pid) {
                if (j.out >= 0) close(j.out);
                if (j.err >= 0) close(j.err);
                const long long pause = kTurnedAwayPauseMillis << (j.tries - 1);
                HostResult r = ended(o, hosts[j.index], j, status);
                if (turnedAway(j, status) && j.tries < kTurnedAwayTries && now + pause < j.deadline) {
                    waiting.push_back({j.index, j.tries, j.deadline, now + pause});
                } else if (r.outcome != Outcome::kOk) {
                    dropNewImageAt(o.outputFd, j.scratch);
                    done(std::move(r), j.index);
                } else {
                    // Checked in turn, at most checksAtOnce at a time: what a
                    // check holds is its image, whatever the number of hosts.
                    Keeping& k = keeping.emplace_back();
                    k.index = j.index;
                    k.result = std::move(r);
                    k.file = std::move(j.file);
                    k.scratch = j.scratch;
                }
                running.erase(running.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
        startChecks();
    }
    close(wake[0]);
    close(wake[1]);
    return results;
}
