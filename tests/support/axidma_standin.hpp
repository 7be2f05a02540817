#pragma once
// Control of the stand-in libaxidma (axidma_standin.cpp) from a test: the
// library's path, its counters and its failure switches, reached through
// the same loaded copy that the code under test uses.

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ferrask::testsupport {

class AxidmaStandin {
public:
    // The built stand-in library (an absolute path).
    static std::string path() { return FERRASK_AXIDMA_STANDIN; }

    AxidmaStandin() : handle_(::dlopen(FERRASK_AXIDMA_STANDIN, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(std::string("stand-in libaxidma: ") + ::dlerror());
        reset();
    }
    ~AxidmaStandin() {
        reset();
        ::dlclose(handle_);
    }
    AxidmaStandin(const AxidmaStandin&) = delete;
    AxidmaStandin& operator=(const AxidmaStandin&) = delete;

    int liveBuffers() { return fn<int (*)()>("axidma_standin_live_buffers")(); }
    int liveDevices() { return fn<int (*)()>("axidma_standin_live_devices")(); }
    long transfers() { return fn<long (*)()>("axidma_standin_transfers")(); }
    std::uint64_t lastLength() { return fn<std::uint64_t (*)()>("axidma_standin_last_length")(); }
    int lastChannel() { return fn<int (*)()>("axidma_standin_last_channel")(); }
    // Every transfer returns `result` (0: transfers work again).
    void fail(int result) { fn<void (*)(int)>("axidma_standin_fail")(result); }
    void noDevice(bool on) { fn<void (*)(bool)>("axidma_standin_no_device")(on); }
    void noBuffer(bool on) { fn<void (*)(bool)>("axidma_standin_no_buffer")(on); }
    void reset() {
        fail(0);
        noDevice(false);
        noBuffer(false);
    }

private:
    template <class F>
    F fn(const char* name) {
        void* p = ::dlsym(handle_, name);
        if (!p) throw std::runtime_error(std::string("stand-in libaxidma lacks ") + name);
        return reinterpret_cast<F>(p);
    }
    void* handle_;
};

}  // namespace ferrask::testsupport
