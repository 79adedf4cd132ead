// A process for the live tests to look at: it starts the threads and opens the
// files it is told to, says "ready", and lives until its stdin closes.
// usage: child THREADS [FILE...]
//   FILE              opened read-only, twice
//   map:PATH          opened once and mapped executable
//   dlopen:PATH       a library loaded at run time, as a plugin is
//   open:DIR:N:LEN    N new files in DIR, each with a LEN-byte name, kept open
//   maps:DIR:N        N new files in DIR, each mapped executable
//   shm:PREFIX:N      N POSIX shared-memory objects PREFIX0 to PREFIX(N-1), removed at the end
//   sem:N             N SysV semaphore sets of one semaphore each, removed at the end
//   semroot:N         the same, each then handed to root (its owner set to uid 0)
//   memfd             first runs itself again from a copy in a memfd (the rest as given)
//   leaderexits       the first thread ends once ready; another one waits for stdin
//   churn             the first thread ends once ready; then threads come and go, each
//                     living about 2 ms and starting the next, none for long
//   unshare:FILE      a thread of its own descriptor table opens FILE (once), and waits
//   netns             first moves into a network namespace of its own, its loopback up
//   sockets:PATH      a TCP listener on 127.0.0.1, a connection to it and its accepted
//                     end, a unix listener bound to PATH and a unix socket pair
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <unistd.h>

extern char** environ;

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
std::vector<std::string> shmNames;
std::vector<int> semaphoreSets;
union semun {  // the caller's to declare
    int val;
    semid_ds* buf;
    unsigned short* array;
};

void waitForStdin() {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (const std::string& name : shmNames) shm_unlink(name.c_str());
    for (const int id : semaphoreSets) semctl(id, 0, IPC_RMID);
}

void* waitThenExit(void*) {
    waitForStdin();
    std::exit(0);
}

// One of a chain of short-lived threads: it lives about 2 ms, starts the
// next and ends; the chain ends the process once stdin is closed.
void* churn(void*) {
    pollfd p{0, POLLIN, 0};
    char c;
    if (poll(&p, 1, 0) > 0 && read(0, &c, 1) <= 0) std::exit(0);
    usleep(2000);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t next;
    if (pthread_create(&next, &attr, churn, nullptr) != 0) std::exit(4);
    return nullptr;
}

// A thread with a descriptor table of its own, in which it opens a file.
std::atomic<bool> ownTableOpen{false};
void* ownTable(void* path) {
    if (unshare(CLONE_FILES) != 0 || open(static_cast<const char*>(path), O_RDONLY) < 0) std::exit(9);
    ownTableOpen = true;
    waitForStdin();
    std::exit(0);
}

// Runs this program again from a memfd copy of itself, without `skip`.
int fromMemfd(int argc, char** argv, int skip) {
    const int in = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const int fd = memfd_create("vumo-child", MFD_CLOEXEC);
    if (in < 0 || fd < 0) return 9;
    char buf[65536];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
        if (write(fd, buf, static_cast<std::size_t>(n)) != n) return 9;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i)
        if (i != skip) args.push_back(argv[i]);
    args.push_back(nullptr);
    fexecve(fd, args.data(), environ);
    return 9;
}
}  // namespace

static void* idle(void*) {
    for (;;) pause();
    return nullptr;
}

namespace {
// "KIND:A:B[:C]" split at its colons.
std::vector<std::string> fields(const char* arg) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = arg; *p != '\0'; ++p) {
        if (*p == ':') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    out.push_back(cur);
    return out;
}

std::string nthName(const std::string& dir, int i, std::size_t len) {
    std::string name = std::to_string(i);
    if (name.size() < len) name.insert(0, len - name.size(), 'f');
    return dir + "/" + name;
}
}  // namespace

// A network namespace of its own, with its loopback up (a new one's is down).
bool ownNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    if (s >= 0) close(s);
    return up;
}

