/* procfloor_mt: the least /proc reading behind a full snapshot, as the shared
   procfloor does it, split over T threads that claim processes from one
   listing: the floor that a scan on T cores can approach, not beat. With
   "readings", also the reads that an image's readings add per process: its
   status (owners and resident memory), its identity (a pidfd's inode), the
   command line, its namespaces (a stat of each of the seven), its control
   groups and its I/O counters; and then, once, the socket
   tables of its own network namespace (the load's) over the kernel's
   socket-diagnostics netlink: TCP, UDP and raw on IPv4 and IPv6, and unix;
   and what the machine consumed: /proc's counters of processors, memory,
   pressure, disks and network, and each unified control group's counters.
   usage: procfloor_mt THREADS [readings] */
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static char (*names)[24];
static long count;
static atomic_long next;
static atomic_long total;
static int readings;

static long slurp(const char *path, char *buf, size_t cap) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    long bytes = 0;
    ssize_t n;
    while ((n = read(fd, buf, cap)) > 0) bytes += n;
    close(fd);
    return bytes;
}

/* The unified control groups the processes live in, each once: the
 * capture reads each one's counters once. */
static pthread_mutex_t groups_lock = PTHREAD_MUTEX_INITIALIZER;
static char *groups[65536];
static int group_count;
static void note_group(const char *cgroup_text) {
    const char *line = strstr(cgroup_text, "0::/");
    if (line == NULL || (line != cgroup_text && line[-1] != '\n')) return;
    const char *end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line - 3) : strlen(line + 3);
    pthread_mutex_lock(&groups_lock);
    int seen = 0;
    for (int i = 0; i < group_count && !seen; i++) seen = strlen(groups[i]) == len && memcmp(groups[i], line + 3, len) == 0;
    if (!seen && group_count < 65536) groups[group_count++] = strndup(line + 3, len);
    pthread_mutex_unlock(&groups_lock);
}

/* What the machine consumed: the files the capture reads once, and each
 * group's counters. */
static long machine(void) {
    static char buf[1 << 16];
    char path[4200];
    long bytes = 0;
    static const char *const files[] = {"/proc/stat", "/proc/loadavg", "/proc/meminfo", "/proc/vmstat",
                                        "/proc/pressure/cpu", "/proc/pressure/memory", "/proc/pressure/io",
                                        "/proc/diskstats", "/proc/self/net/dev", "/proc/self/mountinfo"};
    for (size_t i = 0; i < sizeof files / sizeof files[0]; i++) bytes += slurp(files[i], buf, sizeof buf);
    static const char *const counters[] = {"cpu.stat", "memory.current", "io.stat", "cpu.pressure", "memory.pressure",
                                           "io.pressure"};
    for (int g = 0; g < group_count; g++)
        for (size_t c = 0; c < sizeof counters / sizeof counters[0]; c++) {
            snprintf(path, sizeof path, "/sys/fs/cgroup%s/%s", groups[g], counters[c]);
            bytes += slurp(path, buf, sizeof buf);
        }
    return bytes;
}

