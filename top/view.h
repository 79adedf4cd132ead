// What vumo-top's screen shows after each key: a pure rule over a frame and
// the view's state, tested directly; the screen (screen.cpp) only draws it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "top/frame.h"

enum class SortKey { kCpu, kMemory, kDisk, kPid };
enum class ViewKind { kList, kTree, kUsers, kUnits, kListeners, kDetail, kHelp };

struct ViewState {
    std::size_t frame = 0, frames = 1;  // which snapshot, of how many
    SortKey sort = SortKey::kCpu;
    ViewKind view = ViewKind::kList;
    bool showAll = false;  // also the processes that did nothing in the interval
    std::string filter;    // rows whose text holds it
    std::string user;      // rows of this user alone
    std::size_t selected = 0;  // the row the cursor is on
    std::uint32_t detailPid = 0;
    // A line being typed after '/', 'u' or 'b', and what it is for.
    enum class Prompt { kNone, kFilter, kUser, kTime } prompt = Prompt::kNone;
    std::string input;
    bool quit = false;
    std::string jumpTo;  // after 'b': the time to jump to (the frames' owner finds it)
};

// Keys as the screen gives them.
inline constexpr int kKeyEnter = '\n', kKeyEscape = 27, kKeyBackspace = 127, kKeyUp = 1000, kKeyDown = 1001;

// The processes the list shows, as indices into frame.processes, in order.
std::vector<std::size_t> visibleRows(const TopFrame& frame, const ViewState& state);

// The state after a key.
ViewState applyKey(ViewState state, int key, const TopFrame& frame);

// The screen as lines of at most width columns (cleaned: no byte of any text
// reaches a terminal raw), at most height lines (0: all of them).
std::vector<std::string> renderScreen(const TopFrame& frame, const ViewState& state, int width, int height);

// text cleaned and cut or padded to exactly width columns.
std::string fitColumns(const std::string& text, std::size_t width);
