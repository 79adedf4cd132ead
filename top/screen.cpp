// The terminal side of vumo-top: a thin layer over view.h's rule.
#include "top/screen.h"

#include <curses.h>

#include <cstdio>
#include <vector>

#include "top/view.h"

namespace {
// Codes without a case pass unchanged, so letters and the single bytes of UTF-8 text reach
// applyKey as they are.
int keyOf(int c) {
    switch (c) {
        case KEY_UP: return kKeyUp;
        case KEY_DOWN: return kKeyDown;
        case KEY_ENTER: case '\r': return kKeyEnter;
        case KEY_BACKSPACE: return kKeyBackspace;
        default: return c;
    }
}

// The first frame taken at or after `when` (times sort as text), else the last.
std::size_t frameAt(FrameSource& source, const std::string& when) {
    const std::size_t n = source.count();
    for (std::size_t i = 0; i < n; ++i)
        if (source.taken(i) >= when) return i;
    return n == 0 ? 0 : n - 1;
}
}  // namespace

int runScreen(FrameSource& source) {
    if (initscr() == nullptr) return 1;
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    // In milliseconds; -1 makes getch wait for a key without end, as nothing would change
    // meanwhile.
    timeout(source.refreshSeconds > 0 ? source.refreshSeconds * 1000 : -1);
    ViewState state;
    for (;;) {
        // At least 1, so that the last index below can't wrap when the source is empty.
        state.frames = std::max<std::size_t>(source.count(), 1);
        if (state.frame >= state.frames) state.frame = state.frames - 1;
        const TopFrame& frame = source.frame(state.frame);
        const std::vector<std::string> lines = renderScreen(frame, state, COLS, LINES);
        erase();
        for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < LINES; ++i)
            mvaddnstr(static_cast<int>(i), 0, lines[i].c_str(), static_cast<int>(lines[i].size()));
        refresh();
        const int c = getch();
        if (c == ERR) {  // the refresh's time: a live source takes its next snapshot
            // Noted before the refresh adds a frame: only a user already at the newest snapshot is
            // moved on, while one looking at an older one stays there.
            const bool last = state.frame + 1 >= state.frames;
            if (source.refresh && source.refresh() && last) state.frame = source.count() - 1;
            continue;
        }
        if (c == KEY_RESIZE) continue;
        state = applyKey(state, keyOf(c), frame);
        if (!state.jumpTo.empty()) {
            // applyKey only records the time asked for; the source that can find it is known here.
            state.frame = frameAt(source, state.jumpTo);
            state.jumpTo.clear();
        }
        if (state.quit) break;
    }
    endwin();
    return 0;
}
