// The control for the stack-limit test: a program linked as vumo's programs
// are (the same libraries for the loader to map, the C++ runtime linked in)
// whose main returns at once. What it needs of the stack is what the loader
// and the C library need before any code of ours runs; if it cannot run
// under a limit, nothing can, and the limit says nothing about our programs.
#ifdef VUMO_CONTROL_SQLITE
#include <sqlite3.h>
#endif

int main(int argc, char**) {
#ifdef VUMO_CONTROL_SQLITE
    // Never called: it keeps SQLite among the libraries the loader maps.
    if (argc < 0) return sqlite3_libversion_number();
#endif
    return argc < 0 ? 1 : 0;
}