// The sockets of `sockets:PATH`, kept open.
bool someSockets(const char* path) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    socklen_t len = sizeof at;
    const int listener = socket(AF_INET, SOCK_STREAM, 0), client = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || client < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || accept(listener, nullptr, nullptr) < 0)
        return false;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path, sizeof un.sun_path - 1);
    const int named = socket(AF_UNIX, SOCK_STREAM, 0);
    int pair[2];
    return named >= 0 && bind(named, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0 && listen(named, 1) == 0 &&
           socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int threads = std::atoi(argv[1]);
    bool leaderExits = false, churning = false;
    const char* ownTableFile = nullptr;
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {  // room for the open files asked for
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    for (int i = 2; i < argc; ++i) {
        const std::vector<std::string> f = fields(argv[i]);
        if (f[0] == "memfd") {
            return fromMemfd(argc, argv, i);
        } else if (f[0] == "leaderexits") {
            leaderExits = true;
        } else if (f[0] == "churn") {
            churning = true;
        } else if (f[0] == "unshare" && f.size() >= 2) {
            ownTableFile = argv[i] + 8;
        } else if (f[0] == "dlopen" && f.size() >= 2) {
            if (dlopen(argv[i] + 7, RTLD_NOW | RTLD_LOCAL) == nullptr) return 10;
        } else if (f[0] == "netns") {
            if (!ownNetwork()) return 12;
        } else if (f[0] == "sockets" && f.size() >= 2) {
            if (!someSockets(argv[i] + 8)) return 13;
        } else if (f[0] == "map" && f.size() >= 2) {
            const int fd = open(argv[i] + 4, O_RDONLY);
            if (fd < 0 || mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 5;
        } else if (f[0] == "open" && f.size() == 4) {
            for (int n = 0; n < std::atoi(f[2].c_str()); ++n)
                if (open(nthName(f[1], n, std::strtoul(f[3].c_str(), nullptr, 10)).c_str(), O_RDWR | O_CREAT, 0600) < 0)
                    return 6;
        } else if (f[0] == "maps" && f.size() == 3) {
            for (int n = 0; n < std::atoi(f[2].c_str()); ++n) {
                const int fd = open(nthName(f[1], n, 8).c_str(), O_RDWR | O_CREAT, 0700);
                if (fd < 0 || ftruncate(fd, 4096) != 0 ||
                    mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED)
                    return 7;
                close(fd);
            }
        } else if (f[0] == "shm" && f.size() == 3) {
            for (int n = 0; n < std::atoi(f[2].c_str()); ++n) {
                shmNames.push_back(f[1] + std::to_string(n));
                const int fd = shm_open(shmNames.back().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                if (fd < 0) return 8;
                close(fd);
            }
        } else if ((f[0] == "sem" || f[0] == "semroot") && f.size() == 2) {
            for (int n = 0; n < std::atoi(f[1].c_str()); ++n) {
                const int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0666);
                if (id < 0) return 11;
                semaphoreSets.push_back(id);
                semid_ds ds{};
                semun arg;
                arg.buf = &ds;
                if (f[0] == "semroot" && (semctl(id, 0, IPC_STAT, arg) != 0 || (ds.sem_perm.uid = 0, semctl(id, 0, IPC_SET, arg)) != 0))
                    return 11;
            }
        } else if (open(argv[i], O_RDONLY) < 0 || open(argv[i], O_RDONLY) < 0) {
            return 3;
        }
    }
    // Small stacks: a test may ask for tens of thousands of idle threads.
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 64 * 1024);
    for (int i = 0; i < threads; ++i) {
        pthread_t t;
        if (pthread_create(&t, &small, idle, nullptr) != 0) return 4;
    }
    if (ownTableFile != nullptr) {
        pthread_t t;
        if (pthread_create(&t, nullptr, ownTable, const_cast<char*>(ownTableFile)) != 0) return 4;
        while (!ownTableOpen) usleep(1000);  // its file is open before anyone looks
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (churning) {
        pthread_t t;
        if (pthread_create(&t, nullptr, churn, nullptr) != 0) return 4;
        pthread_exit(nullptr);
    }
    if (leaderExits) {
        pthread_t t;
        if (pthread_create(&t, nullptr, waitThenExit, nullptr) != 0) return 4;
        pthread_exit(nullptr);
    }
    waitForStdin();
    return 0;
}
