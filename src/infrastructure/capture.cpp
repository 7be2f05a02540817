/*
 * Receives and sends Ethernet frames through a packet-capture handle. A capture thread started by
 * run() feeds each frame to the scheduler, which serves the registered tasks; an armed receive
 * owns one such task, waits on it and takes its payloads. The public receive calls all come down
 * to armKeyed(), while sends build a frame and go straight to the handle. The handle must be set
 * before run(), and life_mu_ orders run(), stop() and close(). A capture error or close() records
 * a reason and shuts the scheduler down, after which arming raises that reason.
 */
#include <ferrask/infrastructure/capture.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include <ferrask/infrastructure/frame.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

namespace {

// Ties one task to its registration for as long as the receive lives. The scheduler is shared, but
// the handle is held by reference, so the receive must not outlive the transport that armed it.
template <class Layout>
class CaptureArmed final : public ArmedReceive {
public:
    using Task = BasicCaptureTask<Layout>;
    using Scheduler = BasicTaskScheduler<Layout>;

    CaptureArmed(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<Task> task, std::size_t strip,
                 platform::LoggerPtr logger, std::shared_ptr<const std::string> peer,
                 const platform::PcapHandler& handle, bool listening)
        : scheduler_(std::move(scheduler)),
          task_(std::move(task)),
          strip_(strip),
          logger_(std::move(logger)),
          peer_(std::move(peer)),
          handle_(handle),
          truncated_at_arm_(handle.truncatedFrames()),
          listening_(listening) {
        // A listening receive asks for INT64_MAX frames, so falling short is its normal end and
        // must not log a warning.
        quiet_ = listening;
    }

    // Runs whether or not wait() was called, so an abandoned receive does not leave its task
    // registered.
    ~CaptureArmed() override {
        task_->terminate();
        scheduler_->retire(task_);
    }

    RecvBatch wait(std::optional<double> timeout) override {
        const std::int64_t want = task_->count();
        // A batch waits per frame: its time-out bounds the silence since the
        // call or since the last stored frame. A listening receive's counts
        // from the call, however steadily frames come.
        task_->awaitStored(want, timeout, listening_);
        // Frames stored after the wait ended come along too.
        PayloadList stored = task_->take();
        RecvBatch batch;
        if (strip_ == 0) {
            batch.payloads = std::move(stored);
        } else {
            batch.payloads.reserve(stored.size(), stored.bytes().size());
            // The cut is limited to the payload's length, since subspan beyond the end is
            // undefined. With a strip of 8, a 20-byte payload keeps 12 bytes and a 5-byte one
            // becomes empty.
            for (const auto p : stored) batch.payloads.push_back(p.subspan(std::min(strip_, p.size())));
        }
        batch.count = static_cast<std::int64_t>(batch.payloads.size());
        const std::int64_t total = task_->get_size();
        if (total != want && !quiet_) {
            logger_->warning(net::withPeer(net::shortfallWarning(want, total), peer_.get()));
            // Frames too long for the capture may be what is missing.
            if (const auto cut = handle_.truncatedFrames() - truncated_at_arm_; cut > 0) {
                // The handle's counter runs over all its frames, so only the growth since arming
                // is reported: 7 then and 10 now gives 3. Those frames need not have belonged to
                // this receive.
                logger_->warning(fmt::format("{} frames longer than the capture length of {} bytes were dropped", cut,
                                             handle_.captureLength()));
            }
        }
        return batch;
    }

    void cancel() override { task_->cancel(); }

    void extend(std::int64_t more) override {
        if (more < 1) return;
        task_->extend(more);
        // A task without spare room gave its key up once it was full: take
        // it again where it is free (a receive registered meanwhile keeps it).
        scheduler_->registry(task_);
    }

private:
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<Task> task_;
    std::size_t strip_;
    platform::LoggerPtr logger_;
    std::shared_ptr<const std::string> peer_;
    const platform::PcapHandler& handle_;
    std::uint64_t truncated_at_arm_;
    bool listening_;
};

// Stands in for a batch size below 1: no task is registered, and wait() returns an empty batch at
// once.
class EmptyArmed final : public ArmedReceive {
public:
    RecvBatch wait(std::optional<double>) override { return {}; }
    void cancel() override {}
    void extend(std::int64_t) override {}
};

}  // namespace

