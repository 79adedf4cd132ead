/*
 * Lists the snapshot's 16-bit semaphores sorted by index. The chain is walked once to size an
 * array of pointers and once to fill it; the pointers are then sorted and each record goes to the
 * row printer, while the records themselves stay in the snapshot.
 */
#include <cstdio>
#include <cstdlib>

#include "reports/reports.h"

int cmpSema16(const void* a, const void* b) {
    const Sem16Record* sa = *static_cast<const Sem16Record* const*>(a);
    const Sem16Record* sb = *static_cast<const Sem16Record* const*>(b);
    // Both indexes are 16 bits wide, so the int difference cannot overflow.
    return static_cast<int>(sa->index) - static_cast<int>(sb->index);
}

// The record whose next is 0 closes the chain and is not listed itself.
void dumpSema16(const QTOPLEVEL* top, int noTitles) {
    // The chain starts behind a 16-byte header. Zero is tested before the addition, because 0 + 16
    // would no longer look like "none" to snapAt.
    const Sem16Record* first =
        top->sem16Rec == 0 ? nullptr : snapAt<Sem16Record>(top, top->sem16Rec + kSem16HeaderSize);
    std::size_t count = 0;
    for (const Sem16Record* s = first; s != nullptr && s->next != 0; s = snapAt<Sem16Record>(top, s->next))
        ++count;
    const Sem16Record** list = new const Sem16Record*[count];
    std::size_t n = 0;
    for (const Sem16Record* s = first; s != nullptr && s->next != 0; s = snapAt<Sem16Record>(top, s->next))
        list[n++] = s;
    std::qsort(list, n, sizeof *list, cmpSema16);

    if (!noTitles) printSemaphoreTitle();
    for (std::size_t i = 0; i < n; ++i) printSemaphoreRow(list[i], "");
    delete[] list;
}

void printSemaphoreTitle() {
    std::printf("\n -== 16-bit Semaphores ==-\n\nIndx  Req  Flag Ref   Name\n---- ----- ---- ---- ------\n\n");
}

void printSemaphoreRow(const Sem16Record* s, const char* prefix) {
    if (*prefix != '\0') std::fputs(prefix, stdout);
    std::printf("%04x %5d  %02x   %02x  %s\n", unsigned{s->index}, int{s->requests}, unsigned{s->flags},
                unsigned{s->refCount}, s->name);
}
