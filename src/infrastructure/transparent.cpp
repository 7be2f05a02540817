/*
 * Keeps a list of board pointers and switches forwarding on those boards' transports. The
 * constructors reduce boards, holders and mixed lists to that one list without nulls, so the
 * switching loops need no null test. Turning on looks up a transit device per board; turning off
 * clears the setting on the whole list. The boards must outlive the switch.
 */
#include <ferrask/infrastructure/transparent.hpp>

#include <ferrask/infrastructure/forwarding.hpp>

namespace ferrask::infrastructure {

Transparent::Transparent(Corvath& board) : handles_{&board} {}

Transparent::Transparent(BoardHolder& holder) : handles_{&holder.heldBoard()} {}

Transparent::Transparent(std::span<Corvath* const> boards) {
    handles_.reserve(boards.size());
    for (Corvath* b : boards) {
        if (b != nullptr) handles_.push_back(b);
    }
}

Transparent::Transparent(std::span<const ForwardedDevice> devices) {
    handles_.reserve(devices.size());
    for (const ForwardedDevice& d : devices) {
        if (d.board() != nullptr) handles_.push_back(d.board());
    }
}

Transparent::Transparent(std::initializer_list<ForwardedDevice> devices)
    : Transparent(std::span<const ForwardedDevice>(devices.begin(), devices.size())) {}

void Transparent::enable() {
    // Boards whose flag this call turned on, to turn off again on failure.
    std::vector<Corvath*> switched;
    try {
        for (Corvath* board : handles_) {
            const auto transit = transitDevice(board->host_mac());
            Transport& sock = board->get_sock();
            // A board already on before the call stays out of `switched`, so a rollback leaves it
            // on. A board listed twice is passed over the second time.
            if (!transit || sock.transparency()) continue;
            sock.forwardThrough(*transit);
            switched.push_back(board);
        }
    } catch (...) {
        for (Corvath* board : switched) board->get_sock().forwardThrough(std::nullopt);
        throw;
    }
}

void Transparent::disable() noexcept {
    for (Corvath* board : handles_) board->get_sock().forwardThrough(std::nullopt);
}

}  // namespace ferrask::infrastructure
