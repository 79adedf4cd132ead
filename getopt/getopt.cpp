/*
 * Scans one option character per call, keeping its place in the caller's block: optind names the
 * element and nextChar the position inside it. An empty nextChar means the next element must be
 * loaded, so each path that finishes an element also advances optind. Rejected options leave a
 * warning format in the block for the caller to print.
 */
#include "getopt/getopt.h"

#include <cstring>

namespace {
char emptyText[] = "";
const char* const kIllegalOption = "WARNING: Illegal option was skipped: %c\n";
const char* const kMissingArgument = "WARNING: Option requires an argument: %c\n";
}  // namespace

int getopt(int argc, char* const* argv, const char* optstring, GetOptBlock* block) {
    const bool quiet = optstring[0] == ':';

    if (*block->nextChar == '\0') {
        if (block->optind >= argc) {
            block->nextChar = emptyText;
            return -1;
        }
        block->nextChar = argv[block->optind];
        if (block->nextChar[0] != '-') {
            block->nextChar = emptyText;
            return -1;
        }
        // A lone "-" keeps nextChar on its '-', which is then examined as an option.
        if (block->nextChar[1] != '\0') {
            ++block->nextChar;
            if (*block->nextChar == '-') {
                ++block->optind;
                block->nextChar = emptyText;
                return -1;
            }
        }
    }

    const char c = *block->nextChar++;
    block->optopt = static_cast<signed char>(c);
    // A colon marks arguments in optstring, so it can never be an option itself.
    const char* listed = c == ':' ? nullptr : std::strchr(optstring, c);

    if (listed == nullptr) {
        // optind stays put, so a lone "-" is left to the caller as an operand.
        if (c == '-') return -1;
        if (*block->nextChar == '\0') ++block->optind;
        if (!quiet) block->warning = kIllegalOption;
        return '?';
    }

    if (listed[1] == ':') {
        // The argument may be attached, as in "-ofile", or be the next element, as in "-o file".
        if (*block->nextChar != '\0') {
            block->optarg = block->nextChar;
            block->nextChar = emptyText;
            ++block->optind;
            return block->optopt;
        }
        ++block->optind;
        if (block->optind >= argc) {
            block->nextChar = emptyText;
            if (!quiet) block->warning = kMissingArgument;
            return quiet ? ':' : '?';
        }
        block->optarg = argv[block->optind];
        block->nextChar = emptyText;
        ++block->optind;
        return block->optopt;
    }

    block->optarg = nullptr;
    if (*block->nextChar == '\0') ++block->optind;
    return block->optopt;
}
