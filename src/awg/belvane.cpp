#include "awg/belvane.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infrastructure/transcoding.hpp"
#include "platform/errors.hpp"
#include "sram/quisk.hpp"
#include "wave/fileio.hpp"

namespace ferrask::awg {

namespace reg = platform::registry;

namespace {

constexpr std::int64_t kMaxAddress = SRAM_ADR_MAX - 1;  // bits 0..10 of the header
constexpr std::int64_t kIqBitPages = 1024;              // first page whose bit 10 is set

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

Bytes readBytes(const std::filesystem::path& path) {
    auto f = wave::openFile(path, "rb");
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        out.insert(out.end(), buf, buf + n);
        if (n < sizeof buf) {
            if (std::ferror(f.get())) wave::raiseOsError(errno, path);
            return out;
        }
    }
}

// A configuration's "datafile" must name a file beside it: a path there
// could reach any file on the machine.
bool bareName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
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
            doc = nlohmann::json::parse(wave::readTextFile(filename));
        } catch (const nlohmann::json::parse_error& e) {
            throw ValueError(e.what());
        }
        if (!doc.is_object()) throw TypeError("list indices must be integers or slices, not str");
        const auto datafile = doc.find("datafile");
        const auto md5 = doc.find("md5");
        if (datafile == doc.end() || md5 == doc.end() || !datafile->is_string() ||
            !bareName(datafile->get<std::string>())) {
            throw ValueError("sram配置文件损坏");
        }
        data = readBytes(filename.parent_path() / datafile->get<std::string>());
        if (!md5->is_string() || md5->get<std::string>() != sram::quisk(data)) {
            throw FileNotFoundError("sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配");
        }
    } else if (ext == ".sram") {
        data = readBytes(filename);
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
    auto data = readBytes(filename);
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

belvane::belvane(std::string host, const Options& options, const infrastructure::TransportFactory& factory)
    : Corvath(std::move(host), options, factory),
      registry_(options),
      parameter_(options),
      tarnel_(options),
      dds_(srate_, options),
      nettrow_(options),
      pulse_width_(options),
      baselength_(version_ == RFSOC_VERSION ? RFSOC_BASE : LEGECY_BASE) {}

belvane::~belvane() = default;

void belvane::checkChannel(std::int64_t channel) const {
    if (channel < 0 || channel >= n_channels_) {
        throw ValueError(fmt::format("通道设置错误，值需为0-{}的整型", n_channels_ - 1));
    }
}

std::int64_t belvane::readbackType() const {
    // The transport actually built decides: a "v9" board runs UDP whatever
    // kind is configured, and its replies are datagrams of 72 bytes.
    return transport_kind() == "krenwith" && version_ != "v3" ? REG_READBACK_UDP : REG_READBACK;
}

std::optional<Bytes> belvane::readback(std::int64_t channel, double timeout) {
    std::lock_guard guard(lock_);
    const Bytes request = parameter_.readback(static_cast<int>(channel));
    auto armed = arm(readbackType(), 1);
    send(request, Options{{"timeout", timeout}});
    logger_->info("Send readback option to " + host_);
    auto batch = armed->wait(timeout);
    if (batch.count < 1) return std::nullopt;
    std::span<const std::uint8_t> p = batch.payloads[0];
    return Bytes(p.begin(), p.end());
}

void belvane::reset(std::int64_t channel) {
    const Bytes packet = registry_.reset(channel);
    {
        std::lock_guard guard(lock_);
        send(packet);
    }
    logger_->info("Send reset option to " + host_);
}

// ---- uploads

std::uint16_t belvane::channelWord(std::int64_t channel, std::optional<std::int64_t> ping_pong, bool iq) const {
    const int s = version_ == RFSOC_VERSION ? 13 : 14;
    std::uint32_t word = (static_cast<std::uint32_t>(channel % 8) << s) | (static_cast<std::uint32_t>(channel / 8) << 11);
    if (ping_pong == 1) word |= 1u << (s - 1);
    if (iq) word |= 1u << (s - 3);
    if (word > 0xFFFF) {
        // Only a board configured with more channels than its header holds.
        throw ValueError(fmt::format("通道{}超出上传包头的通道位", channel));
    }
    return static_cast<std::uint16_t>(word);
}

void belvane::logUploadFailure(bool sram, std::int64_t channel, std::string_view reason) const {
    if (sram) {
        logger_->error(fmt::format("Write sram file to {}-ch-{} failed, because of {}", host_, channel, reason));
    } else {
        logger_->error(fmt::format("Write jump table to {}=ch-{} failed, because of {}", host_, channel, reason));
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

    // One header-and-page buffer for the whole upload. Page k covers
    // [k * pkt, (k + 1) * pkt) of prefix zeros, image, zero padding.
    Bytes packet(2 + page);
    std::uint8_t* body = packet.data() + 2;
    std::lock_guard guard(lock_);
    for (std::uint64_t k = 0; k < pages; ++k) {
        const std::uint64_t start = k * page;
        const std::uint64_t end = start + page;
        const auto header = infrastructure::uto2bLE(static_cast<std::int64_t>(word | k));
        packet[0] = header[0];
        packet[1] = header[1];
        // Overlap of the page with the image, in buffer offsets.
        const std::uint64_t lo = std::max(start, prefix);
        const std::uint64_t hi = std::min(end, total);
        if (lo >= hi) {
            std::memset(body, 0, page);
        } else {
            std::memset(body, 0, lo - start);
            std::memcpy(body + (lo - start), content.data() + (lo - prefix), hi - lo);
            std::memset(body + (hi - start), 0, end - hi);
        }
        blindsend(packet);
    }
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

    Bytes packet(2 + JT_COUNTERS + JT_BLOCK);
    std::int64_t address = args.adstart;
    std::lock_guard guard(lock_);
    for (std::size_t k = 0; k < blocks; ++k) {
        // Packet 0 carries content [0, 592), packet k >= 1 content
        // [16 + 576k, 16 + 576(k + 1)), zero-filled past the end.
        const std::size_t start = k == 0 ? 0 : JT_COUNTERS + k * JT_BLOCK;
        const std::size_t length = k == 0 ? JT_COUNTERS + JT_BLOCK : JT_BLOCK;
        const std::size_t have = start < content.size() ? std::min(length, content.size() - start) : 0;
        const auto header = infrastructure::uto2bLE(static_cast<std::int64_t>(word | address));
        packet[0] = header[0];
        packet[1] = header[1];
        std::memcpy(packet.data() + 2, content.data() + start, have);
        std::memset(packet.data() + 2 + have, 0, length - have);
        blindsend(std::span<const std::uint8_t>(packet.data(), 2 + length));
        address += static_cast<std::int64_t>(JT_BLOCK_ENTRIES);
    }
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
    return infrastructure::uto3bLE(address);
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
        const int hi = infrastructure::hexDigitValue(text[i]);
        const int lo = infrastructure::hexDigitValue(text[i + 1]);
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

void belvane::reg(const RegArgs& a) {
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
    const std::int64_t start_mode = a.ping_pong << 7 | a.keep_mode << 5 | mode;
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
        send(registry_.payload());
    }
    logger_->info(fmt::format("Send registry option to {}-ch-{}, mode: {}, keepmode: {}", host_, a.channel, mode,
                              a.keep_mode));
}

}  // namespace ferrask::awg
