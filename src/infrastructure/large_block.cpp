#include <ferrask/infrastructure/large_block.hpp>

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace ferrask::infrastructure {

namespace {

constexpr std::size_t kHugePage = kLargeBlockPage;

std::size_t mappedSize(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Blocks given back lately, kept mapped (and so already touched) for the
// next request of the same size. Bounded in count and bytes.
class Spares {
public:
    void* take(std::size_t size) {
        std::lock_guard lock(mu_);
        for (Block& b : blocks_)
            if (b.p && b.size == size) {
                held_ -= size;
                return std::exchange(b.p, nullptr);
            }
        return nullptr;
    }
    bool keep(void* p, std::size_t size) {
        std::lock_guard lock(mu_);
        if (held_ + size > maxHeld_) return false;
        for (Block& b : blocks_)
            if (!b.p) {
                b = {p, size};
                held_ += size;
                return true;
            }
        return false;
    }

    std::size_t bound(std::size_t maxHeld) noexcept {
        std::array<Block, kBlocks> dropped{};
        std::size_t previous = 0;
        {
            std::lock_guard lock(mu_);
            previous = std::exchange(maxHeld_, maxHeld);
            for (std::size_t i = 0; i < kBlocks && held_ > maxHeld_; ++i)
                if (blocks_[i].p) {
                    held_ -= blocks_[i].size;
                    dropped[i] = std::exchange(blocks_[i], Block{});
                }
        }
        // Unmapped outside the lock: others may take and keep meanwhile.
        for (const Block& b : dropped)
            if (b.p) ::munmap(b.p, b.size);
        return previous;
    }

private:
    static constexpr std::size_t kBlocks = 4;
    struct Block {
        void* p = nullptr;
        std::size_t size = 0;
    };
    std::mutex mu_;
    std::array<Block, kBlocks> blocks_{};
    std::size_t held_ = 0;
    std::size_t maxHeld_ = std::size_t{256} << 20;
};

Spares& spares() {
    // Never destroyed: buffers that outlive static destruction still give
    // their blocks back.
    static Spares& s = *new Spares;
    return s;
}

}  // namespace

std::size_t largeBlockSize(std::size_t bytes) noexcept { return bytes < kHugePage ? bytes : mappedSize(bytes); }

void* allocateLarge(std::size_t bytes) {
    if (bytes < kHugePage) {
        if (void* p = std::malloc(bytes ? bytes : 1)) return p;
        throw std::bad_alloc();
    }
    if (bytes > static_cast<std::size_t>(-1) - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t size = mappedSize(bytes);
    if (void* kept = spares().take(size)) return kept;
    // Map one huge page more than needed and trim both ends to an aligned
    // block: only aligned 2 MiB ranges can be huge pages.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (begin + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > begin) ::munmap(raw, aligned - begin);
    const std::uintptr_t tail = aligned + size;
    const std::uintptr_t end = begin + size + kHugePage;
    if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
#ifdef MADV_HUGEPAGE
    // Only advice: without transparent huge pages nothing changes.
    (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

void releaseLarge(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kHugePage) return std::free(p);
    const std::size_t size = mappedSize(bytes);
    if (!spares().keep(p, size)) ::munmap(p, size);
}

std::size_t setLargeBlockReserve(std::size_t bytes) noexcept { return spares().bound(bytes); }

}  // namespace ferrask::infrastructure
