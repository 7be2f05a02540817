#pragma once
// Memory for large buffers: receive batches, decoded captures, anything of a
// few MiB written once and dropped. Written into fresh pages, such a buffer
// pays one page fault per 4 KiB, which on some virtual machines costs more
// than filling it. Blocks of 2 MiB and more are therefore mapped 2 MiB-aligned
// and advised for transparent huge pages (one fault per 2 MiB where the
// system allows it, nothing lost where it does not). The system hands such
// pages over zeroed: nothing here fills them again. A few blocks given back
// (at most 256 MiB in all) stay mapped for the next request of the same
// size, so a loop that drops each buffer before it makes the next writes
// into warm memory. Smaller blocks come from the ordinary heap.

#include <cstddef>

#include <ferrask/platform/huge_pages.hpp>

namespace ferrask::infrastructure {

inline constexpr std::size_t kLargeBlockPage = platform::kHugePageSize;

// The bytes a large block of `bytes` really holds: whole 2 MiB pages from
// kLargeBlockPage on, `bytes` below it.
std::size_t largeBlockSize(std::size_t bytes) noexcept;
// At least `bytes` bytes (largeBlockSize of them); std::bad_alloc when the
// system has none. The contents are unspecified.
void* allocateLarge(std::size_t bytes);
// Gives back a block of allocateLarge(bytes).
void releaseLarge(void* p, std::size_t bytes) noexcept;
// Bounds the bytes of given-back blocks kept mapped for reuse (256 MiB at
// start) and returns the bound it replaces. Kept blocks over the new bound
// are unmapped at once: 0 gives every kept block back to the system, so
// each later block is fresh memory (a program short of memory, or one that
// measures the cost of fresh pages).
std::size_t setLargeBlockReserve(std::size_t bytes) noexcept;

}  // namespace ferrask::infrastructure
