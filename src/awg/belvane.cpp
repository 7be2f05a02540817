#include <ferrask/awg/belvane.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <array>
#include <exception>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ferrask/infrastructure/batch_send.hpp>
#include <ferrask/infrastructure/krenwith.hpp>
#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/fileio.hpp>
#include <ferrask/platform/json_input.hpp>
#include <ferrask/skelvin/compiler.hpp>
#include <ferrask/sram/quisk.hpp>

namespace ferrask::awg {

namespace reg = platform::registry;

namespace {

constexpr std::int64_t kMaxAddress = SRAM_ADR_MAX - 1;  // bits 0..10 of the header
constexpr std::int64_t kIqBitPages = 1024;              // first page whose bit 10 is set
// The synchronisation test's wait for its reply on a board configured for
// UDP, whatever time-out the caller gives.
constexpr double kUdpReplyWait = 3.0;
// Reports the overflow watch keeps between two of its slices: enough for
// any board's reports in a slice, and a bound on what a flood can pile up.
constexpr std::int64_t kWatchHold = 1024;

std::optional<Bytes> first(const infrastructure::RecvBatch& batch) {
    if (batch.count < 1) return std::nullopt;
    std::span<const std::uint8_t> p = batch.payloads[0];
    return Bytes(p.begin(), p.end());
}

std::int64_t decimalPart(std::string_view part) { return infrastructure::detail::portNumber(part); }

// The extension of the file name: its last dot and what follows, leading
// dots of the name not counting ("..sram" and ".jt" have none).
std::string extensionOf(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t first = name.find_first_not_of('.');
    if (first == std::string::npos) return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < first) return {};
    return name.substr(dot);
}

constexpr const char* kSizeWarning = "文件大小异常，格式有误";

}  // namespace

std::optional<Bytes> SRAMreader(const std::filesystem::path& filename) {
    const std::string ext = extensionOf(filename);
    Bytes data;
    std::string digest;
    if (ext == ".json") {
        nlohmann::json doc;
        try {
            doc = platform::parseJson<nlohmann::json>(
                platform::readTextFile(filename, {.maxBytes = sram::kMaxSramConfigBytes}));
        } catch (const nlohmann::json::exception& e) {
            throw ValueError(e.what());
        }
        if (!doc.is_object()) throw TypeError("list indices must be integers or slices, not str");
        const auto datafile = doc.find("datafile");
        const auto md5 = doc.find("md5");
        if (datafile == doc.end() || md5 == doc.end() || !datafile->is_string()) {
            throw ValueError("sram配置文件损坏");
        }
        data = sram::readStoredData(sram::storedDataPath(filename, datafile->get_ref<const std::string&>()));
        if (!md5->is_string() || md5->get<std::string>() != sram::quisk(data)) {
            throw FileNotFoundError("sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配");
        }
    } else if (ext == ".sram") {
        data = platform::readBinaryFile(filename, {.maxBytes = sram::kMaxSramDataBytes});
    } else {
        platform::LOGGER()->warning(ext + "文件类型不匹配，请使用.sram文件或sram配置文件");
        return std::nullopt;
    }
    if (data.size() % 1024 != 0) {
        platform::LOGGER()->warning(kSizeWarning);
        return std::nullopt;
    }
    return data;
}

std::optional<Bytes> JTreader(const std::filesystem::path& filename) {
    const std::string ext = extensionOf(filename);
    // A missing file fails whatever its name says.
    auto data = platform::readBinaryFile(filename, {.maxBytes = skelvin::kMaxJtFileBytes});
    if (ext != ".jt") {
        platform::LOGGER()->warning(ext + "文件类型不匹配，请使用.jt文件");
        return std::nullopt;
    }
    if (data.size() < JT_COUNTERS || (data.size() - JT_COUNTERS) % JT_BLOCK != 0) {
        platform::LOGGER()->warning(kSizeWarning);
        return std::nullopt;
    }
    return data;
}

