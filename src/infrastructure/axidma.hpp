#pragma once
// Axidma: moves byte strings between the host and the FPGA fabric over an
// AXI DMA engine, through the user-space library libaxidma. It adds no frame
// header and knows no packet types, so boards cannot use it as a transport;
// scripts build it directly.
//
// The library is bound when an Axidma is constructed (not when the program
// loads), from the setting services.axidma_library or a path given to the
// constructor; by default the bare name "libaxidma.so", which the system
// loader looks up in its own directories. A relative path with a directory
// part ("./libaxidma.so") is refused: the working directory is no place to
// load code from.
//
// Every transfer uses a DMA buffer of its own, DEFAULT_TRANSFER_SIZE bytes,
// from axidma_malloc; DmaBuffer gives it back with axidma_free on every path.
// The device from axidma_init is closed with axidma_destroy (when the library
// has it) when the object goes.

#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

// Records of the library's interface (only the device record's address
// travels; no field is read or written here).
extern "C" {
struct c_array {
    std::int32_t len;
    void* data;
};
struct c_dma_channel {
    std::int32_t dir;
    std::int32_t type;
    std::int32_t channel_id;
    void* callback;
    void* user_data;
};
struct c_axidma_video_frame {
    std::int32_t height, width, depth;
};
struct c_axidma_dev {
    bool initialized;
    std::int32_t fd;
    c_array dma_tx_chans;
    c_array vdma_rx_chans;
    std::int32_t num_channels;
    c_dma_channel channels;
};
}

inline constexpr std::uint64_t IMAGE_SIZE = 0xFFFFFA;
inline constexpr std::uint64_t DEFAULT_TRANSFER_SIZE = 4 * IMAGE_SIZE;  // 67,108,840 bytes
inline constexpr std::int64_t READ = 0;   // device to host
inline constexpr std::int64_t WRITE = 1;  // host to device

// The library's functions as this module calls them.
struct AxidmaLibrary {
    using InitFn = c_axidma_dev* (*)();
    using DestroyFn = void (*)(c_axidma_dev*);
    using MallocFn = void* (*)(c_axidma_dev*, std::uint64_t);
    using FreeFn = void (*)(c_axidma_dev*, void*, std::uint64_t);
    using OnewayFn = std::int32_t (*)(c_axidma_dev*, std::int32_t, void*, std::uint64_t, bool);

    InitFn init = nullptr;
    DestroyFn destroy = nullptr;  // optional
    MallocFn malloc = nullptr;
    FreeFn free = nullptr;
    OnewayFn oneway_transfer = nullptr;
};

// A DMA buffer of DEFAULT_TRANSFER_SIZE bytes, released with axidma_free
// when the handle goes.
class DmaBuffer {
public:
    DmaBuffer() = default;
    DmaBuffer(const AxidmaLibrary* lib, c_axidma_dev* dev, void* address) : lib_(lib), dev_(dev), address_(address) {}
    DmaBuffer(DmaBuffer&& o) noexcept
        : lib_(o.lib_), dev_(o.dev_), address_(std::exchange(o.address_, nullptr)) {}
    DmaBuffer& operator=(DmaBuffer&& o) noexcept;
    ~DmaBuffer() { reset(); }

    void* address() const { return address_; }
    std::uint8_t* data() const { return static_cast<std::uint8_t*>(address_); }
    // Releases the buffer now.
    void reset() noexcept;

private:
    const AxidmaLibrary* lib_ = nullptr;
    c_axidma_dev* dev_ = nullptr;
    void* address_ = nullptr;
};

class Axidma {
public:
    // Loads libaxidma (see above), binds axidma_init, axidma_malloc,
    // axidma_free and axidma_oneway_transfer, and opens the device.
    // `library` none: the setting, else "libaxidma.so". Failed-transfer
    // lines go to `out`. Raises FileNotFoundError naming the path when the
    // library cannot be loaded, ValueError for a relative path with a
    // directory part, AttributeError naming a function the library lacks and
    // SystemError when axidma_init finds no device.
    explicit Axidma(std::optional<std::string> library = std::nullopt, std::ostream& out = std::cout);
    ~Axidma();
    Axidma(const Axidma&) = delete;
    Axidma& operator=(const Axidma&) = delete;

    // One transfer of `datalen` bytes on `channel` (READ or WRITE) into or
    // out of a fresh DMA buffer, which the caller owns. Refuses, before any
    // library call, a channel other than 0 or 1 (ValueError
    // "channel控制读写方向，0读1写") and a length outside 0 to
    // DEFAULT_TRANSFER_SIZE (ValueError); SystemError when no buffer comes.
    // A negative result prints "axidma: Failed to perform the AXI DMA
    // transfer" once and is returned.
    std::pair<std::int32_t, DmaBuffer> _oneway_transfer(std::int64_t channel,
                                                        std::int64_t datalen = static_cast<std::int64_t>(DEFAULT_TRANSFER_SIZE),
                                                        bool wait = true);

    // Writes `payload` to the device (a payload above DEFAULT_TRANSFER_SIZE
    // raises ValueError before any library call). Returns the library's
    // result; a negative one is also printed as above.
    std::int32_t send(std::span<const std::uint8_t> payload);

    // Reads `type_len` bytes from the device. `timeout_s` is accepted and not
    // used: the call waits as long as the library takes. A length outside 0
    // to DEFAULT_TRANSFER_SIZE raises ValueError before any library call; a
    // failed transfer prints the line above and raises SystemError naming
    // the result (the bytes would be indistinguishable from data).
    Bytes recv(std::int64_t type_len, std::int64_t timeout_s = 3);

    const std::string& library_path() const { return path_; }

private:
    DmaBuffer allocate();
    std::int32_t transfer(std::int64_t channel, DmaBuffer& buffer, std::uint64_t length, bool wait);

    std::string path_;
    void* handle_ = nullptr;
    AxidmaLibrary lib_;
    c_axidma_dev* dev_ = nullptr;
    std::ostream& out_;
};

}  // namespace ferrask::infrastructure
