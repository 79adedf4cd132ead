#include "platform/thread.h"

#include <link.h>

namespace {
// glibc carves a thread's static thread-local storage (large in a sanitizer
// build) and its descriptor out of the stack it is given: that room comes on
// top of what the thread itself needs.
int addTls(dl_phdr_info* info, std::size_t, void* total) {
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_TLS)
            *static_cast<std::size_t*>(total) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
    return 0;
}
}  // namespace

int startThread(pthread_t* thread, std::size_t stack, void* (*body)(void*), void* arg) {
    std::size_t tls = 0;
    dl_iterate_phdr(addTls, &tls);
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error != 0) return error;
    error = pthread_attr_setstacksize(&attr, stack + tls + 64 * 1024);
    if (error == 0) error = pthread_create(thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return error;
}
