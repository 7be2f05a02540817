#pragma once
// The capture transports' common part: a Halvick transport that sends frames
// through a packet-capture handle and receives through a capture thread and
// a task scheduler (task.hpp). plaskor (plain frames, forwarding) and Lorbin
// (UDP results) derive from it and differ in how frames are keyed.
//
// Life cycle: construction makes the handle (nothing captured yet); run()
// opens it and starts the capture thread; every frame the thread catches
// goes to the scheduler, which stores it in the live task of its key. A
// receive registers its task first (arm(), or inside recv_batch_by_type),
// so only frames that arrive after the registration reach it: a board arms
// before it sends its request.
//
// close() (also contextExit() and the destructor) ends the loop, joins the
// thread, then closes the handle, and ends every wait in progress, which
// returns what it holds; idempotent. A capture error (the device went away)
// is logged at error level and ends the loop the same way. After either,
// receives and arm() raise ConnectionError; sends raise it once the handle
// is closed.
//
// Receive time-outs bound the wait for each frame: a batch (and an armed
// receive's wait) counts its time-out from the call and again from every
// stored frame, so frames that keep coming within it keep the receive going
// until the batch is full, however long that takes (up to batch_size times
// the time-out). A receive given none as its time-out waits until its
// frames come, however long that takes; close() and ArmedReceive::cancel()
// still end it. Only a batch receive called without a time-out argument
// (recv_batch_by_type, recv_batch_into) waits kBatchWait, whether it is
// called through this class or through Transport. Two live receives of one
// key cannot both register: the second gets nothing after its time-out, with
// the shortfall warning.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <ferrask/infrastructure/halvick.hpp>
#include <ferrask/infrastructure/task.hpp>
#include <ferrask/platform/pcap_handler.hpp>

namespace ferrask::infrastructure {

// Makes the capture handle for a device name (none where the system has no
// device for the interface) and the board's MAC text.
using CaptureHandleFactory = std::function<std::unique_ptr<platform::PcapHandler>(
    const std::optional<std::string>& device, const std::optional<std::string>& host_mac)>;

template <class Layout>
class CaptureTransport : public Halvick {
public:
    using Scheduler = BasicTaskScheduler<Layout>;
    using Task = BasicCaptureTask<Layout>;

    ~CaptureTransport() override;

    // Opens the handle and starts the capture thread. Again while running:
    // nothing. Errors of opening the handle raise (ConnectionError), and the
    // transport stays unstarted; after stop() or close() it raises
    // ConnectionError: a stopped capture is not restarted.
    void run();
    // Ends the capture loop and joins its thread; receives then time out.
    void stop();
    bool run_flag() const;

    // What the capture thread calls for every frame: hands it to the scheduler.
    std::function<void(std::span<const std::uint8_t>)> capture_callback();

    // One frame to the board: its MAC, the interface's MAC, the payload's
    // length, the payload. An empty payload sends nothing; one over 65535
    // bytes raises OverflowError. Handle errors raise ConnectionError.
    void send(std::span<const std::uint8_t> payload, const Options& extra = {}) override;

    // Called without a time-out: recv_by_type without limit, the batch
    // receives kBatchWait of silence.
    using Transport::recv_by_type;
    using Transport::recv_batch_by_type;
    // One payload of the type, or nothing (warning "recvByType timeout: {}s"
    // when a time-out ended the wait). `timeout` none: no limit.
    std::optional<Bytes> recv_by_type(std::int64_t type_len, std::optional<double> timeout) override;
    // arm() and wait() in one; `timeout` none: no limit. A batch below 1
    // is empty at once, with no warning and nothing registered.
    RecvBatch recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size,
                                 std::optional<double> timeout) override;
    // A batch of one, waiting kBatchWait.
    RecvBatch recv_batch_by_type(std::int64_t type_len) { return recv_batch_by_type(type_len, 1); }
    // Registers a task for the board's frames of the type now. Its wait's
    // time-out bounds the silence since the call to wait or since the last
    // stored frame; none means no limit. A wait that ends short logs the
    // shortfall warning unless the receive is quiet. The armed receive must
    // not outlive the transport. Raises OverflowError for a type whose length field does not
    // fit, ConnectionError once closed or failed.
    std::unique_ptr<ArmedReceive> arm(std::int64_t type_len, std::int64_t batch_size) override;
    // arm() whose task keeps its key while full and keeps up to another
    // batch_size frames apart for ArmedReceive::extend(); what it kept is
    // released with the armed receive. While full it does not stop a new
    // receive of the type from registering, which then takes the frames.
    std::unique_ptr<ArmedReceive> arm_extensible(std::int64_t type_len, std::int64_t batch_size) override;
    // An open-ended receive (Transport::listen) with a task of its own:
    // frames that come while it holds `hold` are dropped. Like arm(), it must
    // not outlive the transport.
    std::unique_ptr<ArmedReceive> listen(std::int64_t type_len, std::int64_t hold) override;
    // Every receive has a task of its own, fed by the capture thread.
    bool concurrentReceives() const noexcept override { return true; }

