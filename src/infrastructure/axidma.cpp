/*
 * Binds libaxidma's C functions at run time and runs one-way DMA transfers through them.
 * Construction loads the library, looks up the functions and opens the device; destruction closes
 * the device and then the library. A transfer checks its length first, takes a buffer from
 * allocate() and passes it to transfer(), which makes the library call and reports a negative
 * result. A DmaBuffer keeps pointers to its Axidma's function table and device, so it must be
 * released before that Axidma goes.
 */
#include <ferrask/infrastructure/axidma.hpp>

#include <dlfcn.h>

#include <cstring>

#include <fmt/format.h>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

namespace {

constexpr const char* kDefaultLibrary = "libaxidma.so";
constexpr const char* kFailed = "axidma: Failed to perform the AXI DMA transfer";

// The limit itself passes: 67,108,840 is accepted, while 67,108,841 and -1 are refused.
void checkLength(std::int64_t n, const char* what) {
    if (n < 0 || static_cast<std::uint64_t>(n) > DEFAULT_TRANSFER_SIZE)
        throw ValueError(fmt::format("{} must be 0 to {} bytes, not {}", what, DEFAULT_TRANSFER_SIZE, n));
}

// A missing optional function comes back as null, so the pointer must be tested before it is
// called.
template <class Fn>
Fn symbol(void* handle, const char* name, const std::string& path, bool required = true) {
    void* p = ::dlsym(handle, name);
    if (!p && required) throw AttributeError(fmt::format("{}: undefined symbol: {}", path, name));
    return reinterpret_cast<Fn>(p);
}

}  // namespace

DmaBuffer& DmaBuffer::operator=(DmaBuffer&& o) noexcept {
    if (this != &o) {
        reset();
        lib_ = o.lib_;
        dev_ = o.dev_;
        address_ = std::exchange(o.address_, nullptr);
    }
    return *this;
}

void DmaBuffer::reset() noexcept {
    // The address is cleared as it is handed over, so a second reset, or the destructor after one,
    // frees nothing.
    if (address_) lib_->free(dev_, std::exchange(address_, nullptr), DEFAULT_TRANSFER_SIZE);
}

Axidma::Axidma(std::optional<std::string> library, std::ostream& out) : out_(out) {
    path_ = library ? *library : platform::config().services.axidma_library.value_or(kDefaultLibrary);
    if (path_.empty()) throw ValueError("the libaxidma path is empty");
    // "libaxidma.so" has no slash and "/opt/libaxidma.so" starts with one, so both pass;
    // "lib/libaxidma.so" is refused. front() needs a character, hence the empty test before it.
    if (path_.front() != '/' && path_.find('/') != std::string::npos)
        throw ValueError("libaxidma must be given as an absolute path or a bare library name, not " + path_);
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        throw FileNotFoundError(fmt::format("cannot load libaxidma from {}: {}", path_, why ? why : "unknown error"));
    }
    // A constructor that throws gets no destructor call, so the handler has to close the library
    // itself.
    try {
        lib_.init = symbol<AxidmaLibrary::InitFn>(handle_, "axidma_init", path_);
        lib_.malloc = symbol<AxidmaLibrary::MallocFn>(handle_, "axidma_malloc", path_);
        lib_.free = symbol<AxidmaLibrary::FreeFn>(handle_, "axidma_free", path_);
        lib_.oneway_transfer = symbol<AxidmaLibrary::OnewayFn>(handle_, "axidma_oneway_transfer", path_);
        lib_.destroy = symbol<AxidmaLibrary::DestroyFn>(handle_, "axidma_destroy", path_, false);
        dev_ = lib_.init();
        if (!dev_) throw SystemError("axidma_init found no AXI DMA device");
    } catch (...) {
        ::dlclose(handle_);
        throw;
    }
}

Axidma::~Axidma() {
    // The destroy function lives in the library, so it must run before dlclose.
    if (dev_ && lib_.destroy) lib_.destroy(dev_);
    ::dlclose(handle_);
}

DmaBuffer Axidma::allocate() {
    void* p = lib_.malloc(dev_, DEFAULT_TRANSFER_SIZE);
    if (!p) throw SystemError(fmt::format("axidma_malloc gave no DMA buffer of {} bytes", DEFAULT_TRANSFER_SIZE));
    return DmaBuffer(&lib_, dev_, p);
}

std::int32_t Axidma::transfer(std::int64_t channel, DmaBuffer& buffer, std::uint64_t length, bool wait) {
    const std::int32_t result = lib_.oneway_transfer(dev_, static_cast<std::int32_t>(channel), buffer.address(), length, wait);
    if (result < 0) out_ << kFailed << '\n' << std::flush;
    return result;
}

std::pair<std::int32_t, DmaBuffer> Axidma::_oneway_transfer(std::int64_t channel, std::int64_t datalen, bool wait) {
    if (channel != READ && channel != WRITE) throw ValueError("channel控制读写方向，0读1写");
    checkLength(datalen, "datalen");
    DmaBuffer buffer = allocate();
    const std::int32_t result = transfer(channel, buffer, static_cast<std::uint64_t>(datalen), wait);
    return {result, std::move(buffer)};
}

std::int32_t Axidma::send(std::span<const std::uint8_t> payload) {
    if (payload.size() > DEFAULT_TRANSFER_SIZE)
        throw ValueError(fmt::format("payload must be 0 to {} bytes, not {}", DEFAULT_TRANSFER_SIZE, payload.size()));
    DmaBuffer buffer = allocate();
    // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes; the
    // zero-length transfer is still made.
    if (!payload.empty()) std::memcpy(buffer.data(), payload.data(), payload.size());
    // The call waits because the buffer is freed on return and must outlast the transfer.
    return transfer(WRITE, buffer, payload.size(), true);
}

Bytes Axidma::recv(std::int64_t type_len, std::int64_t /*timeout_s*/) {
    checkLength(type_len, "type_len");
    DmaBuffer buffer = allocate();
    const std::int32_t result = transfer(READ, buffer, static_cast<std::uint64_t>(type_len), true);
    if (result < 0) throw SystemError(fmt::format("AXI DMA read of {} bytes failed with result {}", type_len, result));
    return Bytes(buffer.data(), buffer.data() + type_len);
}

}  // namespace ferrask::infrastructure
