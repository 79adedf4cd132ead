// How far a long run has come (a load of many images, a fleet of hosts),
// on one line of standard error that is rewritten in place, and only where
// standard error is a terminal: elsewhere (a log, a pipe, a test) nothing
// extra is written. The line is ours alone: its text is a count, never a
// name from an image or a host.
#pragma once

#include <cstddef>
#include <cstdio>

class ProgressLine {
public:
    // what: "images added", "hosts done". Shown only where err is a terminal.
    ProgressLine(std::FILE* err, const char* program, const char* what);
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    // done of total, at most ten times a second (and always the last).
    void show(std::size_t done, std::size_t total);
    // The line taken away, so that other output starts at a clean line.
    void clear();
    bool shown() const { return out_ != nullptr; }

private:
    std::FILE* out_;
    const char* program_;
    const char* what_;
    long long lastMillis_ = -1000;
    bool onScreen_ = false;
};
