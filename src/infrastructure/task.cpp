#include "infrastructure/task.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "infrastructure/frame.hpp"
#include "platform/errors.hpp"

namespace ferrask::infrastructure {

namespace {

// Reserve for at most this many payloads and bytes up front: a huge count
// must not allocate before a single frame has come.
constexpr std::int64_t kReserveCount = 4096;
constexpr std::int64_t kReserveBytes = std::int64_t{16} << 20;

}  // namespace

template <class Layout>
BasicCaptureTask<Layout>::BasicCaptureTask(std::span<const std::uint8_t> src_mac, std::int64_t length,
                                           std::int64_t cnt) {
    if (src_mac.size() != MAC_LEN) {
        throw ValueError(fmt::format("src_mac must be {} bytes, not {}", MAC_LEN, src_mac.size()));
    }
    if (length < 0 || length > kMaxLength) {
        throw OverflowError(fmt::format("length {} does not fit the 16-bit length field", length));
    }
    if (cnt < 0) throw ValueError(fmt::format("cnt must not be negative, not {}", cnt));
    std::copy(src_mac.begin(), src_mac.end(), key_.begin());
    const auto field = static_cast<std::uint16_t>(length + Layout::kLengthExtra);
    key_[6] = static_cast<std::uint8_t>(field >> 8);
    key_[7] = static_cast<std::uint8_t>(field & 0xFF);
    cnt_ = cnt;
    const std::int64_t count = std::min(cnt, kReserveCount);
    stored_.reserve(static_cast<std::size_t>(count),
                    static_cast<std::size_t>(std::min(count * std::max<std::int64_t>(length, 1), kReserveBytes)));
}

template <class Layout>
bool BasicCaptureTask<Layout>::cache(std::span<const std::uint8_t> payload) {
    bool wake = false;
    bool complete = false;
    {
        std::lock_guard lk(mu_);
        if (terminated_ || recv_cnt_ >= cnt_) return true;
        stored_.push_back(payload);
        ++recv_cnt_;
        complete = recv_cnt_ >= cnt_;
        wake = waiters_ > 0;
    }
    // The token is counted with the payload; a waiter is woken outside the
    // task's lock so it does not block on it at once.
    if (wake) cv_.notify_all();
    return complete;
}

template <class Layout>
PayloadList BasicCaptureTask<Layout>::get_cache() {
    std::lock_guard lk(mu_);
    terminated_ = true;
    return stored_;
}

template <class Layout>
bool BasicCaptureTask<Layout>::is_terminated() const {
    std::lock_guard lk(mu_);
    return terminated_;
}

template <class Layout>
std::int64_t BasicCaptureTask<Layout>::get_size() const {
    std::lock_guard lk(mu_);
    return recv_cnt_;
}

template <class Layout>
std::int64_t BasicCaptureTask<Layout>::awaitTokens(std::int64_t most, std::optional<double> timeout) {
    if (timeout && std::isnan(*timeout)) throw ValueError("timeout must be a number, not nan");
    if (most < 1) return 0;
    std::unique_lock lk(mu_);
    const auto ready = [&] { return tokens_taken_ < recv_cnt_ || cancelled_; };
    ++waiters_;
    // Beyond about 30 years a wait is as good as unlimited, and a duration
    // that large would overflow the clock.
    if (!timeout || *timeout > 1e9) {
        cv_.wait(lk, ready);
    } else if (*timeout > 0) {
        cv_.wait_for(lk, std::chrono::duration<double>(*timeout), ready);
    }
    --waiters_;
    const std::int64_t n = std::min(most, recv_cnt_ - tokens_taken_);
    tokens_taken_ += n;
    return n;
}

template <class Layout>
PayloadList BasicCaptureTask<Layout>::take() {
    std::lock_guard lk(mu_);
    PayloadList out = std::move(stored_);
    stored_ = PayloadList{};
    return out;
}

template <class Layout>
void BasicCaptureTask<Layout>::terminate() {
    std::lock_guard lk(mu_);
    terminated_ = true;
}

template <class Layout>
void BasicCaptureTask<Layout>::cancel() {
    {
        std::lock_guard lk(mu_);
        cancelled_ = true;
    }
    cv_.notify_all();
}

// ---- scheduler

template <class Layout>
std::uint64_t BasicTaskScheduler<Layout>::packed(const TaskKey& key) {
    std::uint64_t v = 0;
    for (const auto b : key) v = (v << 8) | b;
    return v;
}

template <class Layout>
std::optional<TaskKey> BasicTaskScheduler<Layout>::frameKey(std::span<const std::uint8_t> frame) {
    if (frame.size() < Layout::kLengthOffset + 2) return std::nullopt;
    TaskKey key;
    std::copy_n(frame.begin() + FRAME_SRC_OFFSET, MAC_LEN, key.begin());
    key[6] = frame[Layout::kLengthOffset];
    key[7] = frame[Layout::kLengthOffset + 1];
    return key;
}

template <class Layout>
bool BasicTaskScheduler<Layout>::registry(const std::shared_ptr<Task>& task) {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    auto& slot = tasks_[packed(task->key())];
    if (slot && !slot->is_terminated()) return false;
    slot = task;
    return true;
}

template <class Layout>
void BasicTaskScheduler<Layout>::process(std::span<const std::uint8_t> frame) {
    const auto key = frameKey(frame);
    if (!key) return;
    const auto payload =
        frame.size() > Layout::kPayloadOffset ? frame.subspan(Layout::kPayloadOffset) : std::span<const std::uint8_t>{};
    std::lock_guard lk(mu_);
    const auto it = tasks_.find(packed(*key));
    if (it == tasks_.end()) return;
    // cache() answers true for a task that is complete or ended: either way
    // the key is free from now on.
    if (it->second->cache(payload)) tasks_.erase(it);
}

template <class Layout>
void BasicTaskScheduler<Layout>::retire(const std::shared_ptr<Task>& task) {
    std::lock_guard lk(mu_);
    const auto it = tasks_.find(packed(task->key()));
    if (it != tasks_.end() && it->second == task) tasks_.erase(it);
}

template <class Layout>
void BasicTaskScheduler<Layout>::shutdown() {
    std::lock_guard lk(mu_);
    shut_down_ = true;
    for (auto& [key, task] : tasks_) task->cancel();
    tasks_.clear();
}

template <class Layout>
bool BasicTaskScheduler<Layout>::is_shut_down() const {
    std::lock_guard lk(mu_);
    return shut_down_;
}

template class BasicCaptureTask<PlainFrameLayout>;
template class BasicTaskScheduler<PlainFrameLayout>;
template class BasicCaptureTask<UdpFrameLayout>;
template class BasicTaskScheduler<UdpFrameLayout>;

}  // namespace ferrask::infrastructure