namespace {

// The packets of one upload as views: a header word per packet (kept here)
// and pieces of the caller's image and of one zero page. One per thread,
// reused, so an upload allocates nothing once its thread has made one as
// long; an upload fills and sends it before it returns.
class UploadBatch {
public:
    // Room for `packets` packets of at most `page` bytes after the header.
    void begin(std::size_t packets, std::size_t page) {
        headers_.resize(packets);
        payloads_.clear();
        payloads_.reserve(packets);
        if (zeros_.size() < page) zeros_.assign(page, 0);
    }
    // The next packet: the header word, zeros, `bytes`, zeros.
    void add(std::uint64_t header, std::span<const std::uint8_t> bytes, std::size_t zeros_before,
             std::size_t zeros_after) {
        auto& h = headers_[payloads_.size()];
        const auto word = codecs::uto2bLE(static_cast<std::int64_t>(header));
        h = {word[0], word[1]};
        const std::span<const std::uint8_t> zeros(zeros_);
        payloads_.push_back({{std::span<const std::uint8_t>(h), zeros.first(zeros_before), bytes,
                              zeros.first(zeros_after)}});
    }
    std::span<const infrastructure::GatheredPayload> payloads() const noexcept { return payloads_; }

private:
    std::vector<std::array<std::uint8_t, 2>> headers_;
    std::vector<infrastructure::GatheredPayload> payloads_;
    Bytes zeros_;
};

UploadBatch& uploadBatch() {
    thread_local UploadBatch batch;
    return batch;
}

}  // namespace

void FairMutex::lock() {
    std::unique_lock l(m_);
    const std::uint64_t ticket = next_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
    {
        std::lock_guard l(m_);
        ++serving_;
    }
    cv_.notify_all();
}

belvane::belvane(std::string host, const Options& options, const infrastructure::TransportFactory& factory)
    : Corvath(std::move(host), options, factory),
      registry_(options),
      parameter_(options),
      tarnel_(options),
      dds_(srate_, options),
      nettrow_(options),
      pulse_width_(options),
      baselength_(version_ == RFSOC_VERSION ? RFSOC_BASE : LEGECY_BASE) {
    // On "v5" bit 11 holds channel / 8 and bit 12 is the pong select, so
    // channel 16 would be channel 0's pong memory; elsewhere channel % 8
    // takes bits 14..15 and channel 4 would need bit 16.
    const std::int64_t carried = version_ == RFSOC_VERSION ? 16 : 4;
    if (n_channels_ > carried) {
        throw ValueError(fmt::format("通道数{}超出上传包头的通道位，最多{}个", n_channels_, carried));
    }
}

belvane::~belvane() {
    try {
        stop_overflow_watch();
    } catch (...) {
        // A destructor has no one to hand the watch's error to.
    }
}

void belvane::close() {
    try {
        stop_overflow_watch();
    } catch (const std::exception& e) {
        logger_->error("Overflow watch of " + host_ + " ended with an error: " + e.what());
    }
    Corvath::close();
}

void belvane::checkChannel(std::int64_t channel) const {
    if (channel < 0 || channel >= n_channels_) {
        throw ValueError(fmt::format("通道设置错误，值需为0-{}的整型", n_channels_ - 1));
    }
}

std::int64_t belvane::readbackType() const {
    // The configured kind decides, not the transport built: a "v9" board
    // runs UDP whatever kind is configured, yet awaits the 72-byte reply
    // only when configured as "krenwith".
    return socket_type_ == "krenwith" && version_ != "v3" ? REG_READBACK_UDP : REG_READBACK;
}

std::optional<Bytes> belvane::readback(std::int64_t channel, double timeout) {
    std::lock_guard guard(lock_);
    const Bytes request = parameter_.readback(static_cast<int>(channel));
    auto armed = arm(readbackType(), 1);
    send(request, Options{{"timeout", timeout}});
    logger_->info("Send readback option to " + host_);
    return first(armed->wait(timeout));
}

bool belvane::reset(std::int64_t channel) {
    const Bytes packet = registry_.reset(channel);
    bool sent = false;
    {
        std::lock_guard guard(lock_);
        sent = send(packet);
    }
    logger_->info("Send reset option to " + host_);
    return sent;
}

// ---- uploads

std::uint16_t belvane::channelWord(std::int64_t channel, std::optional<std::int64_t> ping_pong, bool iq) const {
    const int s = version_ == RFSOC_VERSION ? 13 : 14;
    std::uint32_t word = (static_cast<std::uint32_t>(channel % 8) << s) | (static_cast<std::uint32_t>(channel / 8) << 11);
    if (ping_pong == 1) word |= 1u << (s - 1);
    if (iq) word |= 1u << (s - 3);
    // Fits: the constructor refused channel counts the header cannot carry.
    return static_cast<std::uint16_t>(word);
}

void belvane::logUploadFailure(bool sram, std::int64_t channel, std::string_view reason) const {
    if (sram) {
        logFailure(fmt::format("Write sram file to {}-ch-{} failed, because of {}", host_, channel, reason));
    } else {
        logFailure(fmt::format("Write jump table to {}=ch-{} failed, because of {}", host_, channel, reason));
    }
}

