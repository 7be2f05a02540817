#include "infrastructure/transparent.hpp"

#include "platform/config.hpp"

namespace ferrask::infrastructure {

Transparent::Transparent(Corvath& board) : handles_{&board} {}

Transparent::Transparent(std::span<Corvath* const> boards) {
    handles_.reserve(boards.size());
    for (Corvath* b : boards) {
        if (b != nullptr) handles_.push_back(b);
    }
}

void Transparent::enable() {
    // Boards whose flag this call turned on, to turn off again on failure.
    std::vector<Corvath*> switched;
    try {
        for (Corvath* board : handles_) {
            if (!platform::QueryTransparent(board->host_mac())) continue;
            if (!board->get_sock().transparency.exchange(true)) switched.push_back(board);
        }
    } catch (...) {
        for (Corvath* board : switched) board->get_sock().transparency = false;
        throw;
    }
}

void Transparent::disable() noexcept {
    for (Corvath* board : handles_) board->get_sock().transparency = false;
}

}  // namespace ferrask::infrastructure
