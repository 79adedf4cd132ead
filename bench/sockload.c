/* sockload: fork N children that each hold S sockets (of every kind a
   capture reads: TCP listeners on IPv4 and IPv6, UDP sockets, unix socket
   pairs, one unix socket bound to an abstract name), then sleep.
   usage: sockload N S SECONDS   (children exit after SECONDS, or at once when the parent is killed) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static int listener(int family, int type) {
    int fd = socket(family, type, 0);
    struct sockaddr_in v4 = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    struct sockaddr_in6 v6 = {.sin6_family = AF_INET6, .sin6_addr = IN6ADDR_LOOPBACK_INIT};
    if (fd < 0) return -1;
    if (family == AF_INET ? bind(fd, (struct sockaddr *)&v4, sizeof v4) : bind(fd, (struct sockaddr *)&v6, sizeof v6)) return fd;
    if (type == SOCK_STREAM) listen(fd, 1);
    return fd;
}

int main(int argc, char **argv) {
    if (argc < 4) { fprintf(stderr, "usage: sockload N S SECONDS\n"); return 2; }
    int n = atoi(argv[1]), s = atoi(argv[2]), secs = atoi(argv[3]);
    for (int i = 0; i < n; i++) {
        pid_t p = fork();
        if (p == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            struct sockaddr_un un = {.sun_family = AF_UNIX};
            int len = snprintf(un.sun_path + 1, sizeof un.sun_path - 1, "sockload.%d.%d", (int)getppid(), i);
            int named = socket(AF_UNIX, SOCK_DGRAM, 0);
            bind(named, (struct sockaddr *)&un, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + len));
            for (int k = 1; k < s;) {
                switch (k % 4) {
                    case 0: listener(AF_INET, SOCK_STREAM); k++; break;
                    case 1: listener(AF_INET6, SOCK_STREAM); k++; break;
                    case 2: listener(k % 8 == 2 ? AF_INET : AF_INET6, SOCK_DGRAM); k++; break;
                    default: {
                        int pair[2];
                        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
                        k += 2;
                    }
                }
            }
            sleep(secs);
            _exit(0);
        }
    }
    printf("ready\n");
    fflush(stdout);
    while (wait(0) > 0) {}
    return 0;
}
