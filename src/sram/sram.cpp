#include "sram/sram.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include "platform/errors.hpp"
#include "wave/description.hpp"
#include "wave/fileio.hpp"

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

// Large images are written once, front to back, into fresh memory: asking
// for huge pages spares the kernel hundreds of small page faults per MiB.
void adviseHugePages(Bytes& buffer) {
#ifdef __linux__
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (buffer.capacity() < 2 * kHuge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + buffer.capacity()) & ~(kHuge - 1);
    // Only advice: a kernel without huge pages says no and nothing changes.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)buffer;
#endif
}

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
    logger_ = options.getLogger("logger");
    if (!logger_) logger_ = platform::LOGGER();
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
    if (__builtin_mul_overflow(BITWIDTH, blank_length, &units) || units > (std::int64_t{1} << 32))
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

void Sram::getSramContent(Bytes& content, std::int64_t pkt_size) const {
    if (pkt_size <= 0) throw ValueError(fmt::format("pkt_size必须是正整数: {}", pkt_size));
    const auto unit = static_cast<std::size_t>(2 * ticksPerClock_);
    const auto page = static_cast<std::size_t>(pkt_size);

    // One allocation for the whole image: every fragment writes straight
    // into it.
    std::size_t estimate = 0;
    for (const Quelbin& q : wavelist_) {
        const auto bytes = 2 * static_cast<std::size_t>(q.getTicks());
        estimate += (bytes + unit - 1) / unit * unit;
    }
    content.clear();
    content.reserve(estimate + page);
    adviseHugePages(content);

    for (const Quelbin& q : wavelist_) {
        const std::size_t start = content.size();
        q.waver()->appendContent(q.cycle(), content);
        padToAddress(content, start, unit);
    }

    const std::size_t size = content.size();
    if (size % page != 0) {
        const std::size_t pad = page - size % page;
        logger_->warning(fmt::format("Sram文件大小不是{}的倍数, 填充{}个字节的'\\x00'", pkt_size, pad));
        content.insert(content.end(), pad, std::uint8_t{0});
    }
    if (!markers_.empty()) combineWithMarker(content);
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
        if (const auto* file = dynamic_cast<const wave::FileWaver*>(q.waver().get());
            file && !wave::isBareFileName(file->data_file()))
            throw ValueError("FileWaver的数据文件必须是不含路径的文件名: " + file->data_file());
        waves.push_back(q.getInfo());
    }
    if (!allFinite(waves)) throw ValueError(kNotJsonCompliant);

    const Bytes image = getSramContent();
    const std::filesystem::path dataName = filename.stem().string() + ".sram";
    const std::filesystem::path dataPath = filename.parent_path() / dataName;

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

    wave::writeFile(dataPath, image);
    wave::writeFile(filename, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::filesystem::path Sram::parseSram(const std::filesystem::path& filename) {
    reset();
    if (filename.extension() != ".json")
        throw ValueError("sram配置文件" + filename.string() + "不是json格式文件");

    Json doc;
    try {
        doc = Json::parse(wave::readTextFile(filename));
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(e.what());
    }
    if (!doc.is_object()) throw ValueError(wave::kSramConfigDamaged);

    const Json& datafile = member(doc, "datafile");
    if (!datafile.is_string() || !wave::isBareFileName(datafile.get_ref<const std::string&>()))
        throw ValueError(wave::kSramConfigDamaged);
    const std::filesystem::path dataPath = filename.parent_path() / datafile.get<std::string>();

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
        Quelbin fragment(addressStart, kind->fromDescription(element), cycle, samplerate_, clock_);
        currentAddress_ = std::max(currentAddress_, fragment.addressEnd() + 1);
        wavelist_.push_back(std::move(fragment));
    }
    logger_->info(fmt::format("Parse wavers complited, total {} wavers parsed", wavelist_.size()));
    return dataPath;
}

}  // namespace ferrask::sram
