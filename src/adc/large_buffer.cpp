#include <ferrask/adc/large_buffer.hpp>

#include <ferrask/infrastructure/large_block.hpp>

namespace ferrask::adc::detail {

// The transports' large blocks: decoded results and the receive batches
// they come from share one bound on the memory kept for reuse.
void* allocateLarge(std::size_t bytes) { return infrastructure::allocateLarge(bytes); }

void releaseLarge(void* p, std::size_t bytes) noexcept { infrastructure::releaseLarge(p, bytes); }

}  // namespace ferrask::adc::detail
