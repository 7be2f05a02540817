#include <ferrask/skelvin/cycle_counters.hpp>

#include <algorithm>
#include <string>

#include <ferrask/platform/errors.hpp>

namespace ferrask::skelvin {

std::int64_t CycleCounters::set_counter(std::int64_t counter) {
    // Only the handed-out slots are searched: fill() padding is not a slot a
    // later count may claim.
    const auto handed = counters_.begin() + cur_;
    const auto found = std::find(counters_.begin(), handed, counter);
    if (found != handed) return found - counters_.begin();
    if (cur_ >= amount_) {
        throw AssertionError("计数器使用超出数量限制: " + std::to_string(amount_));
    }
    // After fill() the slot may hold padding, which the new value replaces.
    if (cur_ < length()) {
        counters_[static_cast<std::size_t>(cur_)] = counter;
    } else {
        counters_.push_back(counter);
    }
    return cur_++;
}

std::int64_t CycleCounters::get_counter(std::int64_t index) const {
    if (index < 0 || index >= cur_) {
        throw AssertionError("错误的计数器下标: " + std::to_string(index));
    }
    return counters_[static_cast<std::size_t>(index)];
}

void CycleCounters::fill() {
    while (length() < AMOUNT) counters_.push_back(1);
}

}  // namespace ferrask::skelvin
