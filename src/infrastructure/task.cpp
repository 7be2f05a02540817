#include <ferrask/infrastructure/task.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include <ferrask/infrastructure/frame.hpp>
#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

namespace {

// The machine's memory divided by `share`, at least `floor` bytes.
std::int64_t memoryShare(std::int64_t share, std::int64_t floor) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return floor;
    return std::max(floor, static_cast<std::int64_t>(pages) / share * page);
}

// Room reserved up front: the whole batch, as far as a quarter of the
// machine's memory goes, so that the capture thread does not stop to grow
// the buffer in the middle of a burst. Reserved room is address space only
// until it is mapped (below) or written. Growing past it remaps rather than
// copies.
std::int64_t reserveLimit() {
    static const std::int64_t limit = memoryShare(4, std::int64_t{256} << 20);
    return limit;
}

// The room of a large batch is mapped when the task is made, before the
// request that provokes the frames goes out, when the whole batch fits in a
// sixteenth of the machine's memory. An open-ended count (a watch that takes
// whatever comes) maps nothing ahead: it must not take memory, or time,
// before a single frame has come. A page fault on fresh memory costs the
// capture thread microseconds, and under memory pressure or in a virtual
// machine far more; meanwhile frames pile up in the capture handle's ring,
// whose slots overflow within a millisecond or two at line rate. (Mapping
// ahead on another thread while the frames come in competes with the capture
// for the memory system and loses more frames than it saves.) Small buffers
// are left to fault.
constexpr std::size_t kMapFrom = std::size_t{1} << 20;
std::size_t mapLimit() {
    static const auto limit = static_cast<std::size_t>(memoryShare(16, std::int64_t{64} << 20));
    return limit;
}

}  // namespace

template <class Layout>
BasicCaptureTask<Layout>::BasicCaptureTask(std::span<const std::uint8_t> src_mac, std::int64_t length,
                                           std::int64_t cnt, std::optional<std::int64_t> hold, std::int64_t spare) {
    if (src_mac.size() != codecs::MAC_LEN) {
        throw ValueError(fmt::format("src_mac must be {} bytes, not {}", codecs::MAC_LEN, src_mac.size()));
    }
    if (length < 0 || length > kMaxLength) {
        throw OverflowError(fmt::format("length {} does not fit the 16-bit length field", length));
    }
    if (cnt < 0) throw ValueError(fmt::format("cnt must not be negative, not {}", cnt));
    if (spare < 0) throw ValueError(fmt::format("spare must not be negative, not {}", spare));
    spare_room_ = spare;
    std::copy(src_mac.begin(), src_mac.end(), key_.begin());
    const auto field = static_cast<std::uint16_t>(length + Layout::kLengthExtra);
    key_[6] = static_cast<std::uint8_t>(field >> 8);
    key_[7] = static_cast<std::uint8_t>(field & 0xFF);
    cnt_ = cnt;
    hold_ = std::clamp<std::int64_t>(hold.value_or(cnt), 1, std::max<std::int64_t>(cnt, 1));
    const std::int64_t each = std::max<std::int64_t>(length, 1);
    // The payloads' end offsets take 8 bytes each: counted with the payload.
    const std::int64_t count = std::min({cnt, hold_, reserveLimit() / (each + 8)});
    try {
        stored_.reserve(static_cast<std::size_t>(count), static_cast<std::size_t>(count * each));
    } catch (const std::bad_alloc&) {
        // A system that counts address space as memory: start small, grow later.
        const std::int64_t some = std::min(count, (std::int64_t{16} << 20) / (each + 8));
        stored_ = PayloadList{};
        stored_.reserve(static_cast<std::size_t>(some), static_cast<std::size_t>(some * each));
    }
    const std::size_t room = stored_.byteCapacity();
    if (count == cnt && room >= kMapFrom && room <= mapLimit()) stored_.prefault(0, room);
}

template <class Layout>
bool BasicCaptureTask<Layout>::cache(std::span<const std::uint8_t> payload) {
    bool wake = false;
    bool complete = false;
    {
        std::lock_guard lk(mu_);
        if (terminated_) return true;
        if (recv_cnt_ >= cnt_) {
            if (spare_room_ == 0) return true;
            // Kept apart in a list of its own: the batch's buffer is neither
            // grown nor split for it.
            if (static_cast<std::int64_t>(spare_.size()) < spare_room_) {
                spare_.push_back(payload);
            } else {
                ++dropped_;
            }
            return false;
        }
        if (static_cast<std::int64_t>(stored_.size()) >= hold_) {
            ++dropped_;
            return false;
        }
        stored_.push_back(payload);
        ++recv_cnt_;
        complete = recv_cnt_ >= cnt_ && spare_room_ == 0;
        if (waiters_ > 0) {
            // A waiter measures its silence from here; it only needs waking
            // once it has what it waits for.
            last_stored_ = std::chrono::steady_clock::now();
            wake = recv_cnt_ >= wake_at_;
        }
    }
    // The token is counted with the payload; a waiter is woken outside the
    // task's lock so it does not block on it at once.
    if (wake) cv_.notify_all();
    return complete;
}

