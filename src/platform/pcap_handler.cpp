/*
 * Captures inbound frames from one device with libpcap and injects outgoing ones. enter()
 * publishes the handle and wake descriptor under mu_; run() copies both and then loops over poll()
 * and pcap_dispatch() without the lock, which leaves send() and kernelDrops() free to take it.
 * stop() latches stop_ and writes the eventfd. exit() does the same, then waits on cv_ for
 * running_ to clear before it closes what the loop was using.
 */
#include <ferrask/platform/pcap_handler.hpp>

#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::platform {

namespace {

[[noreturn]] void fail(const std::string& what) { throw ConnectionError(what); }

// MAC text "aa:bb:cc:dd:ee:ff" or "AA-BB-CC-DD-EE-FF" in the colon form BPF
// reads; nothing for other text.
std::optional<std::string> bpfMac(const std::optional<std::string>& mac) {
    if (!mac || mac->size() != 17) return std::nullopt;
    std::string out = *mac;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Indices 2, 5, 8, 11 and 14 hold separators, so mixed ones pass too; "AA-BB-CC-DD-EE-FF"
        // becomes "AA:BB:CC:DD:EE:FF", letter case kept.
        if (i % 3 == 2) {
            if (out[i] != ':' && out[i] != '-') return std::nullopt;
            out[i] = ':';
        } else if (!std::isxdigit(static_cast<unsigned char>(out[i]))) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

int PcapHandler::captureLength(const std::string& device) {
    ifreq req{};
    // The name must leave one byte of ifr_name free: req is zero-filled, and that last zero
    // terminates the copied text.
    if (device.empty() || device.size() >= sizeof req.ifr_name) return kFallbackCaptureLength;
    device.copy(req.ifr_name, device.size());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kFallbackCaptureLength;
    // The ioctl only needs some socket to go through; no traffic passes over this one.
    const int rc = ::ioctl(fd, SIOCGIFMTU, &req);
    ::close(fd);
    // Subtracting the overhead from the limit avoids overflowing a huge MTU. The largest accepted
    // is 262144 - 22 = 262122; an MTU of 1500 yields 1522.
    if (rc != 0 || req.ifr_mtu <= 0 || req.ifr_mtu > kFallbackCaptureLength - kLinkOverhead) {
        return kFallbackCaptureLength;
    }
    return req.ifr_mtu + kLinkOverhead;
}

int PcapHandler::captureLength() const {
    std::lock_guard lk(mu_);
    return snap_len_;
}

PcapHandler::PcapHandler(std::optional<std::string> device, std::optional<std::string> host_mac, int buffer_bytes)
    : device_(std::move(device)), host_mac_(std::move(host_mac)), buffer_bytes_(buffer_bytes) {}

PcapHandler::~PcapHandler() {
    try {
        exit();
    } catch (...) {
        // Nothing to report to; the device is released either way.
    }
}

void PcapHandler::enter() {
    std::lock_guard lk(mu_);
    if (handle_) return;
    if (!device_) fail("no capture device for this interface");
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_create(device_->c_str(), err);
    if (!p) fail(fmt::format("{}: {}", *device_, err));
    // Closes the handle on every throw below. Each message is formatted before unwinding starts,
    // so pcap_geterr() still reads a live handle.
    struct Closer {
        pcap_t* p;
        ~Closer() {
            if (p) pcap_close(p);
        }
    } closer{p};
    const int snap_len = captureLength(*device_);
    // Snapshot length, promiscuous mode, immediate mode and buffer size can only be set before
    // pcap_activate().
    pcap_set_snaplen(p, snap_len);
    pcap_set_promisc(p, 0);
    pcap_set_immediate_mode(p, 1);
    if (buffer_bytes_ > 0) pcap_set_buffer_size(p, buffer_bytes_);
    const int rc = pcap_activate(p);
    // Positive codes are libpcap warnings, with the device active, so only negative ones fail.
    if (rc < 0) fail(fmt::format("{}: {} ({})", *device_, pcap_geterr(p), pcap_statustostr(rc)));
    if (pcap_setdirection(p, PCAP_D_IN) != 0) fail(fmt::format("{}: {}", *device_, pcap_geterr(p)));
    // filter() is virtual and is called here rather than in the constructor, where a derived
    // class's override would not be reached yet.
    if (const std::string f = filter(); !f.empty()) {
        bpf_program prog{};
        if (pcap_compile(p, &prog, f.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
            fail(fmt::format("{}: filter '{}': {}", *device_, f, pcap_geterr(p)));
        }
        const int set = pcap_setfilter(p, &prog);
        // Freed before the result is examined, so success and failure both release the program.
        pcap_freecode(&prog);
        if (set != 0) fail(fmt::format("{}: filter '{}': {}", *device_, f, pcap_geterr(p)));
    }
    // Without non-blocking mode, a poll() wake-up with no frame behind it could leave
    // pcap_dispatch() waiting where stop() cannot reach it.
    if (pcap_setnonblock(p, 1, err) != 0) fail(fmt::format("{}: {}", *device_, err));
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) fail(fmt::format("eventfd: {}", std::strerror(errno)));
    // Members are set only after every step that can fail, so a failed enter() leaves the object
    // closed and it can be tried again.
    wake_fd_ = wake;
    snap_len_ = snap_len;
    handle_ = closer.p;
    closer.p = nullptr;
}

void PcapHandler::onFrame(unsigned char* user, const pcap_pkthdr* header, const unsigned char* bytes) {
    auto* self = reinterpret_cast<PcapHandler*>(user);
    // Frames of the same batch may still arrive after a callback threw; they are skipped so the
    // first exception is kept.
    if (self->callback_error_) return;
    if (header->caplen < header->len) {
        // Cut short by the capture length: a partial payload would pass for
        // a whole one further on.
        self->truncated_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    try {
        (*self->callback_)(std::span<const std::uint8_t>(bytes, header->caplen));
    } catch (...) {
        // Nothing may unwind through libpcap's C frames.
        self->callback_error_ = std::current_exception();
        // Reading handle_ without mu_ works because exit() does not clear it while running_ is
        // set.
        pcap_breakloop(self->handle_);
    }
}

void PcapHandler::run(const Callback& callback) {
    pcap_t* p = nullptr;
    int wake = -1;
    {
        // Checking the handle and claiming running_ under one lock means exit() either sees the
        // loop and waits for it, or has already closed the handle and this call fails.
        std::lock_guard lk(mu_);
        if (!handle_) fail("capture handle is not open");
        if (running_) fail("capture loop already running");
        running_ = true;
        p = handle_;
        wake = wake_fd_;
    }
    // Created only after running_ is claimed, so a refused second run() does not clear the first
    // one's flag. It also covers the exits by exception.
    struct Done {
        PcapHandler& h;
        ~Done() {
            {
                std::lock_guard lk(h.mu_);
                h.running_ = false;
                h.callback_ = nullptr;
            }
            h.cv_.notify_all();
        }
    } done{*this};
    callback_ = &callback;
    callback_error_ = nullptr;
    const int fd = pcap_get_selectable_fd(p);
    while (!stop_.load(std::memory_order_acquire)) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail(fmt::format("poll: {}", std::strerror(errno)));
        }
        // Checked again after waking, so frames already waiting are not delivered once a stop is
        // seen.
        if (stop_.load(std::memory_order_acquire)) break;
        if (fds[0].revents == 0) continue;
        const int n = pcap_dispatch(p, -1, &PcapHandler::onFrame, reinterpret_cast<unsigned char*>(this));
        // Must come before the checks of n: pcap_breakloop() can make n PCAP_ERROR_BREAK, which
        // would end the loop as if it were a normal stop.
        if (callback_error_) std::rethrow_exception(callback_error_);
        if (n == PCAP_ERROR) fail(fmt::format("{}: {}", device_.value_or(""), pcap_geterr(p)));
        if (n == PCAP_ERROR_BREAK) break;
        // A device in error that yields nothing would keep poll() firing.
        if (n == 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            fail(fmt::format("{}: the capture device reported an error", device_.value_or("")));
        }
    }
}

void PcapHandler::stop() {
    // The flag is set before the write, so the woken loop finds it. The lock keeps exit() from
    // closing wake_fd_ during the write.
    stop_.store(true, std::memory_order_release);
    std::lock_guard lk(mu_);
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    }
}

