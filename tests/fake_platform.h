// A stand-in for our DosQuerySysState that a test fills as it likes.
#pragma once

#include <functional>

#include "snapshot/sysstate.h"

extern std::function<APIRET(void* buf, std::uint32_t size)> fakeSysState;
extern int fakeSysStateCalls;
