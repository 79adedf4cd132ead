/*
 * Keeps a count on one terminal line: show rewrites it at a limited rate, and clear erases it if
 * it is there.
 */
#include "platform/progress.h"

#include <time.h>
#include <unistd.h>

ProgressLine::ProgressLine(std::FILE* err, const char* program, const char* what)
    : out_(err != nullptr && isatty(fileno(err)) ? err : nullptr), program_(program), what_(what) {}

void ProgressLine::show(std::size_t done, std::size_t total) {
    if (out_ == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long millis = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // After a write at 5000 ms, an unfinished count at 5060 is dropped and one at 5100 is written.
    if (done < total && millis - lastMillis_ < 100) return;
    lastMillis_ = millis;
    std::fprintf(out_, "\r%s: %zu of %zu %s\033[K", program_, done, total, what_);
    std::fflush(out_);
    onScreen_ = true;
}

void ProgressLine::clear() {
    if (out_ == nullptr || !onScreen_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    onScreen_ = false;
}