static void *work(void *arg) {
    (void)arg;
    static __thread char buf[1 << 16];
    char path[512], link[4096];
    long bytes = 0;
    for (long i; (i = atomic_fetch_add(&next, 1)) < count;) {
        const char *pid = names[i];
        snprintf(path, sizeof path, "/proc/%s/stat", pid); bytes += slurp(path, buf, sizeof buf);
        if (readings) {
            snprintf(path, sizeof path, "/proc/%s/status", pid); bytes += slurp(path, buf, sizeof buf);
            int pidfd = (int)syscall(SYS_pidfd_open, atoi(pid), 0);
            if (pidfd >= 0) { struct stat id; (void)fstat(pidfd, &id); close(pidfd); }
            snprintf(path, sizeof path, "/proc/%s/cmdline", pid); bytes += slurp(path, buf, sizeof buf);
            static const char *const ns[] = {"pid", "mnt", "net", "uts", "ipc", "user", "cgroup"};
            for (int k = 0; k < 7; k++) {
                struct stat st;
                snprintf(path, sizeof path, "/proc/%s/ns/%s", pid, ns[k]); (void)stat(path, &st);
            }
            snprintf(path, sizeof path, "/proc/%s/cgroup", pid); bytes += slurp(path, buf, sizeof buf);
            note_group(buf);
            snprintf(path, sizeof path, "/proc/%s/io", pid); bytes += slurp(path, buf, sizeof buf);
        }
        snprintf(path, sizeof path, "/proc/%s/exe", pid); (void)!readlink(path, link, sizeof link);
        snprintf(path, sizeof path, "/proc/%s/task", pid);
        DIR *td = opendir(path);
        if (td) {
            struct dirent *te;
            while ((te = readdir(td))) {
                if (te->d_name[0] == '.') continue;
                snprintf(path, sizeof path, "/proc/%s/task/%s/stat", pid, te->d_name);
                bytes += slurp(path, buf, sizeof buf);
            }
            closedir(td);
        }
        snprintf(path, sizeof path, "/proc/%s/maps", pid); bytes += slurp(path, buf, sizeof buf);
        snprintf(path, sizeof path, "/proc/%s/fd", pid);
        DIR *fd = opendir(path);
        if (fd) {
            struct dirent *fe;
            while ((fe = readdir(fd))) {
                if (fe->d_name[0] == '.') continue;
                snprintf(path, sizeof path, "/proc/%s/fd/%s", pid, fe->d_name);
                ssize_t n = readlink(path, link, sizeof link - 1);
                if (n > 0) { struct stat st; stat(path, &st); }
            }
            closedir(fd);
        }
    }
    atomic_fetch_add(&total, bytes);
    return NULL;
}

/* One table's dump: the bytes the kernel sent. */
static long dump(int fd, const void *req, size_t len) {
    struct { struct nlmsghdr h; char body[64]; } msg;
    memset(&msg, 0, sizeof msg);
    msg.h.nlmsg_len = NLMSG_LENGTH(len);
    msg.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    memcpy(msg.body, req, len);
    if (send(fd, &msg, msg.h.nlmsg_len, 0) < 0) return 0;
    static char buf[1 << 16];
    long bytes = 0;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return bytes;
        bytes += n;
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n))
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return bytes;
    }
}

static long sockets(void) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return 0;
    long bytes = 0;
    const int families[] = {AF_INET, AF_INET6}, protocols[] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_RAW};
    for (int f = 0; f < 2; f++)
        for (int p = 0; p < 3; p++) {
            struct inet_diag_req_v2 req;
            memset(&req, 0, sizeof req);
            req.sdiag_family = families[f];
            req.sdiag_protocol = protocols[p];
            req.idiag_states = ~0u;
            if (protocols[p] == IPPROTO_RAW) req.pad = IPPROTO_RAW;
            bytes += dump(fd, &req, sizeof req);
        }
    struct unix_diag_req u;
    memset(&u, 0, sizeof u);
    u.sdiag_family = AF_UNIX;
    u.udiag_states = ~0u;
    u.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    bytes += dump(fd, &u, sizeof u);
    close(fd);
    return bytes;
}

int main(int argc, char **argv) {
    int threads = argc > 1 ? atoi(argv[1]) : 2;
    if (threads < 1) threads = 1;
    readings = argc > 2 && strcmp(argv[2], "readings") == 0;
    DIR *d = opendir("/proc");
    struct dirent *e;
    long cap = 1024;
    names = malloc(sizeof *names * cap);
    while ((e = readdir(d))) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        if (count == cap) names = realloc(names, sizeof *names * (cap *= 2));
        snprintf(names[count++], sizeof *names, "%.20s", e->d_name);
    }
    closedir(d);
    pthread_t t[64];
    if (threads > 64) threads = 64;
    for (int i = 0; i < threads; i++) pthread_create(&t[i], NULL, work, NULL);
    for (int i = 0; i < threads; i++) pthread_join(t[i], NULL);
    if (readings) atomic_fetch_add(&total, sockets() + machine());
    printf("procs %ld bytes %ld\n", count, (long)atomic_load(&total));
    return 0;
}
