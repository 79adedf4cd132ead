#include "driver/driver.h"

int main(int argc, char* argv[]) { return finishOutput("vumo", vumoMain(argc, argv)); }