bool belvane::flushSramContent(std::span<const std::uint8_t> content, const SramUploadArgs& args) {
    checkChannel(args.channel);
    try {
        return sendSram(content, args);
    } catch (const std::exception& e) {
        logUploadFailure(true, args.channel, e.what());
        return false;
    }
}

bool belvane::sendSram(std::span<const std::uint8_t> content, const SramUploadArgs& args) {
    const bool iq = args.iq_choose == 1;
    if (iq && version_ != RFSOC_VERSION) throw ValueError("进行iq片选，version号需要为v5，rfsoc版本");
    const std::int64_t pkt = args.pkt_size.value;
    if (pkt <= 0) throw ValueError(fmt::format("pkt_size设置错误，需为正整数：{}", pkt));
    const std::uint16_t word = channelWord(args.channel, args.ping_pong, iq);

    const std::uint64_t prefix = PREFIX_LENGTH;
    const std::uint64_t total = prefix + content.size();
    const std::uint64_t page = static_cast<std::uint64_t>(pkt);
    const std::uint64_t pages = total / page + (total % page != 0);
    if (pages > static_cast<std::uint64_t>(SRAM_ADR_MAX)) {
        throw ValueError(fmt::format("sram数据超出范围：{}页，每通道最多{}页", pages, SRAM_ADR_MAX));
    }
    if (iq && pages > static_cast<std::uint64_t>(kIqBitPages)) {
        throw ValueError(fmt::format("进行iq片选时页号需小于{}：{}页", kIqBitPages, pages));
    }

    // Every page goes out as views of what is already here: its header word,
    // then the prefix zeros, image bytes and zero padding it covers. The
    // image is never copied into packets, and the upload is one batch.
    UploadBatch& batch = uploadBatch();
    batch.begin(pages, page);
    for (std::uint64_t k = 0; k < pages; ++k) {
        const std::uint64_t start = k * page;
        const std::uint64_t end = start + page;
        // Overlap of the page with the image, in buffer offsets.
        const std::uint64_t lo = std::max(start, prefix);
        const std::uint64_t hi = std::min(end, total);
        if (lo >= hi) {
            batch.add(word | k, {}, page, 0);
        } else {
            batch.add(word | k, content.subspan(lo - prefix, hi - lo), lo - start, end - hi);
        }
    }
    std::lock_guard guard(lock_);
    infrastructure::sendBatch(get_sock(), batch.payloads());
    logger_->info(fmt::format("Write sram file to {}-ch-{}, total {} bytes", host_, args.channel, pages * page));
    return true;
}

bool belvane::flushSkelvinContent(std::span<const std::uint8_t> content, const JumpTableUploadArgs& args) {
    checkChannel(args.channel);
    try {
        return sendSkelvin(content, args);
    } catch (const std::exception& e) {
        logUploadFailure(false, args.channel, e.what());
        return false;
    }
}

bool belvane::sendSkelvin(std::span<const std::uint8_t> content, const JumpTableUploadArgs& args) {
    const std::uint16_t word = channelWord(args.channel, args.ping_pong, false);
    if (content.size() < JT_COUNTERS || (content.size() - JT_COUNTERS) % JT_ENTRY != 0) {
        throw ValueError(fmt::format("jump table长度异常：{}字节，需为16字节计数器加整条9字节指令", content.size()));
    }
    const std::size_t entries = (content.size() - JT_COUNTERS) / JT_ENTRY;
    // The counter block always travels, with at least one block of entries.
    const std::size_t blocks = std::max<std::size_t>(1, (entries + JT_BLOCK_ENTRIES - 1) / JT_BLOCK_ENTRIES);
    const std::int64_t last = args.adstart + static_cast<std::int64_t>((blocks - 1) * JT_BLOCK_ENTRIES);
    if (args.adstart < 0 || last > kMaxAddress) {
        throw ValueError(fmt::format("jump table地址超出范围：{}-{}，需为0-{}", args.adstart, last, kMaxAddress));
    }

    std::int64_t address = args.adstart;
    UploadBatch& batch = uploadBatch();
    batch.begin(blocks, JT_COUNTERS + JT_BLOCK);
    for (std::size_t k = 0; k < blocks; ++k) {
        // Packet 0 carries content [0, 592), packet k >= 1 content
        // [16 + 576k, 16 + 576(k + 1)), zero-filled past the end.
        const std::size_t start = k == 0 ? 0 : JT_COUNTERS + k * JT_BLOCK;
        const std::size_t length = k == 0 ? JT_COUNTERS + JT_BLOCK : JT_BLOCK;
        const std::size_t have = start < content.size() ? std::min(length, content.size() - start) : 0;
        const auto bytes = have == 0 ? std::span<const std::uint8_t>() : content.subspan(start, have);
        batch.add(static_cast<std::uint64_t>(word | address), bytes, 0, length - have);
        address += static_cast<std::int64_t>(JT_BLOCK_ENTRIES);
    }
    std::lock_guard guard(lock_);
    infrastructure::sendBatch(get_sock(), batch.payloads());
    logger_->info(fmt::format("Write jump table to {}=ch-{}, total {} opts", host_, args.channel, address));
    return true;
}

