// vumo-top's full-screen view: draws what view.h says and passes keys to it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "top/frame.h"

struct FrameSource {
    std::function<std::size_t()> count;                 // frames there are now
    std::function<const TopFrame&(std::size_t)> frame;  // one of them, held until the next call
    std::function<std::string(std::size_t)> taken;      // when one was taken (for 'b')
    std::function<bool()> refresh;                      // a live source takes a new snapshot; false: none
    int refreshSeconds = 0;                             // 0: the frames are all there
};

// Runs the screen until 'q': 0, or 1 where the terminal cannot be set up.
int runScreen(FrameSource& source);
