#include <ferrask/platform/huge_pages.hpp>

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace ferrask::platform {

namespace {

// What the C library adds to a block it maps by itself: its header in front
// and its size word, rounded to 16 bytes. Asking for k huge pages less this
// makes the mapping exactly k huge pages; a library that adds less gives a
// mapping a little short of that, which only costs its last huge page.
constexpr std::size_t kHeapOverhead = 32;

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// Synchronous collapse into a huge page, Linux 6.1 on; older systems refuse
// it and the range keeps its small pages.
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#else
constexpr int kCollapse = 25;
#endif
#endif

}  // namespace

std::size_t hugePageCapacity(std::size_t bytes) noexcept {
    if (bytes < kHugePageSize || bytes > static_cast<std::size_t>(-1) - 2 * kHugePageSize) return bytes;
    return (bytes + kHeapOverhead + kHugePageSize - 1) / kHugePageSize * kHugePageSize - kHeapOverhead;
}

void adviseHugePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (!data || bytes < kHugePageSize) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // From the page that holds the first byte: the heap's header shares it,
    // and the advice changes no byte of it. The partial page at the end is
    // left out: what follows the block there is not ours to advise.
    const std::uintptr_t first = begin & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    // Only advice: a system without huge pages refuses and nothing changes.
    if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) != 0) return;
    // The huge page that would start at `first` already has its first small
    // page (the header): a write there would map small pages for the whole
    // 2 MiB. Collapsing it now costs what one huge-page fault costs.
    if ((first & (kHugePageSize - 1)) == 0 && last - first >= kHugePageSize)
        (void)::madvise(reinterpret_cast<void*>(first), kHugePageSize, kCollapse);
#endif
}

}  // namespace ferrask::platform
