#pragma once
// Memory for decoded captures: the transports' large blocks
// (infrastructure/large_block.hpp), 2 MiB-aligned and advised for huge
// pages from 2 MiB on, a few given back kept warm for the next result of
// the same size; smaller blocks from the ordinary heap.

#include <cstddef>
#include <new>

namespace ferrask::adc {

namespace detail {
void* allocateLarge(std::size_t bytes);
void releaseLarge(void* p, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
struct LargeAllocator {
    using value_type = T;

    LargeAllocator() noexcept = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::allocateLarge(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { detail::releaseLarge(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace ferrask::adc