template <class Layout>
CaptureTransport<Layout>::CaptureTransport(Bytes dst_mac, std::string interface_name, const Options& options,
                                           const std::string& class_name, const OspelSystem& sys,
                                           bool windows_only)
    : Halvick(std::move(dst_mac), std::move(interface_name), options, class_name, sys) {
    if (windows_only) {
        const std::string os = sys.os_name();
        if (os != "windows") throw SystemError("未适配的操作系统:" + os);
    }
    capture_buffer_ = net::receiveBufferOption(options).value_or(platform::PcapHandler::kDefaultBufferBytes);
    host_mac = options.optString("host_mac");
    const auto mac = QueryMAC(ospel, sys);
    if (!mac) throw ValueError("网络设备状态异常");
    mac_text_ = *mac;
}

template <class Layout>
CaptureTransport<Layout>::~CaptureTransport() {
    try {
        close();
    } catch (...) {
        // The handle's own destructor still releases the device.
    }
}

// Other methods use handle_ without testing it, so a null handle is refused here instead of
// failing later.
template <class Layout>
void CaptureTransport<Layout>::setHandle(std::unique_ptr<platform::PcapHandler> handle) {
    if (!handle) throw ValueError("the capture handle factory made no handle");
    handle_ = std::move(handle);
}

// The callback holds its own share of the scheduler and so does not depend on the transport's
// pointer to it.
template <class Layout>
std::function<void(std::span<const std::uint8_t>)> CaptureTransport<Layout>::capture_callback() {
    return [scheduler = scheduler_](std::span<const std::uint8_t> frame) { scheduler->process(frame); };
}

// Starts the capture once; a repeated call while it is started does nothing, and a stopped or
// closed transport cannot be started again. If enter() throws, started_ stays false and run() may
// be tried again.
template <class Layout>
void CaptureTransport<Layout>::run() {
    std::lock_guard lk(life_mu_);
    if (closed_) throw ConnectionError(fmt::format("{} on {} is closed", logger->name(), ospel));
    if (stopped_) throw ConnectionError(fmt::format("the capture on {} was stopped", ospel));
    if (started_) return;
    handle_->enter();
    thread_ = std::jthread([this, callback = capture_callback()] {
        // An exception leaving the thread function would terminate the program, so it is turned
        // into the transport's failure reason.
        try {
            handle_->run(callback);
        } catch (const std::exception& e) {
            const std::string reason = fmt::format("Capture on {} ended: {}", ospel, e.what());
            logger->error(reason);
            // This path must not take life_mu_: stop() and close() hold it while they join this
            // thread, and would wait forever.
            shutDown(reason);
        }
    });
    started_ = true;
}

// The first reason wins, so a later close() does not hide a capture error. It is stored before the
// scheduler shuts down, so requireUsable() finds a text as soon as it sees the shutdown.
template <class Layout>
void CaptureTransport<Layout>::shutDown(const std::string& reason) {
    {
        std::lock_guard lk(fail_mu_);
        if (failure_.empty()) failure_ = reason;
    }
    scheduler_->shutdown();
}

// Before run() this only sets the flag, which makes a later run() raise. Otherwise it ends the
// loop and joins the thread, but unlike close() leaves the scheduler up and the handle entered.
template <class Layout>
void CaptureTransport<Layout>::stop() {
    std::lock_guard lk(life_mu_);
    if (!started_ || stopped_ || closed_) {
        stopped_ = true;
        return;
    }
    handle_->stop();
    if (thread_.joinable()) thread_.join();
    stopped_ = true;
}

template <class Layout>
bool CaptureTransport<Layout>::run_flag() const {
    std::lock_guard lk(life_mu_);
    return started_ && !stopped_ && !closed_;
}

template <class Layout>
void CaptureTransport<Layout>::close() {
    std::lock_guard lk(life_mu_);
    if (closed_) return;
    closed_ = true;
    // End the loop and wait for the thread before the handle goes away.
    handle_->stop();
    if (thread_.joinable()) thread_.join();
    // Comes after the join, so an error the thread met on its way out is already recorded and is
    // kept as the reason.
    shutDown(fmt::format("{} on {} is closed", logger->name(), ospel));
    handle_->exit();
}

template <class Layout>
bool CaptureTransport<Layout>::contextExit() {
    close();
    return true;
}

template <class Layout>
void CaptureTransport<Layout>::requireUsable() const {
    if (!scheduler_->is_shut_down()) return;
    std::lock_guard lk(fail_mu_);
    throw ConnectionError(failure_);
}

