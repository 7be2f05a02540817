#pragma once
// Packet-capture handles on libpcap: what the capture transports receive and
// send raw frames through.
//
// A handle is made with the capture device and the board's MAC text, opened
// by enter(), and then runs its capture loop on a thread of the owner's
// choosing: run(callback) hands every frame received on the device (inbound
// only, delivered at once rather than buffered) to the callback, whole, from
// its destination MAC on, as a view that is valid during the call. stop()
// ends the loop from another thread; exit() ends it too, waits for run() to
// return and releases the device. send() may be called from any thread,
// also while the loop runs; sends are serialised.
//
//   PcapHandler       every frame of the device
//   PcapHandlerTuvo   only IPv4 UDP frames, and only those from the board's
//                     MAC when one is given (filtered in the kernel)
//
// Frames are captured up to the device's MTU plus the link overhead (see
// captureLength), so the kernel's ring holds many frames rather than a few
// slots sized for the largest possible one. A frame that arrives longer than
// that is not handed on cut short: it is dropped and counted
// (truncatedFrames).
//
// The loop waits with poll() on the device and on a wake-up descriptor, so
// stop() and exit() end it within one wake-up, not after a capture
// time-out. Errors raise ConnectionError with libpcap's text.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

struct pcap;
struct pcap_pkthdr;

namespace ferrask::platform {

class PcapHandler {
public:
    using Callback = std::function<void(std::span<const std::uint8_t> frame)>;
    // Kernel buffer for frames the loop has not read yet.
    static constexpr int kDefaultBufferBytes = 8 << 20;
    // Capture length when the device's MTU cannot be read.
    static constexpr int kFallbackCaptureLength = 262144;
    // Bytes a frame may carry beyond the MTU: Ethernet header, one VLAN tag,
    // frame check sequence.
    static constexpr int kLinkOverhead = 14 + 4 + 4;

    // How many bytes of each frame a handle on `device` captures: its MTU
    // plus kLinkOverhead, or kFallbackCaptureLength when the device has no
    // MTU to read.
    static int captureLength(const std::string& device);

    // `device` the capture device (an interface name on Linux); none is
    // accepted here and refused by enter(). `host_mac` the board's MAC text.
    // Opens nothing.
    PcapHandler(std::optional<std::string> device, std::optional<std::string> host_mac,
                int buffer_bytes = kDefaultBufferBytes);
    // exit(), errors swallowed.
    virtual ~PcapHandler();
    PcapHandler(const PcapHandler&) = delete;
    PcapHandler& operator=(const PcapHandler&) = delete;

    // Opens and activates the device. Raises ConnectionError (no device
    // given, no such device, no right to capture, a filter it refuses).
    // Entering an open handle does nothing.
    void enter();
    // The capture loop: returns once stop() or exit() was called (before or
    // during the loop). A capture error (the device went away) ends the loop
    // and raises ConnectionError; so does a handle that is not open. An
    // exception of the callback ends the loop and propagates.
    void run(const Callback& callback);
    // Ends the loop; a later run() returns at once. Safe from any thread.
    void stop();
    // Ends the loop, waits until run() has returned and closes the device;
    // again does nothing. Must not be called from the callback.
    void exit();
    // Puts `frame` on the wire as given. Raises ConnectionError when the
    // handle is not open or the device refuses it.
    void send(std::span<const std::uint8_t> frame);

    const std::optional<std::string>& device() const { return device_; }
    const std::optional<std::string>& host_mac() const { return host_mac_; }
    // The kernel buffer asked for (0 or less: libpcap's own default).
    int bufferBytes() const { return buffer_bytes_; }
    // Frames the kernel dropped since enter() for want of buffer room, when
    // the device can say; nothing otherwise.
    std::optional<std::uint64_t> kernelDrops() const;
    // Frames dropped since construction because they were longer than the
    // capture length; safe from any thread.
    std::uint64_t truncatedFrames() const { return truncated_.load(std::memory_order_relaxed); }
    // The capture length the handle was opened with; 0 before enter().
    int captureLength() const;

protected:
    // A BPF filter to apply after activation; empty for none.
    virtual std::string filter() const { return {}; }

private:
    static void onFrame(unsigned char* user, const ::pcap_pkthdr* header, const unsigned char* bytes);

    std::optional<std::string> device_;
    std::optional<std::string> host_mac_;
    int buffer_bytes_;

    mutable std::mutex mu_;        // guards handle_ against close while sending
    std::condition_variable cv_;   // run() has returned
    ::pcap* handle_ = nullptr;
    int wake_fd_ = -1;
    bool running_ = false;
    std::atomic<bool> stop_ = false;
    std::atomic<std::uint64_t> truncated_ = 0;
    int snap_len_ = 0;
    const Callback* callback_ = nullptr;  // during dispatch only
    std::exception_ptr callback_error_;
};

class PcapHandlerTuvo : public PcapHandler {
public:
    using PcapHandler::PcapHandler;

protected:
    std::string filter() const override;
};

}  // namespace ferrask::platform
