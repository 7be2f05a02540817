// A stand-in for libaxidma, built as its own shared library for the tests:
// loopback memory instead of a DMA engine. A write transfer stores the bytes
// it is given; a read transfer hands back what was stored last (zeros past
// its end). Buffers come from mmap, as device memory would, and are counted;
// a switch makes every transfer fail. Control calls (axidma_standin_*) let a
// test read the counters and flip the switch.
//
// Not part of the support library: it is loaded with dlopen by the code
// under test, so it carries its own state.

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct Device {
    int id = 0;
};

std::mutex mu;
std::vector<std::uint8_t> stored;
std::atomic<int> live_buffers{0};
std::atomic<int> live_devices{0};
std::atomic<long> transfers{0};
std::atomic<int> fail_result{0};  // 0: transfers succeed
std::atomic<bool> no_device{false};
std::atomic<bool> no_buffer{false};
std::atomic<std::uint64_t> last_length{0};
std::atomic<int> last_channel{-1};
Device the_device;
// A few freed buffers are kept for the next allocation, as a driver's DMA
// pool keeps its memory: mapping and unmapping 64 MiB per transfer costs
// milliseconds, far more under the sanitizers, which track every mapping.
struct Spare {
    void* address;
    std::uint64_t size;
};
constexpr std::size_t kSpareBuffers = 4;
std::vector<Spare> spare;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* axidma_init() {
    if (no_device.load()) return nullptr;
    ++live_devices;
    return &the_device;
}

__attribute__((visibility("default"))) void axidma_destroy(void*) { --live_devices; }

__attribute__((visibility("default"))) void* axidma_malloc(void* dev, std::uint64_t size) {
    if (dev != &the_device || no_buffer.load()) return nullptr;
    {
        std::lock_guard lk(mu);
        const auto kept = std::find_if(spare.begin(), spare.end(), [&](const Spare& s) { return s.size == size; });
        if (kept != spare.end()) {
            void* p = kept->address;
            spare.erase(kept);
            ++live_buffers;
            return p;
        }
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    ++live_buffers;
    return p;
}

__attribute__((visibility("default"))) void axidma_free(void* dev, void* addr, std::uint64_t size) {
    if (dev != &the_device || !addr) return;
    --live_buffers;
    std::lock_guard lk(mu);
    if (spare.size() < kSpareBuffers) {
        spare.push_back({addr, size});
        return;
    }
    ::munmap(addr, size);
}

__attribute__((visibility("default"))) std::int32_t axidma_oneway_transfer(void* dev, std::int32_t channel, void* buf,
                                                                           std::uint64_t len, bool /*wait*/) {
    if (dev != &the_device) return -22;
    ++transfers;
    last_length = len;
    last_channel = channel;
    if (fail_result.load() != 0) return fail_result.load();
    std::lock_guard lk(mu);
    auto* p = static_cast<std::uint8_t*>(buf);
    if (channel == 1) {
        stored.assign(p, p + len);
    } else {
        const std::size_t n = std::min<std::size_t>(len, stored.size());
        std::memcpy(p, stored.data(), n);
        std::memset(p + n, 0, len - n);
    }
    return 0;
}

__attribute__((visibility("default"))) int axidma_standin_live_buffers() { return live_buffers.load(); }
__attribute__((visibility("default"))) int axidma_standin_live_devices() { return live_devices.load(); }
__attribute__((visibility("default"))) long axidma_standin_transfers() { return transfers.load(); }
__attribute__((visibility("default"))) std::uint64_t axidma_standin_last_length() { return last_length.load(); }
__attribute__((visibility("default"))) int axidma_standin_last_channel() { return last_channel.load(); }
__attribute__((visibility("default"))) void axidma_standin_fail(int result) { fail_result = result; }
__attribute__((visibility("default"))) void axidma_standin_no_device(bool on) { no_device = on; }
__attribute__((visibility("default"))) void axidma_standin_no_buffer(bool on) { no_buffer = on; }
}
