/*
 * Holds the parts that socket transports share. Received payloads go into one growing byte block,
 * with a list of end offsets that marks where each payload stops. The base transport supplies
 * default armed receives, which simply call the transport's own batch receive when waited on, and
 * keeps two settings that other threads may change: the forwarding word, which is atomic, and the
 * peer text, which is under a mutex. The rest turns time-outs into poll waits, words errors and
 * warnings, and owns file descriptors.
 */
#include <ferrask/infrastructure/transport.hpp>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <ostream>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/infrastructure/large_block.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

namespace detail {

// Takes room for the bytes in use only, not for the other block's spare capacity. An empty source
// may have a null pointer, which memcpy must not be given.
ByteBlock::ByteBlock(const ByteBlock& other) {
    reserve(other.size_);
    if (other.size_ != 0) std::memcpy(data_, other.data_, other.size_);
    size_ = other.size_;
}

ByteBlock::ByteBlock(ByteBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBlock& ByteBlock::operator=(const ByteBlock& other) {
    if (this != &other) {
        // The copy is made first, so a failed allocation leaves this block as it was.
        ByteBlock copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ByteBlock& ByteBlock::operator=(ByteBlock&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

ByteBlock::~ByteBlock() { release(); }

void ByteBlock::release() noexcept {
    // The capacity goes along with the pointer, so it must still hold the block's size here; clear
    // it only afterwards.
    releaseLarge(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    size_ = 0;
}

void ByteBlock::grow(std::size_t capacity) {
    // realloc also serves the first allocation, when data_ is null. If it fails, the old block is
    // still valid and still owned by data_.
    if (capacity < kLargeBlockPage && capacity_ < kLargeBlockPage) {
        // Small blocks stay on the heap, which grows them in place where it can.
        auto* p = static_cast<std::uint8_t*>(std::realloc(data_, capacity));
        if (!p) throw std::bad_alloc();
        data_ = p;
        capacity_ = capacity;
        return;
    }
    // A large block: warm memory given back by an earlier buffer of the
    // size where there is one, else fresh pages advised for huge pages.
    auto* p = static_cast<std::uint8_t*>(allocateLarge(capacity));
    if (size_ != 0) std::memcpy(p, data_, size_);
    releaseLarge(data_, capacity_);
    data_ = p;
    // The size recorded is the rounded one, not the one asked for, so room() offers the whole
    // block and release() passes that size back.
    capacity_ = largeBlockSize(capacity);
}

bool ByteBlock::prefault([[maybe_unused]] std::size_t from, [[maybe_unused]] std::size_t to) const noexcept {
#ifdef MADV_POPULATE_WRITE
    to = std::min(to, capacity_);
    if (from >= to) return true;
    // The masks below need a power of two, which a page size is. With 4096-byte pages, addresses
    // 5000 to 13000 shrink to 8192 to 12288, one whole page.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Whole pages of this block only: the partial pages at either end may be
    // shared with other memory, and get their faults when written.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data_ + from) + page - 1) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(data_ + to) & ~(page - 1);
    if (end <= begin) return true;
    // Populating for write keeps the bytes already there, so it can run beside appends. A kernel
    // without this advice fails with another error, and the result is then false.
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0) return true;
    // Interrupted: the pages not mapped yet fault when written, as without.
    return errno == EINTR;
#else
    return false;
#endif
}

void ByteBlock::reserve(std::size_t bytes) {
    if (bytes > capacity_) grow(bytes);
}

// The bytes must lie outside this block, since growing may give the old memory back before the
// copy reads it.
void ByteBlock::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > capacity_ - size_) {
        // Tested by subtraction, so the sum in the next step cannot wrap around.
        if (bytes.size() > SIZE_MAX / 2 - size_) throw std::bad_alloc();
        // Doubling keeps the number of copies low over many appends. With 200 of 256 bytes used,
        // 100 more need 300 and the block grows to 512; a first append of 10 bytes gets 256.
        grow(std::max({size_ + bytes.size(), capacity_ * 2, std::size_t{256}}));
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

}  // namespace detail

PayloadList::PayloadList(std::initializer_list<Bytes> payloads) {
    std::size_t bytes = 0;
    for (const auto& p : payloads) bytes += p.size();
    reserve(payloads.size(), bytes);
    for (const auto& p : payloads) push_back(p);
}

void PayloadList::push_back(std::span<const std::uint8_t> payload) {
    data_.append(payload);
    // Recorded after the append, so a failed one leaves no entry. Payloads of 3, 0 and 5 bytes
    // give ends 3, 3 and 8; the empty one still counts as an element.
    ends_.push_back(data_.size());
}

void PayloadList::reserve(std::size_t count, std::size_t bytes) {
    ends_.reserve(count);
    data_.reserve(bytes);
}

void PayloadList::reserveBatch(std::int64_t count, std::int64_t each) {
    constexpr std::int64_t kMaxReserve = std::int64_t{256} << 20;
    // `each` is clamped first because it is the divisor in the next step. The product then stays
    // within the limit: a million payloads of 1024 bytes are cut to 262144.
    each = std::clamp<std::int64_t>(each, 1, kMaxReserve);
    count = std::clamp<std::int64_t>(count, 0, kMaxReserve / each);
    reserve(static_cast<std::size_t>(count), static_cast<std::size_t>(count * each));
}

void PayloadList::clear() noexcept {
    data_.clear();
    ends_.clear();
}

std::vector<Bytes> PayloadList::toVector() const {
    std::vector<Bytes> out;
    out.reserve(size());
    for (const auto p : *this) out.emplace_back(p.begin(), p.end());
    return out;
}

bool operator==(const PayloadList& a, const PayloadList& b) {
    // The ends must match too: payloads of 1 and 2 bytes can hold the same bytes in a row as
    // payloads of 2 and 1.
    return a.ends_ == b.ends_ && std::ranges::equal(a.bytes(), b.bytes());
}

bool operator==(const PayloadList& a, const std::vector<Bytes>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (!std::ranges::equal(a[i], b[i])) return false;
    }
    return true;
}

void PrintTo(const PayloadList& list, std::ostream* os) {
    *os << "{";
    for (std::size_t i = 0; i < list.size(); ++i) *os << (i ? ", " : "") << list[i].size() << " bytes";
    *os << "}";
}

ArmedReceive::~ArmedReceive() = default;

namespace {

// A transport whose socket keeps every reply until it is read has nothing to
// register: waiting is receiving.
class QueuedArmedReceive final : public ArmedReceive {
public:
    QueuedArmedReceive(Transport& t, std::int64_t type_len, std::int64_t batch_size)
        : t_(t), type_len_(type_len), left_(batch_size) {}
    RecvBatch wait(std::optional<double> timeout) override {
        // Once the batch has been handed out in full, a further wait returns empty at once instead
        // of asking the transport for zero payloads.
        if (cancelled_ || left_ < 1) return {};
        RecvBatch batch = t_.recv_batch_by_type(type_len_, left_, timeout);
        // Only what is still lacking is asked for next time: 10 wanted and 4 received leaves 6.
        left_ -= batch.count;
        return batch;
    }
    void cancel() override { cancelled_ = true; }
    void extend(std::int64_t more) override {
        // The subtraction tests for overflow before adding. With 4 left, any `more` above
        // INT64_MAX - 4 gives INT64_MAX.
        if (more > 0) left_ = more > INT64_MAX - left_ ? INT64_MAX : left_ + more;
    }

private:
    Transport& t_;
    std::int64_t type_len_;
    std::int64_t left_;
    std::atomic<bool> cancelled_ = false;
};

}  // namespace

// The result keeps a reference to this transport and takes nothing from the socket until its wait.
std::unique_ptr<ArmedReceive> Transport::arm(std::int64_t type_len, std::int64_t batch_size) {
    return std::make_unique<QueuedArmedReceive>(*this, type_len, batch_size);
}

std::unique_ptr<ArmedReceive> Transport::arm_into(std::int64_t type_len, std::int64_t batch_size, RecvBatch) {
    return arm(type_len, batch_size);
}

std::unique_ptr<ArmedReceive> Transport::arm_extensible(std::int64_t type_len, std::int64_t batch_size) {
    return arm(type_len, batch_size);
}

std::unique_ptr<ArmedReceive> Transport::listen(std::int64_t type_len, std::int64_t) {
    // arm is virtual, so a transport that overrides only arm gets its own kind of receive here.
    auto armed = arm(type_len, kListenBatch);
    armed->setQuiet(true);
    return armed;
}

void Transport::recv_batch_into(RecvBatch& out, std::int64_t type_len, std::int64_t batch_size,
                                std::optional<double> timeout) {
    // Emptied before the receive, so if that throws the caller does not find the previous batch in
    // `out`.
    out.payloads.clear();
    out.count = 0;
    out = recv_batch_by_type(type_len, batch_size, timeout);
}

namespace {
// The flag sits just above the 48 address bits, so a word with forwarding on differs from 0,
// whatever the address.
constexpr std::uint64_t kForwardingOn = std::uint64_t{1} << 48;
}  // namespace

void Transport::forwardThrough(std::optional<codecs::MacAddress> transit) noexcept {
    const std::uint64_t word = transit ? kForwardingOn | codecs::uFromLE(*transit) : 0;
    transit_.store(word, std::memory_order_release);
}

std::optional<codecs::MacAddress> Transport::transit() const noexcept {
    // One load yields flag and address together, so a reader cannot pair the flag of one setting
    // with the address of another.
    const std::uint64_t word = transit_.load(std::memory_order_acquire);
    if (!(word & kForwardingOn)) return std::nullopt;
    const auto bytes = codecs::uto8bLE(word);
    // The word unpacks to 8 bytes. The flag lies in byte 6, outside the 6 bytes that make up the
    // address.
    return codecs::fitMac(bytes);
}

void Transport::describePeer(std::string description) {
    std::shared_ptr<const std::string> next;
    if (!description.empty()) next = std::make_shared<const std::string>(std::move(description));
    std::lock_guard guard(peer_mu_);
    // The swap leaves the old text in `next`, which was declared before the guard and so is freed
    // after the lock is released. A reader that already holds the old pointer keeps its text
    // alive.
    peer_.swap(next);
}

std::shared_ptr<const std::string> Transport::peerDescription() const {
    std::lock_guard guard(peer_mu_);
    return peer_;
}

std::string Transport::withPeer(std::string line) const {
    const auto described = peerDescription();
    return net::withPeer(std::move(line), described.get());
}

}  // namespace ferrask::infrastructure

namespace ferrask::infrastructure::net {

std::string withPeer(std::string line, const std::string* peer) {
    if (peer && !peer->empty()) {
        line += "; ";
        line += *peer;
    }
    return line;
}

// Takes the error number as an argument, so callers pass errno before another call can change it.
void throwOsError(int err) { throw ConnectionError(fmt::format("[Errno {}] {}", err, std::strerror(err))); }

std::string timeoutWarning(double seconds) {
    // The size limit keeps the cast within long long; infinite, NaN and very large values print as
    // floating point below.
    if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 1e15) {
        return fmt::format("recvByType timeout: {}s", static_cast<long long>(seconds));
    }
    return fmt::format("recvByType timeout: {}s", seconds);
}

std::optional<int> receiveBufferOption(const Options& options) {
    const auto bytes = options.optInt("receive_buffer", "receive_buffer must be a number of bytes");
    if (!bytes) return std::nullopt;
    if (*bytes < 1 || *bytes > kMaxReceiveBuffer) {
        throw ValueError(fmt::format("receive_buffer must be 1 to {} bytes, not {}", kMaxReceiveBuffer, *bytes));
    }
    // The upper limit, 268435456, fits an int, so the cast loses nothing.
    return static_cast<int>(*bytes);
}

std::string shortfallWarning(std::int64_t batch_size, std::int64_t count) {
    return fmt::format("{} pkts should be captured, but only {} captured", batch_size, count);
}

Deadline::Deadline(std::optional<double> seconds) : seconds_(seconds), start_(std::chrono::steady_clock::now()) {
    // Comparisons with NaN are false, so such a time-out would never expire. Positive infinity
    // becomes no limit, while negative infinity stays and has expired at once.
    if (seconds_ && std::isnan(*seconds_)) throw ValueError("timeout must be a number, not nan");
    if (seconds_ && std::isinf(*seconds_) && *seconds_ > 0) seconds_.reset();
}

bool Deadline::expired() const {
    if (!seconds_) return false;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    // Strictly greater: a time-out of 0 has not expired while the clock still reads its starting
    // value.
    return elapsed.count() > *seconds_;
}

std::optional<double> Deadline::remaining() const {
    if (!seconds_) return std::nullopt;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    return std::max(0.0, *seconds_ - elapsed.count());
}

int pollMillis(std::optional<double> seconds) {
    if (!seconds || (std::isinf(*seconds) && *seconds > 0)) return -1;
    const double ms = *seconds * 1000.0;
    // The range is tested before the cast, which is undefined for values an int cannot hold.
    // 0.0004 s is 0.4 ms and rounds up to 1; cut to 0, poll would not wait at all.
    return ms <= 0 ? 0 : ms >= INT_MAX ? INT_MAX : static_cast<int>(std::ceil(ms));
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
            // What is left is worked out afresh each round, so interruptions do not stretch the
            // total wait.
            wait_ms = pollMillis(*seconds - elapsed.count());
        }
        const int rc = poll(&p, 1, wait_ms);
        // poll also reports errors and hang-ups this way; the caller's next read then meets them.
        if (rc > 0) return true;
        if (rc < 0) {
            if (errno == EINTR) continue;
            throwOsError(errno);
        }
        if (wait_ms == 0) return false;
        // A full INT_MAX slice says nothing about the deadline, so the loop goes on. Thirty days
        // are 2592000000 ms: the first slice covers 2147483647 and the second the rest.
        if (wait_ms != INT_MAX) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed.count() >= *seconds) return false;
        }
    }
}

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Marks the object empty, so a later reset or the destructor does not close a number the
    // system may have given out again.
    fd_ = -1;
}

}  // namespace ferrask::infrastructure::net
