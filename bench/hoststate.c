/* hoststate: state that an unprivileged user can make, for the scaling
   benchmark. Holds it until killed (SIGTERM), then removes what it made.
   usage: hoststate libs FILE...   maps each FILE executable, in one process
          hoststate sems SETS      SETS semaphore sets of 32,000 semaphores */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

static int *sets;
static int nsets;
static volatile sig_atomic_t stop;
static void onTerm(int sig) { (void)sig; stop = 1; }

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    signal(SIGTERM, onTerm);
    signal(SIGINT, onTerm);
    if (strcmp(argv[1], "libs") == 0) {
        for (int i = 2; i < argc; i++) {
            int fd = open(argv[i], O_RDONLY);
            if (fd < 0 || mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
                perror(argv[i]);
                return 1;
            }
            close(fd);
        }
    } else if (strcmp(argv[1], "sems") == 0) {
        nsets = atoi(argv[2]);
        sets = calloc((size_t)nsets, sizeof *sets);
        for (int i = 0; i < nsets; i++) {
            sets[i] = semget(IPC_PRIVATE, 32000, IPC_CREAT | 0600);
            if (sets[i] < 0) { perror("semget"); nsets = i; stop = 1; break; }
        }
    } else {
        return 2;
    }
    printf("ready\n");
    fflush(stdout);
    while (!stop) pause();
    for (int i = 0; i < nsets; i++) semctl(sets[i], 0, IPC_RMID);
    return 0;
}
