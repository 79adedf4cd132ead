/*
 * Lists the snapshot's shared memory objects in order of handle: it collects pointers to the
 * chain's records, sorts them and prints each through the row printer. The chain begins at the
 * top-level address itself, with no header to skip.
 */
#include <cstdio>
#include <cstdlib>

#include "reports/reports.h"

int cmpShmem(const void* a, const void* b) {
    const SharedMemRecord* sa = *static_cast<const SharedMemRecord* const*>(a);
    const SharedMemRecord* sb = *static_cast<const SharedMemRecord* const*>(b);
    // Widened from 16 bits, the difference keeps its sign: 0x0003 against 0xFFFF gives -65532.
    return static_cast<int>(sa->handle) - static_cast<int>(sb->handle);
}

// The record whose next is 0 closes the chain and is not listed itself.
void dumpShmem(const QTOPLEVEL* top, int noTitles) {
    const SharedMemRecord* first = snapAt<SharedMemRecord>(top, top->sharedMemRec);
    std::size_t count = 0;
    for (const SharedMemRecord* s = first; s != nullptr && s->next != 0; s = snapAt<SharedMemRecord>(top, s->next))
        ++count;
    const SharedMemRecord** list = new const SharedMemRecord*[count];
    std::size_t n = 0;
    // Stops on the same condition as the counting walk, so n ends equal to count and the array is
    // filled exactly.
    for (const SharedMemRecord* s = first; s != nullptr && s->next != 0; s = snapAt<SharedMemRecord>(top, s->next))
        list[n++] = s;
    std::qsort(list, n, sizeof *list, cmpShmem);

    if (!noTitles) printSharedMemoryTitle();
    for (std::size_t i = 0; i < n; ++i) printSharedMemoryRow(list[i], "");
    delete[] list;
}

void printSharedMemoryTitle() { std::printf("\n-== Shared memory ==-\n\nHndl  Sel  Ref   Name\n---- ---- ----- ------\n\n"); }

void printSharedMemoryRow(const SharedMemRecord* s, const char* prefix) {
    if (*prefix != '\0') std::fputs(prefix, stdout);
    std::printf("%04x %04x %5d %s\n", unsigned{s->handle}, unsigned{s->selector}, int{s->refCount}, s->name);
}
