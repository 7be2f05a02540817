#pragma once
// Memory for decoded captures. A result of a few MiB written once into fresh
// pages pays one page fault per 4 KiB, which on some virtual machines costs
// more than decoding into it; blocks of 2 MiB and more are therefore mapped
// 2 MiB-aligned and advised for transparent huge pages (one fault per 2 MiB
// where the system allows it, nothing lost where it does not). The system
// hands such pages over zeroed: nothing here fills them again. A few large
// blocks given back (at most 256 MiB) stay mapped for the next result of the
// same size, so a capture loop writes into warm memory. Smaller blocks come
// from the ordinary heap.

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
