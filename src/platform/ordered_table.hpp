/*
 * Keeps entries in a vector in first-stored order, with a map from each key to its position there.
 * Lookups go through the map, and iteration and comparison use the vector. Positions stay valid
 * because entries are never removed or reordered.
 */
#pragma once
// A small mapping that keeps the order in which keys were first stored;
// storing again under a key replaces its value in place.

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::platform {

template <typename K, typename V>
class OrderedTable {
public:
    using Entry = std::pair<K, V>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    OrderedTable() = default;
    OrderedTable(std::initializer_list<Entry> init) {
        for (const Entry& e : init) set(e.first, e.second);
    }

    void set(const K& key, V value) {
        // The current size is the position a new key will get, so on an empty table "a" maps to 0
        // and "b" to 1. For a known key try_emplace changes nothing and yields the stored
        // position.
        auto [it, added] = index_.try_emplace(key, entries_.size());
        if (added)
            entries_.emplace_back(key, std::move(value));
        else
            entries_[it->second].second = std::move(value);
    }
    // The pointer may dangle once set() adds a new key, since the vector can reallocate.
    const V* find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    // KeyError naming the key when absent.
    const V& at(const K& key) const {
        if (const V* v = find(key)) return *v;
        throw KeyError(fmt::format("{}", key));
    }
    bool contains(const K& key) const { return index_.count(key) != 0; }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    // IndexError when empty.
    const Entry& front() const {
        if (entries_.empty()) throw IndexError("list index out of range");
        return entries_.front();
    }
    const std::vector<Entry>& entries() const noexcept { return entries_; }

    // Order counts: the same pairs stored in another order compare unequal.
    friend bool operator==(const OrderedTable& a, const OrderedTable& b) { return a.entries_ == b.entries_; }

private:
    std::vector<Entry> entries_;
    std::map<K, std::size_t> index_;
};

}  // namespace ferrask::platform
