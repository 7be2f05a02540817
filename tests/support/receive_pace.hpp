#pragma once
// Paces at which a board trickles the replies of one batch, for checking
// that a batch's time-out counts from the call and never moves.

#include <array>

namespace ferrask::testsupport {

struct ReceivePace {
    int gap_ms;      // between replies, and before the first
    double timeout;  // the batch receive's
    bool whole;      // every reply comes in time
};

// Six replies 600 ms apart take 3.6 s: more than the 2 s time-out in all,
// less than it between any two. Six 20 ms apart fit 20 s easily.
inline constexpr int kPacedReplies = 6;
inline constexpr std::array<ReceivePace, 2> kReceivePaces{{{600, 2.0, false}, {20, 20.0, true}}};

}  // namespace ferrask::testsupport
