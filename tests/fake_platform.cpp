/*
 * Counts each DosQuerySysState call and passes its buffer to the test's function; with none set,
 * the call returns ERROR_SNAPSHOT_PARAMETER.
 */
#include "tests/fake_platform.h"

std::function<APIRET(void* buf, std::uint32_t size)> fakeSysState;
int fakeSysStateCalls = 0;

APIRET DosQuerySysState(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, void* buf, std::uint32_t size) {
    ++fakeSysStateCalls;
    return fakeSysState ? fakeSysState(buf, size) : ERROR_SNAPSHOT_PARAMETER;
}
