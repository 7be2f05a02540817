#pragma once
// Large buffers of the ordinary heap (a std::vector of a few MiB and more)
// that are written once into fresh memory. With small pages such a buffer
// takes one page fault per 4 KiB, which on some virtual machines costs tens
// of microseconds each: more than writing the buffer. Transparent huge pages
// take one fault per 2 MiB, but only for 2 MiB-aligned ranges that were
// advised before their first write, and the heap places its large blocks
// wherever the system maps them, its own header already written in the
// first page. These helpers shape and advise such a block so that all of it
// can be huge pages: reserve hugePageCapacity(n), then adviseHugePages()
// before the first element is written. Nothing here changes any content;
// where the system has no huge pages, nothing changes at all.

#include <cstddef>

namespace ferrask::platform {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// The capacity to reserve for `bytes`: from kHugePageSize on, rounded up so
// that the heap maps the block as a whole number of huge pages (the system
// aligns such mappings to a huge page); `bytes` itself below, or when
// rounding would overflow.
std::size_t hugePageCapacity(std::size_t bytes) noexcept;

// Advises the pages of [data, data + bytes) for huge pages (blocks of at
// least kHugePageSize only). A huge page that would hold the block's start
// and whose first small page the heap has already written is made at once,
// the first page's bytes kept, so that the block's first 2 MiB do not fall
// back to small pages.
void adviseHugePages(void* data, std::size_t bytes) noexcept;

// Reserves room for at least `n` elements in a vector. When that takes new
// storage for a vector that holds nothing yet, the storage is shaped and
// advised as above; otherwise this is v.reserve(n).
template <class Vector>
void reserveHugePages(Vector& v, std::size_t n) {
    constexpr std::size_t size = sizeof(typename Vector::value_type);
    if (n <= v.capacity()) return;
    if (!v.empty() || n > static_cast<std::size_t>(-1) / size) return v.reserve(n);
    v.reserve(hugePageCapacity(n * size) / size);
    adviseHugePages(v.data(), v.capacity() * size);
}

}  // namespace ferrask::platform
