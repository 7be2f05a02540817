#include <ferrask/sram/sram.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/huge_pages.hpp>
#include <ferrask/platform/json_input.hpp>
#include <ferrask/wave/description.hpp>
#include <ferrask/platform/fileio.hpp>

namespace ferrask::sram {

namespace {

constexpr const char* kMd5Mismatch = "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配";
constexpr const char* kNotJsonCompliant = "Out of range float values are not JSON compliant";

// Fills a fragment of `len` bytes that starts at `start` up to whole
// addresses with its last sample, so the next fragment starts where its
// address says.
void padToAddress(Bytes& content, std::size_t start, std::size_t unit) {
    const std::size_t len = content.size() - start;
    const std::size_t rem = len % unit;
    if (rem == 0) return;
    const std::size_t fill = unit - rem;
    if (len >= 2 && len % 2 == 0) {
        const std::uint8_t lo = content[content.size() - 2];
        const std::uint8_t hi = content[content.size() - 1];
        for (std::size_t i = 0; i < fill / 2; ++i) {
            content.push_back(lo);
            content.push_back(hi);
        }
    } else {
        content.insert(content.end(), fill, std::uint8_t{0});
    }
}

// A new file that takes the place of `target` only when commit() renames it
// there; until then it is a hidden temporary in the same folder, removed if
// it is abandoned. Made with the permissions a plain create would give.
class ReplacingFile {
public:
    explicit ReplacingFile(std::filesystem::path target) : target_(std::move(target)) {
        static std::atomic<unsigned> serial{0};
        for (int attempt = 0;; ++attempt) {
            temp_ = target_.parent_path() /
                    fmt::format(".{}.{}-{}.tmp", target_.filename().string(), ::getpid(), serial++);
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) return;
            if (errno != EEXIST || attempt > 100) platform::raiseOsError(errno, target_);
        }
    }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(temp_.c_str());
    }

    void write(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) platform::raiseOsError(n < 0 ? errno : ENOSPC, target_);
            data = data.subspan(static_cast<std::size_t>(n));
        }
        // The content must be on disk before the name points at it.
        if (::fsync(fd_) != 0) platform::raiseOsError(errno, target_);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) platform::raiseOsError(errno, target_);
    }

    void commit() {
        if (::rename(temp_.c_str(), target_.c_str()) != 0) platform::raiseOsError(errno, target_);
        committed_ = true;
    }

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool committed_ = false;
};

bool allFinite(const Json& j) {
    if (j.is_number_float()) return std::isfinite(j.get<double>());
    if (j.is_structured()) {
        for (const Json& v : j)
            if (!allFinite(v)) return false;
    }
    return true;
}

std::string cellText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

const Json& member(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) throw ValueError(wave::kSramConfigDamaged);
    return *it;
}

}  // namespace

Sram::Sram(double samplerate, double clock, const Options& options)
    : samplerate_(samplerate), clock_(clock), ticksPerClock_(wave::samplesPerAddress(samplerate, clock)) {
    // samplesPerAddress guarantees a product above 0.5, so the quotient is
    // finite and at most 1024.
    baseAddress_ = static_cast<std::int64_t>(std::nearbyint(512.0 / (samplerate * clock)));
    currentAddress_ = baseAddress_;
    logger_ = platform::optionLogger(options);
}

Sram::Sram(const Options& options) : Sram(2e9, 4e-9, options) {}

void Sram::reset() {
    currentAddress_ = baseAddress_;
    wavelist_ = {};
}

void Sram::place(Quelbin fragment) {
    currentAddress_ = fragment.addressEnd() + 1;
    wavelist_.push_back(std::move(fragment));
}

