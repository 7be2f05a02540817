#pragma once
// BoardHolder: anything that drives one board and can hand it over, such as
// the AWG driver, which owns its board for its whole life. The forwarding
// switch (transparent.hpp) takes one and switches the board it yields, so
// the switch needs to know no driver. Kept apart from the board base's own
// header so a driver header can name it without bringing the board in.

namespace ferrask::infrastructure {

class Corvath;

class BoardHolder {
public:
    // The board, which lives at least as long as its holder.
    virtual Corvath& heldBoard() = 0;

protected:
    BoardHolder() = default;
    BoardHolder(const BoardHolder&) = default;
    BoardHolder& operator=(const BoardHolder&) = default;
    ~BoardHolder() = default;
};

}  // namespace ferrask::infrastructure