template <class Layout>
void BasicCaptureTask<Layout>::extend(std::int64_t more) {
    if (more < 1) return;
    std::lock_guard lk(mu_);
    cnt_ = more > INT64_MAX - cnt_ ? INT64_MAX : cnt_ + more;
    hold_ = more > INT64_MAX - hold_ ? INT64_MAX : hold_ + more;
    if (spare_.empty()) return;
    const auto moved = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(spare_.size()), cnt_ - recv_cnt_));
    for (std::size_t i = 0; i < moved; ++i) stored_.push_back(spare_[i]);
    recv_cnt_ += static_cast<std::int64_t>(moved);
    if (moved == spare_.size()) {
        spare_.clear();
    } else {
        PayloadList rest;
        for (std::size_t i = moved; i < spare_.size(); ++i) rest.push_back(spare_[i]);
        spare_ = std::move(rest);
    }
}

template <class Layout>
std::int64_t BasicCaptureTask<Layout>::spare() const {
    std::lock_guard lk(mu_);
    return static_cast<std::int64_t>(spare_.size());
}

template <class Layout>
bool BasicCaptureTask<Layout>::holdsKey() const {
    std::lock_guard lk(mu_);
    // A task without spare room leaves the table as it fills up.
    return !terminated_ && (spare_room_ == 0 || recv_cnt_ < cnt_);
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
std::int64_t BasicCaptureTask<Layout>::dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
}

template <class Layout>
std::int64_t BasicCaptureTask<Layout>::awaitTokens(std::int64_t most, std::optional<double> timeout) {
    if (timeout && std::isnan(*timeout)) throw ValueError("timeout must be a number, not nan");
    if (most < 1) return 0;
    std::unique_lock lk(mu_);
    const auto ready = [&] { return tokens_taken_ < recv_cnt_ || cancelled_; };
    const Waiting waiting(*this, tokens_taken_ + 1);
    // Beyond about 30 years a wait is as good as unlimited, and a duration
    // that large would overflow the clock.
    if (!timeout || *timeout > 1e9) {
        cv_.wait(lk, ready);
    } else if (*timeout > 0) {
        cv_.wait_for(lk, std::chrono::duration<double>(*timeout), ready);
    }
    const std::int64_t n = std::min(most, recv_cnt_ - tokens_taken_);
    tokens_taken_ += n;
    return n;
}

template <class Layout>
std::int64_t BasicCaptureTask<Layout>::awaitStored(std::int64_t want, std::optional<double> timeout, bool from_call) {
    using Clock = std::chrono::steady_clock;
    if (timeout && std::isnan(*timeout)) throw ValueError("timeout must be a number, not nan");
    std::unique_lock lk(mu_);
    // Nothing is taken while this thread waits, so holding all it may keep
    // is a count over the task's life too.
    const auto held = static_cast<std::int64_t>(stored_.size());
    want = std::min({want, cnt_, recv_cnt_ + std::max<std::int64_t>(hold_ - held, 0)});
    const auto done = [&] { return recv_cnt_ >= want || cancelled_; };
    if (done() || (timeout && *timeout <= 0)) return recv_cnt_;
    const Waiting waiting(*this, want);
    // Beyond about 30 years a wait is as good as unlimited.
    const bool bounded = timeout && *timeout <= 1e9;
    const auto silence =
        bounded ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout)) : Clock::duration{};
    const auto start = Clock::now();
    while (!done()) {
        // Payloads stored meanwhile did not wake us; each restarts the
        // silence, unless the time counts from the call.
        const auto deadline = (from_call ? start : std::max(start, last_stored_)) + silence;
        if (bounded && Clock::now() >= deadline) break;
        if (bounded) {
            cv_.wait_until(lk, deadline);
        } else {
            cv_.wait(lk);
        }
    }
    return recv_cnt_;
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
    return codecs::uFromBE(key);
}

template <class Layout>
std::optional<TaskKey> BasicTaskScheduler<Layout>::frameKey(std::span<const std::uint8_t> frame) {
    if (frame.size() < Layout::kLengthOffset + 2) return std::nullopt;
    TaskKey key;
    std::copy_n(frame.begin() + FRAME_SRC_OFFSET, codecs::MAC_LEN, key.begin());
    key[6] = frame[Layout::kLengthOffset];
    key[7] = frame[Layout::kLengthOffset + 1];
    return key;
}

template <class Layout>
bool BasicTaskScheduler<Layout>::registry(const std::shared_ptr<Task>& task) {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    auto& slot = tasks_[packed(task->key())];
    if (slot && slot != task && slot->holdsKey()) return false;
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