Quelbin Sram::blankFragment(std::int64_t start, const Waver& waver, std::int64_t blank_length, std::optional<double> value) const {
    const auto stored = waver.storedWave();
    if (!stored) throw AttributeError("'" + waver.cls() + "' object has no attribute 'wave'");
    const auto n = static_cast<std::int64_t>(stored->size());
    if (!value) value = stored->empty() ? 0.0 : stored->back();
    if (std::isnan(*value)) throw ValueError("波形数据包含非数值(NaN)采样点");
    std::int64_t units = 0;
    if (__builtin_mul_overflow(BITWIDTH, blank_length, &units) || units > kMaxBlankSamples)
        throw OverflowError(fmt::format("blank_length超出范围: {}", blank_length));
    const std::int64_t count = std::max<std::int64_t>(0, units - n % BITWIDTH);
    wave::CulmoreOptions options;
    options.name = "blank_" + waver.name();
    options.rfsoc_flag = waver.rfsoc_flag();
    auto blank = std::make_shared<Culmore>(std::vector<double>(static_cast<std::size_t>(count), *value),
                                           std::move(options));
    return Quelbin(start, std::move(blank), 1, samplerate_, clock_);
}

void Sram::addWave(WaverPtr waver, double cycle, bool appendBlank, const BlankOptions& blank) {
    Quelbin fragment(currentAddress_, std::move(waver), cycle, samplerate_, clock_);
    if (!appendBlank) {
        place(std::move(fragment));
        return;
    }
    // Make the blank before placing anything, so a failure leaves the
    // builder as it was.
    Quelbin after = blankFragment(fragment.addressEnd() + 1, *fragment.waver(), blank.blank_length, blank.value);
    place(std::move(fragment));
    place(std::move(after));
}

void Sram::appendBlank(const Waver& waver, std::int64_t blank_length, std::optional<double> value) {
    place(blankFragment(currentAddress_, waver, blank_length, value));
}

void Sram::set_marker_setttings(MarkerSettings marker_settings) { markers_ = std::move(marker_settings); }

Bytes Sram::getSramContent(std::int64_t pkt_size) const {
    Bytes content;
    getSramContent(content, pkt_size);
    return content;
}

namespace {

// Bytes of the address space an image may fill: SRAM addresses are 24-bit
// and the image starts at BaseAddress.
std::size_t imageSpace(std::int64_t baseAddress, std::size_t unit) {
    constexpr std::int64_t kAddresses = std::int64_t{1} << 24;
    return static_cast<std::size_t>(std::max<std::int64_t>(0, kAddresses - baseAddress)) * unit;
}

[[noreturn]] void tooLarge(std::string_view what, std::size_t space) {
    throw ValueError(fmt::format("{}超出24位SRAM地址空间({}字节)", what, space));
}

// Pads a fragment's `len` bytes at `slot` to `padded` bytes, as padToAddress
// does at the end of a growing image.
void padSlot(std::uint8_t* slot, std::size_t len, std::size_t padded) {
    if (len >= 2 && len % 2 == 0) {
        for (std::size_t i = len; i + 1 < padded; i += 2) {
            slot[i] = slot[len - 2];
            slot[i + 1] = slot[len - 1];
        }
    } else {
        std::fill(slot + len, slot + padded, std::uint8_t{0});
    }
}

}  // namespace

unsigned Sram::threadsFor(std::size_t imageBytes) const {
    // Below this an image is built before threads would have started.
    constexpr std::size_t kThreadedImage = std::size_t{8} << 20;
    if (imageBytes < kThreadedImage || wavelist_.size() < 2) return 1;
    unsigned n = imageThreads_;
    if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    return static_cast<unsigned>(std::min<std::size_t>(n, wavelist_.size()));
}

