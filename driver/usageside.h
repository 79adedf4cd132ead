// What an image says it and its processes consumed, as the plain counters
// that the interval's rule (reports/usage.h) takes: vumo-diff --usage and
// vumo-top read images alike.
#pragma once

#include "platform/image/image.h"
#include "reports/usage.h"

UsageSide usageSide(const LoadedImage& image);
