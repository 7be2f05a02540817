#include "infrastructure/transport.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/errors.hpp"

namespace ferrask::infrastructure::net {

void throwOsError(int err) { throw ConnectionError(fmt::format("[Errno {}] {}", err, std::strerror(err))); }

std::string timeoutWarning(double seconds) {
    if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 1e15) {
        return fmt::format("recvByType timeout: {}s", static_cast<long long>(seconds));
    }
    return fmt::format("recvByType timeout: {}s", seconds);
}

std::string shortfallWarning(std::int64_t batch_size, std::int64_t count) {
    return fmt::format("{} pkts should be captured, but only {} captured", batch_size, count);
}

Deadline::Deadline(std::optional<double> seconds) : seconds_(seconds), start_(std::chrono::steady_clock::now()) {
    if (seconds_ && std::isnan(*seconds_)) throw ValueError("timeout must be a number, not nan");
    if (seconds_ && std::isinf(*seconds_) && *seconds_ > 0) seconds_.reset();
}

bool Deadline::expired() const {
    if (!seconds_) return false;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    return elapsed.count() > *seconds_;
}

bool waitReadable(int fd, std::optional<double> seconds) {
    // poll() quietly ignores a negative descriptor: a closed socket would
    // look like silence.
    if (fd < 0) throwOsError(EBADF);
    if (seconds && std::isnan(*seconds)) throw ValueError("timeout must be a number, not nan");
    const bool unlimited = !seconds || (std::isinf(*seconds) && *seconds > 0);
    const auto start = std::chrono::steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int wait_ms = -1;
        if (!unlimited) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            const double left_ms = (*seconds - elapsed.count()) * 1000.0;
            // Round up so a wait never ends before its time; poll() takes an
            // int, so very long waits go in slices.
            wait_ms = left_ms <= 0 ? 0 : left_ms >= INT_MAX ? INT_MAX : static_cast<int>(std::ceil(left_ms));
        }
        const int rc = poll(&p, 1, wait_ms);
        if (rc > 0) return true;
        if (rc < 0) {
            if (errno == EINTR) continue;
            throwOsError(errno);
        }
        if (wait_ms == 0) return false;
        if (wait_ms != INT_MAX) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed.count() >= *seconds) return false;
        }
    }
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace ferrask::infrastructure::net