void Sram::getSramContent(Bytes& content, std::int64_t pkt_size) const {
    if (pkt_size <= 0) throw ValueError(fmt::format("pkt_size必须是正整数: {}", pkt_size));
    const auto unit = static_cast<std::size_t>(2 * ticksPerClock_);
    const auto page = static_cast<std::uint64_t>(pkt_size);
    const std::size_t space = imageSpace(baseAddress_, unit);

    // The layout first, every size checked against the address space, so
    // that no size read from a file reaches an allocation.
    std::vector<std::size_t> offsets;
    offsets.reserve(wavelist_.size() + 1);
    std::size_t total = 0;
    for (const Quelbin& q : wavelist_) {
        offsets.push_back(total);
        const std::int64_t ticks = q.getTicks();
        if (ticks < 0 || static_cast<std::uint64_t>(ticks) > space / 2) tooLarge("波形" + q.name() + "的采样点数", space);
        const std::size_t bytes = (2 * static_cast<std::size_t>(ticks) + unit - 1) / unit * unit;
        if (bytes > space - total) tooLarge("SRAM镜像", space);
        total += bytes;
    }
    offsets.push_back(total);
    const std::uint64_t pad = total % page == 0 ? 0 : page - total % page;
    if (pad > space - total) tooLarge(fmt::format("按pkt_size={}填充后的SRAM镜像", pkt_size), space);
    const std::size_t size = total + static_cast<std::size_t>(pad);

    const unsigned threads = threadsFor(size);
    std::size_t fill = static_cast<std::size_t>(pad);
    if (threads <= 1 || !fillParallel(content, offsets, size, threads)) {
        // One allocation for the whole image, on huge pages where it is new:
        // every fragment writes straight into it.
        content.clear();
        platform::reserveHugePages(content, size);
        for (const Quelbin& q : wavelist_) {
            const std::size_t start = content.size();
            q.waver()->appendContent(q.cycle(), content);
            padToAddress(content, start, unit);
        }
        fill = static_cast<std::size_t>((page - content.size() % page) % page);
        content.insert(content.end(), fill, std::uint8_t{0});
    }
    if (fill != 0)
        logger_->warning(fmt::format("Sram文件大小不是{}的倍数, 填充{}个字节的'\\x00'", pkt_size, fill));
    if (!markers_.empty()) combineWithMarker(content);
}

bool Sram::fillParallel(Bytes& content, const std::vector<std::size_t>& offsets, std::size_t size,
                        unsigned threads) const {
    const std::size_t total = offsets.back();
    // A buffer kept from an earlier image keeps its memory and what it holds
    // up to `size`: every byte of that is written below. A new one is
    // reserved on huge pages; with small pages its first touch costs far
    // more than the whole fill.
    if (content.capacity() < size) {
        content.clear();
        platform::reserveHugePages(content, size);
    }
    if (content.size() > size) content.resize(size);
    // The vector can only grow by writing zeros, and on new memory that
    // first write also pays the page faults. This thread grows it a huge
    // page at a time while the others already write the fragments that lie
    // in what it has grown: the zeros cost the time of that one thread, not
    // a pass before the fragments start. `ready` is the size grown so far;
    // only this thread touches the vector itself, the others write through
    // `out` below `ready`.
    std::uint8_t* out = content.data();
    std::atomic<std::size_t> ready{content.size()};
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> mismatch{false};
    std::exception_ptr error;
    std::mutex errorMutex;

    auto grow = [&] {
        for (std::size_t at = content.size(); at < size;) {
            at = std::min(size, at + platform::kHugePageSize);
            content.resize(at);
            ready.store(at, std::memory_order_release);
            ready.notify_all();
        }
    };
    // Fragments are taken one at a time, in order, by whichever thread is
    // free. Each is written in place where its kind can; otherwise it is
    // made in a per-thread buffer and copied to its place.
    auto work = [&] {
        Bytes scratch;
        try {
            for (std::size_t i = next++; i < wavelist_.size() && !failed && !mismatch; i = next++) {
                for (std::size_t r = ready.load(std::memory_order_acquire); r < offsets[i + 1];
                     r = ready.load(std::memory_order_acquire))
                    ready.wait(r, std::memory_order_acquire);
                const Quelbin& q = wavelist_[i];
                const std::size_t slot = offsets[i + 1] - offsets[i];
                const std::int64_t ticks = q.getTicks();
                if (ticks >= 0 && static_cast<std::size_t>(ticks) <= slot / 2) {
                    const std::size_t len = 2 * static_cast<std::size_t>(ticks);
                    if (q.waver()->writeContent(q.cycle(), std::span<std::uint8_t>(out + offsets[i], len))) {
                        padSlot(out + offsets[i], len, slot);
                        continue;
                    }
                }
                scratch.clear();
                q.waver()->appendContent(q.cycle(), scratch);
                // A kind whose content disagrees with its tick count is laid
                // out by the plain path, which follows the content.
                if (scratch.size() > slot || slot - scratch.size() >= static_cast<std::size_t>(2 * ticksPerClock_)) {
                    mismatch = true;
                    return;
                }
                std::memcpy(out + offsets[i], scratch.data(), scratch.size());
                padSlot(out + offsets[i], scratch.size(), slot);
            }
        } catch (...) {
            std::lock_guard lock(errorMutex);
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads - 1);
        try {
            for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
        } catch (const std::system_error&) {
            // No more threads to be had: those started and this one do the
            // whole image.
        }
        grow();
        work();
    }
    if (error) std::rethrow_exception(error);
    if (mismatch) return false;
    std::fill(out + total, out + size, std::uint8_t{0});
    return true;
}

