// fuzz-links: ferrask_infrastructure
// What the local services send the frame transport: queue-manager messages,
// message-queue items and MessagePack-RPC responses. Each either decodes or
// raises ValueError; an RPC response never claims more bytes than it had,
// and each of its beginnings is waited for, never refused.
#include <cstdlib>

#include <ferrask/infrastructure/pivrane.hpp>
#include <ferrask/platform/errors.hpp>

using namespace ferrask::infrastructure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    try {
        (void)decodeManagerMessage(in);
    } catch (const ferrask::ValueError&) {
    }
    try {
        (void)decodeQueueItem(in);
    } catch (const ferrask::ValueError&) {
    }
    try {
        const auto r = decodeRpcResponse(in);
        if (r && (r->consumed == 0 || r->consumed > size)) std::abort();
        if (r && r->consumed <= 4096) {
            for (std::size_t k = 0; k < r->consumed; ++k) {
                try {
                    if (decodeRpcResponse(in.first(k))) std::abort();
                } catch (const ferrask::ValueError&) {
                    std::abort();
                }
            }
        }
    } catch (const ferrask::ValueError&) {
    }
    return 0;
}
