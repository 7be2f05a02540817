// fuzz-links: ferrask_infrastructure
// Received raw frames cut at their header fields, and the packet type of
// any type field.
#include <cstdlib>

#include "fuzz_common.hpp"
#include <ferrask/infrastructure/frame.hpp>
#include <ferrask/platform/errors.hpp>

using namespace ferrask::infrastructure;

namespace {
// An empty part passes whatever its pointer, so a default-made span is accepted. Any other must
// start and end within the whole.
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    const FrameView v = splitFrame(frame);
    if (!inside(v.dst, frame) || !inside(v.src, frame) || !inside(v.type, frame) || !inside(v.payload, frame)) std::abort();
    // Lying inside the frame is not enough: the sizes must also add up to the input, so dropped
    // bytes are caught.
    if (v.dst.size() + v.src.size() + v.type.size() + v.payload.size() != size) std::abort();
    // This reader starts again at the front, so the type comes from the frame's own first eight
    // bytes, zero-filled when fewer exist.
    fuzz::Reader in(data, size);
    try {
        (void)packetType(in.value<std::int64_t>());
    } catch (const ferrask::Error&) {
    }
    return 0;
}
