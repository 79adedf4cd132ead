// The fair cut's rule as vumo(1) states it, checked from the plain figures
// alone: what is kept fits the room; a kept row keeps its name; whatever of
// one owner's fits within an equal share (the room divided by the number of
// owners) is kept whole, whatever the others hold; an owner keeps its
// processes oldest first. Shared by the property test and the fuzz target.
#pragma once

#include <string>

#include "platform/capacity/capacity.h"

// The first clause of the rule that `out` breaks for `in`, or "" if none.
std::string fairCutBroken(const CutInput& in, const CutResult& out);
