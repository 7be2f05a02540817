// fuzz-links: ferrask_infrastructure
// Received forwarding frames: the input cut into frames (a length byte
// before each), unpacked as one batch; each also checked for the magic.
#include <cstdlib>

#include "fuzz_common.hpp"
#include <ferrask/infrastructure/forwarding.hpp>

using namespace ferrask::infrastructure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    std::vector<ferrask::Bytes> frames;
    while (!in.empty()) {
        const auto part = in.bytes(static_cast<std::size_t>(in.byte()) * 2);
        frames.emplace_back(part.begin(), part.end());
    }
    const auto payloads = unpack(frames);
    if (payloads.size() != frames.size()) std::abort();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::size_t expect = frames[i].size() > FORWARDING_PREFIX_LEN ? frames[i].size() - FORWARDING_PREFIX_LEN : 0;
        if (payloads[i].size() != expect) std::abort();
        (void)hasVnrhMagic(frames[i]);
    }
    return 0;
}
