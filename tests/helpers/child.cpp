// A process for the live tests to look at: it starts the threads and opens the
// files it is told to, says "ready", and lives until its stdin closes.
// usage: child THREADS [FILE...]   (each FILE is opened read-only, twice;
// a FILE written "map:PATH" is opened once and mapped executable instead)
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <cstdio>
#include <cstdlib>

static void* idle(void*) {
    for (;;) pause();
    return nullptr;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int threads = std::atoi(argv[1]);
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "map:", 4) == 0) {
            const int fd = open(argv[i] + 4, O_RDONLY);
            if (fd < 0 || mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 5;
            continue;
        }
        if (open(argv[i], O_RDONLY) < 0 || open(argv[i], O_RDONLY) < 0) return 3;
    }
    for (int i = 0; i < threads; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, idle, nullptr) != 0) return 4;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