bool belvane::writeSram(const std::filesystem::path& filename, std::int64_t channel,
                        std::optional<std::int64_t> ping_pong) {
    if (!std::filesystem::exists(filename)) throw FileNotFoundError("无法找到指定的Sram文件");
    checkChannel(channel);
    const auto image = SRAMreader(filename);
    if (!image) {
        logUploadFailure(true, channel, "nothing to upload from " + filename.string());
        return false;
    }
    return flushSramContent(*image, {.channel = channel, .ping_pong = ping_pong});
}

bool belvane::writeSkelvin(const std::filesystem::path& filename, const JumpTableUploadArgs& args) {
    if (!std::filesystem::exists(filename)) throw FileNotFoundError("无法找到指定的Jump table文件");
    checkChannel(args.channel);
    const auto image = JTreader(filename);
    if (!image) {
        logUploadFailure(false, args.channel, "nothing to upload from " + filename.string());
        return false;
    }
    return flushSkelvinContent(*image, args);
}

// ---- run register

namespace {

// Three bytes, least significant first, of an address that must fit them.
std::array<std::uint8_t, 3> addressBytes(std::int64_t address) {
    if (address < 0 || address >= (std::int64_t{1} << 24)) throw ValueError("非法sram触发地址");
    return codecs::uto3bLE(address);
}

std::array<std::uint8_t, 3> reversed3(std::span<const std::uint8_t> b) {
    if (b.size() != 3) throw ValueError("地址bytes长度异常，须为3");
    return {b[2], b[1], b[0]};
}

// Hexadecimal text, two digits per byte, blanks between byte pairs allowed.
Bytes fromHex(std::string_view text) {
    Bytes out;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        if (blank(text[i])) {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) {
            throw ValueError(fmt::format("non-hexadecimal number found in fromhex() arg at position {}", i + 1));
        }
        const int hi = codecs::hexDigitValue(text[i]);
        const int lo = codecs::hexDigitValue(text[i + 1]);
        if (hi < 0) throw ValueError(fmt::format("non-hexadecimal number found in fromhex() arg at position {}", i));
        if (lo < 0) {
            throw ValueError(fmt::format("non-hexadecimal number found in fromhex() arg at position {}", i + 1));
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

void fitsWidth(std::int64_t value, unsigned bytes) {
    const unsigned bits = 8 * bytes;
    const std::int64_t lo = -(std::int64_t{1} << (bits - 1));
    const std::int64_t hi = (std::int64_t{1} << bits) - 1;
    if (value < lo || value > hi) {
        throw OverflowError(fmt::format("value {} does not fit a {}-byte register field", value, bytes));
    }
}

}  // namespace

void belvane::checkReg(const RegArgs& args) const { checkedTrigger(args); }

std::array<std::uint8_t, 3> belvane::checkedTrigger(const RegArgs& a) const {
    const std::int64_t mode = a.mode, numcycles = a.numcycles, numdelay = a.numdelay, startdelay = a.startdelay;
    checkChannel(a.channel);
    if (mode < 0 || mode > 3) throw ValueError("未知模式，模式仅支持0,1,2,3");
    if (a.keep_mode < 0 || a.keep_mode > 3) throw ValueError("未知模式，keep_mode仅支持0,1,2,3");
    if (a.marker_enable < 0 || a.marker_enable > 1) throw ValueError("未知模式，marker_enable仅支持0,1");
    if (a.ping_pong < 0 || a.ping_pong > 1) throw ValueError("未知模式，ping_pong仅支持0,1");
    if (numcycles < 0) throw ValueError("循环次数设置异常，应大于0");
    if (numdelay < 0) throw ValueError("循环延时设置异常，应为非负整数");
    if (startdelay < 0) throw ValueError("启动延时设置异常，应为非负整数");

    // Runs in every mode, so a bad address fails a test-mode call too.
    std::array<std::uint8_t, 3> trig{};
    if (std::holds_alternative<std::monostate>(a.sramAdrTrig)) {
        // Below the first wave; an index past the prefix gives no address.
        const std::int64_t base = PREFIX_LENGTH / 2 / baselength_;
        if (firstwave_index_ > base || firstwave_index_ <= base - (std::int64_t{1} << 24)) {
            throw ValueError("非法sram触发地址");
        }
        trig = addressBytes(base - firstwave_index_);
    } else if (const auto* n = std::get_if<std::int64_t>(&a.sramAdrTrig)) {
        trig = addressBytes(*n);
    } else if (const auto* b = std::get_if<Bytes>(&a.sramAdrTrig)) {
        trig = reversed3(*b);
    } else {
        trig = reversed3(fromHex(std::get<std::string>(a.sramAdrTrig)));
    }
    const std::int64_t words[4] = {a.testWord1.value_or(0), a.testWord2.value_or(0), a.testWord3.value_or(0),
                                   a.testWord4.value_or(0)};
    // Every field is tested before the first one is written.
    fitsWidth(a.channel, 1);
    if (mode != 2) {
        fitsWidth(numcycles, 2);
        fitsWidth(numdelay, 2);
        fitsWidth(startdelay, 2);
    } else {
        for (const auto w : words) fitsWidth(w, 4);
    }
    return trig;
}

bool belvane::reg(const RegArgs& a) {
    const std::int64_t mode = a.mode, numcycles = a.numcycles, numdelay = a.numdelay, startdelay = a.startdelay;
    const auto trig = checkedTrigger(a);
    const std::int64_t start_mode = a.ping_pong << 7 | a.keep_mode << 5 | mode;
    const std::int64_t words[4] = {a.testWord1.value_or(0), a.testWord2.value_or(0), a.testWord3.value_or(0),
                                   a.testWord4.value_or(0)};
    bool sent = false;
    {
        std::lock_guard guard(lock_);
        registry_.setField(reg::CHANNEL, a.channel);
        registry_.setField(reg::START, start_mode);
        if (mode != 2) {
            registry_.setDoubleBytes(reg::NUM_CYCLES, numcycles);
            registry_.setDoubleBytes(reg::NUM_DELAY, numdelay);
            registry_.setField(reg::SRAM_ADR_TRIG0, trig[0]);
            registry_.setField(reg::SRAM_ADR_TRIG1, trig[1]);
            registry_.setField(reg::SRAM_ADR_TRIG2, trig[2]);
            registry_.setDoubleBytes(reg::START_DELAY, startdelay);
            registry_.setField(reg::MARKER, a.marker_enable);
        } else {
            registry_.setWord(reg::TEST_WORD_1, words[0]);
            registry_.setWord(reg::TEST_WORD_2, words[1]);
            registry_.setWord(reg::TEST_WORD_3, words[2]);
            registry_.setWord(reg::TEST_WORD_4, words[3]);
        }
        sent = send(registry_.payload());
    }
    logger_->info(fmt::format("Send registry option to {}-ch-{}, mode: {}, keepmode: {}", host_, a.channel, mode,
                              a.keep_mode));
    return sent;
}

// ---- parameter, DDS and NCO writes

bool belvane::updateParameter(int key, std::int64_t value, std::int64_t channel, int width) {
    checkChannel(channel);
    bool sent = false;
    {
        std::lock_guard guard(lock_);
        parameter_.setValue(key, value, static_cast<int>(channel), width);
        sent = send(parameter_.payload());
    }
    logger_->info("Send parameter option to " + host_ + ", parameter address offset: " + Parameter::decodeOptName(key));
    return sent;
}

void belvane::reset_trigger() { updateParameter(parameter::RESET_TRIGGER, 1, 0, 2); }

void belvane::dds_freq_setting(StrictInt value, StrictInt channel) {
    checkChannel(channel);
    updateParameter(parameter::DDS_FREQ, value, channel, 4);
}

void belvane::dds_phase_setting(StrictInt value, StrictInt channel) {
    checkChannel(channel);
    if (value.value < 0 || value.value > 360) throw ValueError("相位设置错误，值需为0-360的整型");
    // A whole turn is written as the full-scale word, as the board expects.
    const auto word = static_cast<std::int64_t>(static_cast<double>(value.value) / 360.0 * 16777216.0);
    updateParameter(parameter::DDS_PHASE, word, channel, 4);
}

void belvane::nco_load(std::int64_t output_freq) { updateParameter(parameter::OUTPUT_FREQ, output_freq, 0, 8); }

bool belvane::dds_load(std::int64_t channel, std::span<const Number> entry_list, std::span<const Number> dds_list,
                       std::span<const Number> dds_phases) {
    checkChannel(channel);
    if (entry_list.size() != dds_list.size() || dds_list.size() != dds_phases.size()) {
        throw ValueError("dds_list元素个数需与dds_phases元素和entry_list元素个数相同");
    }
    bool sent = false;
    {
        std::lock_guard guard(lock_);
        dds_.set_params(entry_list, dds_list, dds_phases, version_ == RFSOC_VERSION);
        dds_.set_channel(static_cast<int>(channel));
        sent = send(dds_.payload());
    }
    logger_->info(fmt::format("Send dds option to {} ch-{}", host_, channel));
    return sent;
}

namespace {

const char* jsonKind(const skelvin::Json& v) {
    if (v.is_null()) return "None";
    if (v.is_string()) return "str";
    if (v.is_array()) return "list";
    if (v.is_object()) return "dict";
    return "number";
}

std::vector<Number> numbers(const std::vector<skelvin::Json>& list, const char* name) {
    std::vector<Number> out;
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& v = list[i];
        if (v.is_boolean()) {
            out.emplace_back(v.get<bool>());
        } else if (v.is_number_integer() && !v.is_number_unsigned()) {
            out.emplace_back(v.get<std::int64_t>());
        } else if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            // Past the int64 range only a real number can carry it.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out.emplace_back(static_cast<double>(u));
            } else {
                out.emplace_back(static_cast<std::int64_t>(u));
            }
        } else if (v.is_number_float()) {
            out.emplace_back(v.get<double>());
        } else {
            throw TypeError(fmt::format("{}[{}]仅限使用数值，不是{}", name, i, jsonKind(v)));
        }
    }
    return out;
}

}  // namespace