void PcapHandler::exit() {
    // Called before mu_ is taken, since stop() locks the same non-recursive mutex.
    stop();
    std::unique_lock lk(mu_);
    // Waiting releases mu_, which run() needs in order to clear running_.
    cv_.wait(lk, [&] { return !running_; });
    if (handle_) pcap_close(handle_);
    handle_ = nullptr;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
}

void PcapHandler::send(std::span<const std::uint8_t> frame) {
    // Held across the injection, so exit() cannot close the handle midway.
    std::lock_guard lk(mu_);
    if (!handle_) fail("capture handle is not open");
    if (pcap_inject(handle_, frame.data(), frame.size()) < 0) {
        fail(fmt::format("{}: {}", device_.value_or(""), pcap_geterr(handle_)));
    }
}

std::optional<std::uint64_t> PcapHandler::kernelDrops() const {
    std::lock_guard lk(mu_);
    if (!handle_) return std::nullopt;
    pcap_stat st{};
    if (pcap_stats(handle_, &st) != 0) return std::nullopt;
    return st.ps_drop;
}

std::string PcapHandlerTuvo::filter() const {
    std::string f = "ip and udp";
    // A missing or malformed MAC leaves the filter at "ip and udp", which matches any sender.
    if (const auto mac = bpfMac(host_mac())) f += " and ether src " + *mac;
    return f;
}

}  // namespace ferrask::platform
