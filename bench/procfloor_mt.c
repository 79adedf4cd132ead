/* procfloor_mt: the least /proc reading behind a full snapshot, as the shared
   procfloor does it, split over T threads that claim processes from one
   listing: the floor that a scan on T cores can approach, not beat. With
   "readings", also the reads that an image's readings add per process: the
   owner (a stat of its folder) and the command line.
   usage: procfloor_mt THREADS [readings] */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

static void *work(void *arg) {
    (void)arg;
    static __thread char buf[1 << 16];
    char path[512], link[4096];
    long bytes = 0;
    for (long i; (i = atomic_fetch_add(&next, 1)) < count;) {
        const char *pid = names[i];
        snprintf(path, sizeof path, "/proc/%s/stat", pid); bytes += slurp(path, buf, sizeof buf);
        if (readings) {
            struct stat owner;
            snprintf(path, sizeof path, "/proc/%s", pid); (void)stat(path, &owner);
            snprintf(path, sizeof path, "/proc/%s/cmdline", pid); bytes += slurp(path, buf, sizeof buf);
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
    printf("procs %ld bytes %ld\n", count, (long)atomic_load(&total));
    return 0;
}
