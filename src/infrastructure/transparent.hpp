#pragma once
// Transparent: the forwarding switch. Boards that sit behind a transit device
// are reached by wrapping each of their frames in the forwarding frame
// (forwarding.hpp); whether a board's transport does so is its
// `transparency` flag, and this switch sets and clears that flag for a list
// of boards.
//
// It holds references to boards it does not own. It takes a board, or
// anything that holds one (a BoardHolder, such as the AWG driver, whose
// board it takes at once), or a list mixing the two, so this layer knows no
// driver.
//
//   Transparent tp(board);          // or tp(tessmor), tp{board, &tessmor}
//   {
//       Transparent::Scope forwarding(tp);   // enable()
//       ... sends and receives go through the transit device ...
//   }                                        // disable(), on every exit
//
// Enabling asks the configuration (transitDevice) for each board's transit
// device by the board's MAC text (`host_mac`) and switches forwarding on,
// through that device, only for boards that have one: the device is
// resolved here, once, and the transport uses it for every frame until
// forwarding is switched off. Disabling switches every board off without
// asking, also boards this switch never switched on. Enabling twice is the
// same as once (a board already on keeps its device). Nothing here takes a
// lock: the setting is atomic in the transport, and a change applies from a
// sender's next frame.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

#include <ferrask/infrastructure/board_holder.hpp>
#include <ferrask/infrastructure/corvath.hpp>

namespace ferrask::infrastructure {

// One item of a list given to the switch: a board, or a holder of one
// (resolved to its board when the item is made). A null pointer is no item.
// The constructors are implicit on purpose: the items of a braced list
// convert.
class ForwardedDevice {
public:
    ForwardedDevice(Corvath& board) noexcept : board_(&board) {}                    // NOLINT
    ForwardedDevice(Corvath* board) noexcept : board_(board) {}                     // NOLINT
    ForwardedDevice(BoardHolder& holder) : board_(&holder.heldBoard()) {}           // NOLINT
    ForwardedDevice(BoardHolder* holder)                                            // NOLINT
        : board_(holder == nullptr ? nullptr : &holder->heldBoard()) {}
    Corvath* board() const noexcept { return board_; }

private:
    Corvath* board_;
};

class Transparent {
public:
    // One board.
    explicit Transparent(Corvath& board);
    // The board a holder yields (an AWG driver's `handle`).
    explicit Transparent(BoardHolder& holder);
    // Several boards, in this order; null entries are skipped.
    explicit Transparent(std::span<Corvath* const> boards);
    // Boards and holders mixed, in this order; null entries are skipped.
    explicit Transparent(std::span<const ForwardedDevice> devices);
    Transparent(std::initializer_list<ForwardedDevice> devices);

    // Switches forwarding on for every board that has a transit device, in
    // order. A board with no `host_mac` raises AttributeError naming
    // host_mac; errors of the configuration lookup and of reading the transit
    // MAC propagate. Either way the boards this call switched on are switched
    // off again before the error leaves, so a failed enable forwards nothing.
    void enable();
    // Switches forwarding off for every board. Never fails.
    void disable() noexcept;
    // Accepts any arguments and does nothing.
    template <typename... Args>
    void operator()(Args&&...) const noexcept {}

    // The boards, in the order given.
    const std::vector<Corvath*>& handles() const noexcept { return handles_; }

    // Forwarding for one block: enables when made (its errors propagate and
    // no scope exists then), disables when it ends, also when the block
    // ends by an exception, which then goes on to the caller.
    class Scope {
    public:
        explicit Scope(Transparent& tp) : tp_(tp) { tp_.enable(); }
        ~Scope() { tp_.disable(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Transparent& tp_;
    };

private:
    std::vector<Corvath*> handles_;
};

}  // namespace ferrask::infrastructure