bool belvane::dds_load(const skelvin::DdsLoadArgs& args) {
    const auto freqs = numbers(args.dds_list, "dds_list");
    const auto phases = numbers(args.dds_phases, "dds_phases");
    std::vector<Number> entries(args.entry_list.begin(), args.entry_list.end());
    return dds_load(args.channel, entries, freqs, phases);
}

void belvane::checkDds(const skelvin::DdsLoadArgs& args) const {
    const auto freqs = numbers(args.dds_list, "dds_list");
    const auto phases = numbers(args.dds_phases, "dds_phases");
    const std::vector<Number> entries(args.entry_list.begin(), args.entry_list.end());
    if (entries.size() != freqs.size() || freqs.size() != phases.size()) {
        throw ValueError("dds_list元素个数需与dds_phases元素和entry_list元素个数相同");
    }
    Dds scratch(srate_);
    scratch.set_params(entries, freqs, phases, version_ == RFSOC_VERSION);
}

// ---- filters

bool belvane::fir_filter_coe_load(StrictInt channel, std::span<const double> coe_array, std::ostream& out) {
    constexpr std::size_t kTaps = 65;
    checkChannel(channel);
    if (coe_array.size() > kTaps) throw ValueError("滤波器参数数组设置错误，长度需<=65");
    if (coe_array.size() < kTaps) {
        out << "coe_array长度不足65个系数，向后补0\n" << kTaps << "\n";
    }
    // Padded at the end, then reversed: the padding lands in the first slots.
    std::array<double, kTaps> taps{};
    std::reverse_copy(coe_array.begin(), coe_array.end(), taps.begin() + (kTaps - coe_array.size()));
    bool sent = false;
    {
        std::lock_guard guard(lock_);
        nettrow_.set_param(static_cast<int>(channel.value));
        nettrow_.set_coe(taps);
        sent = send(nettrow_.payload());
    }
    logger_->info(fmt::format("Send nettrow option to {} ch-{}", host_, channel.value));
    return sent;
}