    void close() override;
    CaptureTransport& contextEnter() { return *this; }
    // Closes, like close(); returns true.
    bool contextExit() override;

    static constexpr double kBatchWait = 3.0;

    Scheduler& task_scheduler() { return *scheduler_; }
    const platform::PcapHandler& capture_handle() const { return *handle_; }

    // The board's MAC text (option "host_mac"), handed to the capture handle.
    std::optional<std::string> host_mac;

protected:
    // Runs Halvick's construction (`class_name` names the logger); with
    // `windows_only`, a system other than Windows then raises SystemError
    // "未适配的操作系统:" + its name; then reads the option "receive_buffer"
    // (net::receiveBufferOption) into capture_buffer_; then looks up the
    // interface's MAC (ValueError "网络设备状态异常" when there is none). The
    // subclass then hands in its handle with setHandle().
    CaptureTransport(Bytes dst, std::string ospel, const Options& options, const std::string& class_name,
                     const OspelSystem& sys, bool windows_only = false);
    void setHandle(std::unique_ptr<platform::PcapHandler> handle);

    // What arm(), arm_extensible() and listen() register: the board's
    // frames of the type, a task of `batch_size` frames that keeps at most
    // `hold` at a time and `spare` apart once full (BasicCaptureTask);
    // `listening` makes its waits count from the call. A subclass that keys
    // its frames otherwise overrides it.
    virtual std::unique_ptr<ArmedReceive> armFor(std::int64_t type_len, std::int64_t batch_size,
                                                 std::int64_t hold, bool listening, std::int64_t spare);
    // Registers a task keyed by `peer` and `type_len` (as the layout counts
    // it), as armFor(); each payload handed out loses its first `strip` bytes.
    std::unique_ptr<ArmedReceive> armKeyed(std::span<const std::uint8_t> peer, std::int64_t type_len,
                                           std::int64_t batch_size, std::size_t strip,
                                           std::optional<std::int64_t> hold = std::nullopt, bool listening = false,
                                           std::int64_t spare = 0);
    // The frame for `payload`, sent as it is.
    void sendFrame(std::span<const std::uint8_t> frame);
    std::optional<double> defaultBatchTimeout() const noexcept override { return kBatchWait; }
    // The interface's MAC text, as the operating system writes it.
    std::string mac_text_;
    // Kernel buffer for the default capture handle: the option
    // "receive_buffer", else the handle's default.
    int capture_buffer_ = platform::PcapHandler::kDefaultBufferBytes;

private:
    void requireUsable() const;
    void shutDown(const std::string& reason);

    std::shared_ptr<Scheduler> scheduler_ = std::make_shared<Scheduler>();
    std::unique_ptr<platform::PcapHandler> handle_;
    mutable std::mutex life_mu_;  // run, stop, close
    std::jthread thread_;
    bool started_ = false;
    bool stopped_ = false;
    bool closed_ = false;
    mutable std::mutex fail_mu_;  // the capture thread reports through it
    std::string failure_;
};

extern template class CaptureTransport<PlainFrameLayout>;
extern template class CaptureTransport<UdpFrameLayout>;

}  // namespace ferrask::infrastructure
