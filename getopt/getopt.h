// A short-option scanner whose whole state lives in a caller-owned block, so
// that scans never disturb each other and nothing global is touched. It never
// prints and never reorders argv; any element beginning with "--" ends the options.
#pragma once

struct GetOptBlock {
    int optind;           // element being scanned, or the next one to scan
    int optopt;           // the option character examined last (sign-widened)
    char* optarg;         // argument of the last option that takes one
    char* nextChar;       // where the scan goes on inside the current element
    const char* warning;  // printf format with one %c, left when an option is rejected
};

// Returns the option character, '?' (rejected, or missing argument), ':' (missing
// argument with a leading ':' in optstring) or -1 at the end of the options.
int getopt(int argc, char* const* argv, const char* optstring, GetOptBlock* block);