template <class Layout>
void CaptureTransport<Layout>::sendFrame(std::span<const std::uint8_t> frame) {
    handle_->send(frame);
}

// An empty payload sends no frame, and the options are ignored.
template <class Layout>
void CaptureTransport<Layout>::send(std::span<const std::uint8_t> payload, const Options&) {
    if (payload.empty()) return;
    sendFrame(buildFrame(dst, src, payload));
}

// Registers the task at once, not in wait(), so that frames arriving between the two calls can be
// stored. The scheduler and the returned receive share the task.
template <class Layout>
std::unique_ptr<ArmedReceive> CaptureTransport<Layout>::armKeyed(std::span<const std::uint8_t> peer,
                                                                 std::int64_t type_len, std::int64_t batch_size,
                                                                 std::size_t strip, std::optional<std::int64_t> hold,
                                                                 bool listening, std::int64_t spare) {
    requireUsable();
    if (batch_size < 1) return std::make_unique<EmptyArmed>();
    auto task = std::make_shared<Task>(peer, type_len, batch_size, hold, spare);
    // A refused registration (a live receive holds the key) leaves the task
    // unreachable: its wait gets nothing, as the rules of the table say.
    scheduler_->registry(task);
    requireUsable();  // closed meanwhile: the registration was refused
    return std::make_unique<CaptureArmed<Layout>>(scheduler_, std::move(task), strip, logger,
                                                  Transport::peerDescription(), *handle_, listening);
}

template <class Layout>
std::unique_ptr<ArmedReceive> CaptureTransport<Layout>::armFor(std::int64_t type_len, std::int64_t batch_size,
                                                               std::int64_t hold, bool listening, std::int64_t spare) {
    return armKeyed(dst, type_len, batch_size, 0, hold, listening, spare);
}

template <class Layout>
std::unique_ptr<ArmedReceive> CaptureTransport<Layout>::arm(std::int64_t type_len, std::int64_t batch_size) {
    return armFor(type_len, batch_size, batch_size, false, 0);
}

// The spare room equals the batch, so a batch of 16 gets room for 16 more and the task need not
// give up its key when full. A batch below 1 still yields an empty receive.
template <class Layout>
std::unique_ptr<ArmedReceive> CaptureTransport<Layout>::arm_extensible(std::int64_t type_len,
                                                                       std::int64_t batch_size) {
    return armFor(type_len, batch_size, batch_size, false, std::max<std::int64_t>(batch_size, 1));
}

// No real traffic reaches a count of INT64_MAX, so the wait ends by time-out, cancel or shutdown
// instead. A hold below 1 is raised to 1.
template <class Layout>
std::unique_ptr<ArmedReceive> CaptureTransport<Layout>::listen(std::int64_t type_len, std::int64_t hold) {
    return armFor(type_len, INT64_MAX, std::max<std::int64_t>(hold, 1), true, 0);
}

template <class Layout>
RecvBatch CaptureTransport<Layout>::recv_batch_by_type(std::int64_t type_len, std::int64_t batch_size,
                                                      std::optional<double> timeout) {
    if (timeout && std::isnan(*timeout)) throw ValueError("timeout must be a number, not nan");
    if (batch_size < 1) return {};
    // The temporary receive lives until the end of this statement, so its task is retired only
    // after wait() has returned.
    return arm(type_len, batch_size)->wait(timeout);
}

template <class Layout>
std::optional<Bytes> CaptureTransport<Layout>::recv_by_type(std::int64_t type_len, std::optional<double> timeout) {
    if (timeout && std::isnan(*timeout)) throw ValueError("timeout must be a number, not nan");
    RecvBatch batch = arm(type_len, 1)->wait(timeout);
    if (batch.payloads.empty()) {
        // Without a time-out only close() or a capture error ends the wait.
        if (timeout) logger->warning(withPeer(net::timeoutWarning(*timeout)));
        return std::nullopt;
    }
    // The payload is copied because the view points into the batch, which goes when the function
    // returns.
    const auto p = batch.payloads.front();
    return Bytes(p.begin(), p.end());
}

// The member templates are defined in this source file, so other sources can link only to the
// layouts instantiated here; a new layout needs its own line.
template class CaptureTransport<PlainFrameLayout>;
template class CaptureTransport<UdpFrameLayout>;

}  // namespace ferrask::infrastructure
