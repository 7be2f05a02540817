#pragma once
// The four loop counters of the AWG sequencer, as the sequence compiler hands
// them out. Every distinct positive repeat count of a program needs a counter
// whose maximum is that count; equal counts share one counter. The values
// become the jump table's counter maxima, slot 0 first, unused slots 1.

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace ferrask::skelvin {

// Truth values and fractions are no counts: such calls do not compile.
template <typename T>
concept NotCount = std::same_as<std::remove_cvref_t<T>, bool> || std::floating_point<std::remove_cvref_t<T>>;

class CycleCounters {
public:
    // Number of loop counters the sequencer has.
    static constexpr std::int64_t AMOUNT = 4;

    CycleCounters() = default;

    // The slot (0..3) holding `counter`: an equal value already handed out
    // keeps its slot, a new value takes the next free one. A fifth distinct
    // value raises AssertionError "计数器使用超出数量限制: 4" and changes
    // nothing. Values are not range-checked here.
    std::int64_t set_counter(std::int64_t counter);
    template <NotCount T>
    std::int64_t set_counter(T) = delete;

    // The value of slot `index`; AssertionError "错误的计数器下标: <index>"
    // unless 0 <= index < the number of slots handed out.
    std::int64_t get_counter(std::int64_t index) const;
    template <NotCount T>
    std::int64_t get_counter(T) const = delete;

    // The values in slot order (after fill(): four of them).
    const std::vector<std::int64_t>& get_counters() const noexcept { return counters_; }

    // Pads the values with 1 up to AMOUNT. Slots handed out stay as they are,
    // and the padding is not counted as handed out.
    void fill();

    // Number of values held, padding included.
    std::int64_t length() const noexcept { return static_cast<std::int64_t>(counters_.size()); }

    // Number of slots handed out so far.
    std::int64_t cur() const noexcept { return cur_; }

private:
    std::vector<std::int64_t> counters_;
    std::int64_t cur_ = 0;
    std::int64_t amount_ = AMOUNT;
};

}  // namespace ferrask::skelvin