namespace {

struct IirWords {
    std::int64_t b0, b1, a1;
};

IirWords checkedIir(const belvane& board, std::int64_t channel, std::int64_t filter_num, double coe_b0,
                    double coe_b1, double coe_a1) {
    constexpr std::int64_t kMaxFilterNum = 10;
    board.checkChannel(channel);
    // An 8-channel "v5" board passes the channel check with channels the
    // packet's two channel bits cannot hold.
    if (channel > tarnel::MAX_CHANNEL) throw ValueError("IIR通道设置错误，值需为0-3的整型");
    if (filter_num <= 0 || filter_num > kMaxFilterNum) throw AssertionError("通道设置错误，值需为1-10的整型");
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    const auto b0 = quantise(coe_b0, tarnel::SCALE, lo, hi);
    const auto b1 = quantise(coe_b1, tarnel::SCALE, lo, hi);
    const auto a1 = quantise(coe_a1, tarnel::SCALE, lo, hi);
    if (!b0) throw ValueError("coe_b0设置错误，值需为(-8.000 , 8.000)的浮点型");
    if (!b1) throw ValueError("coe_b1设置错误，值需为(-8.000 , 8.000)的浮点型");
    if (!a1) throw ValueError("coe_a1设置错误，值需为(-8.000 , 8.000)的浮点型");
    return {*b0, *b1, *a1};
}

}  // namespace

