#pragma once
// The ordered container a jump-table program keeps its entries in. Despite
// the historical name it is a growable array: element i is entry i of the
// program. Indexes may be negative and then count from the end (-1 is the
// last element), so a valid index lies in [-length, length - 1].

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <ferrask/platform/errors.hpp>

namespace ferrask::skelvin {

template <typename T>
class SingleLinkList {
public:
    SingleLinkList() = default;

    // The stored element itself (not a copy), so callers can patch it in
    // place. Raises IndexError outside [-length, length - 1].
    T& operator[](std::int64_t index) { return data_[position(index)]; }
    const T& operator[](std::int64_t index) const { return data_[position(index)]; }
    // Same as the indexed read.
    T& view(std::int64_t index) { return data_[position(index)]; }
    const T& view(std::int64_t index) const { return data_[position(index)]; }

    std::int64_t length() const noexcept { return static_cast<std::int64_t>(data_.size()); }
    bool empty() const noexcept { return data_.empty(); }
    // A view of the elements, index 0 first; nothing is copied. It stays
    // valid until the container next grows or shrinks.
    std::span<const T> items() const noexcept { return data_; }
    std::span<T> items() noexcept { return data_; }

    // Puts `item` first; every other element moves up one index.
    void add(T item) { insert(0, std::move(item)); }
    // Puts `item` last and returns its index.
    std::int64_t append(T item) {
        data_.push_back(std::move(item));
        return length() - 1;
    }
    // Places `item` before the element now at `index`, clamping like an array
    // insert: past the end appends, below -length puts it first.
    void insert(std::int64_t index, T item) {
        const std::int64_t n = length();
        std::int64_t at = index;
        if (at < 0) at = at + n < 0 ? 0 : at + n;
        if (at > n) at = n;
        data_.insert(data_.begin() + at, std::move(item));
    }
    // Takes the element at `index` out and returns it. Raises IndexError
    // outside [-length, length - 1] (always on an empty container).
    T remove(std::int64_t index) {
        const auto at = position(index);
        T item = std::move(data_[at]);
        data_.erase(data_.begin() + static_cast<std::ptrdiff_t>(at));
        return item;
    }

private:
    std::size_t position(std::int64_t index) const {
        const std::int64_t n = length();
        if (index < -n || index >= n) {
            throw IndexError("list index out of range: " + std::to_string(index));
        }
        return static_cast<std::size_t>(index < 0 ? index + n : index);
    }

    std::vector<T> data_;
};

}  // namespace ferrask::skelvin