void Sram::combineWithMarker(Bytes& content) const {
    // A marker covers the whole address: every sample stored there.
    const auto unit = static_cast<std::size_t>(2 * ticksPerClock_);
    const std::size_t size = content.size();
    for (const auto& [entry, record] : markers_) {
        (void)entry;
        // Compared before subtracting: an address far below BaseAddress
        // must not overflow the difference.
        if (!record.sram_address || *record.sram_address < baseAddress_) continue;
        const std::int64_t offset = *record.sram_address - baseAddress_;
        if (static_cast<std::uint64_t>(offset) >= size / unit + 1) continue;
        const std::size_t start = static_cast<std::size_t>(offset) * unit;
        if (start >= size) continue;
        const std::size_t end = std::min(start + unit, size);
        if ((end - start) % 2 != 0) continue;  // not whole samples
        const std::int64_t m = record.marker.value_or(0);
        const std::uint8_t bit = (m == 1) ? 1 : 0;
        for (std::size_t i = start; i < end; i += 2)
            content[i] = static_cast<std::uint8_t>((content[i] & 0xFE) | bit);
    }
}

std::vector<Json> Sram::getSramTable() const {
    std::vector<Json> rows;
    rows.reserve(wavelist_.size());
    std::int64_t index = 0;
    for (const Quelbin& q : wavelist_) {
        const Json info = q.getInfo();
        Json row = Json::array({++index, q.name(), info["addressStart"], info["addressEnd"], info["cycle"], q.cls()});
        const Waver* w = q.waver().get();
        if (w->kind().derivesFrom(wave::FileWaver::classKind())) {
            row.push_back(wave::field(info, "datafile"));
        } else if (w->kind().derivesFrom(Culmore::classKind())) {
            row.push_back(wave::field(info, "data"));
        } else {
            for (const char* key : {"freq", "samplerate", "amplitude", "phase", "bias"})
                row.push_back(wave::field(info, key));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

AddressList Sram::getSramAddressList() const {
    AddressList list;
    for (const Quelbin& q : wavelist_) list.set(q.name(), AddressPair{q.addressStart(), q.addressEnd()});
    return list;
}

std::vector<platform::TextTable> Sram::printSramTable(std::ostream& f) const {
    platform::TextTable table(
        {"序号", "波形名称", "sram表中起始地址", "sram表中结束地址", "周期数目", "波形类型"});
    for (const Json& row : getSramTable()) {
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < 6; ++i) cells.push_back(cellText(row[i]));
        table.addRow(std::move(cells));
    }
    // render() ends with a line end.
    table.render(f);
    return {table};
}

void Sram::writeSram(const std::filesystem::path& filename) const {
    Json waves = Json::array();
    for (const Quelbin& q : wavelist_) {
        q.waver()->checkStorable();
        waves.push_back(q.getInfo());
    }
    if (!allFinite(waves)) throw ValueError(kNotJsonCompliant);

    const std::filesystem::path dataName = filename.stem().string() + ".sram";
    const std::filesystem::path dataPath = filename.parent_path() / dataName;
    if (filename.filename() == dataName)
        throw ValueError("sram配置文件" + filename.string() + "与sram数据文件同名");
    const Bytes image = getSramContent();

    Json doc = Json::object();
    doc["datafile"] = dataName.string();
    doc["md5"] = quisk(image);
    doc["waves"] = std::move(waves);
    std::string text;
    try {
        text = doc.dump(4, ' ', true);
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(e.what());  // a name that is not valid UTF-8
    }

    // Both files are written in full beside their targets before either
    // replaces anything, data first: a failure (a full disk) leaves the
    // previous pair as it was, and a reader never sees a new configuration
    // with an old data file.
    ReplacingFile data(dataPath);
    data.write(image);
    ReplacingFile config(filename);
    config.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    data.commit();
    config.commit();
}

std::filesystem::path Sram::parseSram(const std::filesystem::path& filename) {
    reset();
    if (filename.extension() != ".json")
        throw ValueError("sram配置文件" + filename.string() + "不是json格式文件");

    Json doc;
    try {
        doc = platform::parseJson<Json>(platform::readTextFile(filename, {.maxBytes = kMaxSramConfigBytes}));
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(e.what());
    }
    if (!doc.is_object()) throw ValueError(wave::kSramConfigDamaged);

    const Json& datafile = member(doc, "datafile");
    if (!datafile.is_string()) throw ValueError(wave::kSramConfigDamaged);
    const std::filesystem::path dataPath = storedDataPath(filename, datafile.get_ref<const std::string&>());

    const Json& md5 = member(doc, "md5");
    if (!md5.is_string()) throw ValueError(wave::kSramConfigDamaged);
    if (md5.get_ref<const std::string&>() != quisk(dataPath)) throw FileNotFoundError(kMd5Mismatch);

    const Json& waves = member(doc, "waves");
    if (!waves.is_array()) throw ValueError(wave::kSramConfigDamaged);

    for (const Json& element : waves) {
        const std::int64_t addressStart = wave::integerField(element, "addressStart");
        const double cycle = wave::numberField(element, "cycle");
        (void)wave::textField(element, "name");
        const std::string cls = wave::textField(element, "class");

        const wave::WaverKind* kind = Waver::getWaverClassbyName(cls);
        if (!kind) {
            logger_->warning("Could not find the waver class for " + cls + " pass this fragment");
            continue;
        }
        if (!kind->derivesFrom(wave::FileWaver::classKind()) && !kind->derivesFrom(wave::FunctionWaver::classKind()) &&
            !kind->derivesFrom(Culmore::classKind()))
            throw NotImplementedError("无法解析的实例类型, " + cls);
        // Whatever a derived file kind does with it, a stored file name
        // must not lead outside the configuration's folder.
        if (kind->derivesFrom(wave::FileWaver::classKind())) (void)wave::descriptionDataFile(element);
        // File waves whose data the working directory lacks read it beside
        // the configuration.
        const wave::DescriptionFolder folder(filename.parent_path());
        Quelbin fragment(addressStart, kind->fromDescription(element), cycle, samplerate_, clock_);
        currentAddress_ = std::max(currentAddress_, fragment.addressEnd() + 1);
        wavelist_.push_back(std::move(fragment));
    }
    logger_->info(fmt::format("Parse wavers complited, total {} wavers parsed", wavelist_.size()));
    return dataPath;
}

}  // namespace ferrask::sram