void belvane::checkIir(std::int64_t channel, std::int64_t filter_num, double coe_b0, double coe_b1,
                       double coe_a1) const {
    checkedIir(*this, channel, filter_num, coe_b0, coe_b1, coe_a1);
}

bool belvane::iir_filter_coe_load(std::int64_t channel, std::int64_t filter_num, double coe_b0, double coe_b1,
                                  double coe_a1) {
    const IirWords w = checkedIir(*this, channel, filter_num, coe_b0, coe_b1, coe_a1);
    return _load_iir_filter(channel, filter_num, w.b0, w.b1, w.a1);
}

bool belvane::_load_iir_filter(std::int64_t channel, std::int64_t filter_num, std::int64_t coe_b0_real,
                               std::int64_t coe_b1_real, std::int64_t coe_a1_real) {
    // The packet's own field checks refuse what its bits cannot hold.
    const auto narrow = [](std::int64_t v) {
        return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max()));
    };
    bool sent = false;
    {
        std::lock_guard guard(lock_);
        tarnel_.set_param(narrow(channel), narrow(filter_num));
        tarnel_.set_coe(coe_b0_real, coe_b1_real, coe_a1_real);
        sent = send(tarnel_.payload());
    }
    logger_->info(fmt::format("Send tarnel option to {} ch-{} filternum-{}", host_, channel, filter_num));
    return sent;
}

// ---- overflow watch

void belvane::recv_overflow(std::stop_token stop, std::ostream& out) {
    static constexpr const char* kStars = "***************************";
    static constexpr double kSlice = 0.25;
    infrastructure::Transport& sock = get_sock();
    // One registration for the whole watch: reports that come while another
    // operation holds the board stay queued for it. It is made before the
    // opening lines, so a report sent once they are printed is caught. Each
    // wait ends a slice after it began, however many reports stream in, so
    // what came is printed within about a slice.
    auto armed = sock.listen(OVER_FLOW_FLAG, kWatchHold);
    // A transport that hands every receive its own replies is waited on
    // beside the board's other operations; one that serves a thread at a
    // time is taken in turns, a slice at most.
    const bool in_turns = !sock.concurrentReceives();
    out << kStars << "\n正在监听AWG输出波形的溢出情况...\n" << std::flush;
    std::stop_callback wake(stop, [&] { armed->cancel(); });
    while (!stop.stop_requested()) {
        infrastructure::RecvBatch batch;
        const auto t0 = std::chrono::steady_clock::now();
        if (in_turns) {
            std::lock_guard guard(lock_);
            batch = armed->wait(kSlice);
        } else {
            batch = armed->wait(kSlice);
        }
        if (batch.count == 0) {
            // A transport that answers at once with nothing (closed, or one
            // that does not wait) must not turn the watch into a busy loop.
            const auto rest = std::chrono::duration<double>(kSlice) - (std::chrono::steady_clock::now() - t0);
            if (rest.count() > 0) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock l(m);
                cv.wait_for(l, stop, rest, [] { return false; });
            }
            continue;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(batch.count); ++i) {
            std::span<const std::uint8_t> p = batch.payloads[i];
            const auto flags = registry_.parseOverFlow(Bytes(p.begin(), p.end()));
            if (flags.empty()) continue;
            const double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            // One report, one write: whoever reads the output while the
            // watch runs sees a report whole or not at all.
            std::string block = fmt::format("{}\n出现溢出情况！请降低输入波形的幅度！\n{}\n", kStars, now);
            for (const auto& f : flags) block.append(f.text()).append("\n");
            block.append(kStars).append("\n");
            out << block << std::flush;
        }
    }
}

