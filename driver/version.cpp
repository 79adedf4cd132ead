/*
 * Prints the given program name with VUMO_VERSION and returns status 0.
 */
#include <cstdio>

#include "driver/driver.h"

int printVersion(const char* program) {
    std::printf("%s %s\n", program, VUMO_VERSION);
    return 0;
}
