/*
 * Runs vumoMain through programEntry, which prefixes its error messages with "vumo".
 */
#include "driver/driver.h"

int main(int argc, char* argv[]) { return programEntry("vumo", vumoMain, argc, argv); }
