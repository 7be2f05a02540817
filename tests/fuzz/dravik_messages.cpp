// fuzz-links: ferrask_drivers
// Messages from a board-host service as the client decodes them, and
// serialised plain data (the reply of adcwrite): either a value or a
// ValueError, never anything else; what decodes encodes back to the same value.
#include <cstdlib>
#include <memory>

#include <ferrask/dravik_rpc.hpp>
#include <ferrask/dravik_value.hpp>
#include <ferrask/platform/errors.hpp>

using namespace ferrask::drivers;

namespace {
struct Handle : RemoteHandle {
    std::uint64_t id_;
    explicit Handle(std::uint64_t id) : id_(id) {}
    std::uint64_t id() const override { return id_; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    try {
        (void)decodeServiceMessage(in, [](std::uint64_t id) { return std::make_shared<Handle>(id); });
    } catch (const ferrask::ValueError&) {
    }
    try {
        const Value v = decodeValue(in);
        if (!(decodeValue(encodeValue(v)) == v) && v == v) std::abort();
    } catch (const ferrask::ValueError&) {
    }
    return 0;
}
