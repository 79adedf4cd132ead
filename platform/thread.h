// Threads with a stack of the size their work needs. A thread created with
// the defaults gets a stack that follows RLIMIT_STACK, which any user may set
// as low as a few KiB: the work would then end in a crash.
#pragma once

#include <pthread.h>

#include <cstddef>

// Starts body(arg) on a new thread whose stack holds `stack` bytes for the
// thread's own use. Returns 0 or the error of pthread_create.
int startThread(pthread_t* thread, std::size_t stack, void* (*body)(void*), void* arg);