void belvane::start_overflow_watch(std::ostream& out) {
    std::lock_guard guard(watch_mu_);
    if (watch_.joinable()) throw ValueError("溢出监听已在运行");
    watch_error_ = nullptr;
    watch_ = std::jthread([this, &out](std::stop_token stop) {
        try {
            recv_overflow(stop, out);
        } catch (...) {
            std::lock_guard g(watch_mu_);
            watch_error_ = std::current_exception();
        }
    });
}

void belvane::stop_overflow_watch() {
    std::exception_ptr error;
    {
        std::lock_guard guard(watch_mu_);
        if (!watch_.joinable()) return;
    }
    watch_.request_stop();
    watch_.join();
    {
        std::lock_guard guard(watch_mu_);
        watch_ = std::jthread();
        std::swap(error, watch_error_);
    }
    if (error) std::rethrow_exception(error);
}

// ---- synchronisation, delays, board address

void belvane::idelay_reset() { idelay(0); }

std::optional<nlohmann::ordered_json> belvane::idelay(std::int64_t sync_idelay, std::int64_t cnt,
                                                      std::int64_t idelay_width, std::int64_t idelay_download,
                                                      std::int64_t test_cnt, std::optional<double> timeout) {
    const Bytes packet = registry_.idelay(sync_idelay, cnt, idelay_width, idelay_download, test_cnt);
    const bool reply = sync_idelay == 1 || sync_idelay == 2;
    std::optional<Bytes> answer;
    {
        std::lock_guard guard(lock_);
        std::unique_ptr<infrastructure::ArmedReceive> armed;
        if (reply) armed = arm(readbackType(), 1);
        send(packet);
        logger_->info(fmt::format("Send idelay to {}, mode: {}", host_, sync_idelay));
        if (!reply) return std::nullopt;
        // A board configured for UDP always waits its 3 s; on any other
        // kind the caller's time-out holds, and none leaves the wait to the
        // transport (3 s on UDP, no limit on capture and local services).
        answer = first(armed->wait(socket_type_ == "krenwith" ? std::optional<double>(kUdpReplyWait) : timeout));
    }
    if (!answer) return std::nullopt;
    return registry_.parseReadBack(answer);
}

std::optional<PulseReport> belvane::vetchel(std::int64_t sync_idelay, const VetchelSettings& settings,
                                            std::optional<double> timeout) {
    const bool reply = sync_idelay == 1 || sync_idelay == 2;
    std::optional<Bytes> answer;
    {
        std::lock_guard guard(lock_);
        const Bytes packet = pulse_width_.vetchel(sync_idelay, settings);
        std::unique_ptr<infrastructure::ArmedReceive> armed;
        if (reply) armed = arm(PULSE_WIDTH, 1);
        send(packet);
        logger_->info(fmt::format("Send vetchel to {}, mode: {}", host_, sync_idelay));
        if (!reply) return std::nullopt;
        // None leaves the wait to the transport's own default.
        answer = first(armed->wait(timeout));
    }
    if (!answer) return std::nullopt;
    return pulse_width_.phasePulse(*answer);
}

void belvane::set_udp_ip(std::string_view ip) {
    std::vector<std::int64_t> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = ip.find('.', from);
        const std::string_view part = ip.substr(from, dot == std::string_view::npos ? ip.npos : dot - from);
        parts.push_back(decimalPart(part));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    if (parts.size() != 4) throw AssertionError("");
    for (const auto p : parts) {
        if (p < 0 || p > 255) throw AssertionError("");
    }
    const Bytes packet = registry_.udp_ip_payload(parts);
    {
        std::lock_guard guard(lock_);
        send(packet);
    }
    logger_->info("Send udp ip to " + host_);
}

void belvane::adelay_load(std::span<const std::int64_t> adelay) {
    const Bytes packet = registry_.adelay_load(adelay);
    {
        std::lock_guard guard(lock_);
        send(packet);
    }
    logger_->info("Send adelay_load to " + host_);
}

std::optional<std::array<int, 4>> belvane::adelay(double timeout) {
    const Bytes packet = registry_.adelay();
    std::optional<Bytes> answer;
    {
        std::lock_guard guard(lock_);
        auto armed = arm(REG_READBACK, 1);
        send(packet);
        logger_->info("Send adelay to " + host_);
        answer = first(armed->wait(timeout));
    }
    if (!answer) return std::nullopt;
    const Bytes& r = *answer;
    return std::array<int, 4>{r[41], r[40], r[39], r[38]};
}

}  // namespace ferrask::awg
