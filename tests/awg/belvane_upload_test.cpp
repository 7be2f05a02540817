// SRAM and jump-table uploads: packet framing, headers, limits and failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "belvane_fixture.hpp"
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/temp_dir.hpp"

namespace fa = ferrask::awg;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;

namespace {

// The i / 251 term keeps neighbouring pages different. With seed + i * 7 alone the bytes repeat
// every 256, so all 1024-byte pages would be equal and a swapped page would go unnoticed. With it,
// byte 0 is 1 and byte 1024 is 5.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return b;
}

// Takes a by value, so the caller's buffer stays as it was and a braced header can be passed
// directly.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The two header bytes as sent, low byte first. at() throws on a packet shorter than two bytes, so
// a truncated packet fails the test instead of being read past its end.
std::array<std::uint8_t, 2> head(const Bytes& p) { return {p.at(0), p.at(1)}; }

using Upload = ft::RecordedAwg;

// ---- headers on the wire

struct HeaderCase {
    const char* name;
    const char* version;
    std::int64_t channels;  // 0: the version's default
    bool sram;
    std::int64_t channel;
    // Only 1 selects the pong bank in the header; the cases with 0 and 2 expect the bit clear, as
    // does an unset value.
    std::optional<std::int64_t> ping_pong;
    std::int64_t iq;
    std::size_t image;  // bytes
    std::size_t packet; // which packet to look at
    // Low byte first: {0x05, 0x70} is the word 0x7005.
    std::array<std::uint8_t, 2> header;
    friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class UploadHeader : public Upload, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(UploadHeader, OnTheWire) {
    const auto& c = GetParam();
    // A count of 0 must become an empty optional here, because a plain 0 would be passed on as a
    // requested channel count.
    auto& b = make({.version = c.version, .channels = c.channels ? std::optional(c.channels) : std::nullopt});
    const Bytes image = pattern(c.image);
    const bool ok = c.sram ? b.flushSramContent(image, {.channel = c.channel, .ping_pong = c.ping_pong, .iq_choose = c.iq})
                           : b.flushSkelvinContent(image, {.channel = c.channel, .ping_pong = c.ping_pong});
    ASSERT_TRUE(ok) << ::testing::PrintToString(sink->lines());
    // Must be fatal: the next line indexes the packet list, and an upload with too few packets
    // would be read out of range.
    ASSERT_GT(sent().size(), c.packet);
    EXPECT_EQ(head(sent()[c.packet]), c.header);
}

// The low 11 bits of the header word hold the page or entry address. On "v4" the channel sits in
// bits 14-15 and pong in bit 13, so channel 1 pong is 0x4000 + 0x2000 = 0x6000. On "v5" the
// channel's low three bits sit in bits 13-15, its fourth in bit 11, pong in bit 12 and the IQ
// choice in bit 10: channel 9 gives 0x2000 + 0x0800 = 0x2800. Jump-table addresses count entries,
// so packets step by 64 (0x40).
INSTANTIATE_TEST_SUITE_P(
    Belvane, UploadHeader,
    ::testing::Values(HeaderCase{"v5_ch3_pingpong_page5", "v5", 0, true, 3, 1, 0, 5 * 1024, 5, {0x05, 0x70}},
                      HeaderCase{"v4_ch2_page0", "v4", 0, true, 2, std::nullopt, 0, 0, 0, {0x00, 0x80}},
                      HeaderCase{"v5_16ch_ch9_page0", "v5", 16, true, 9, std::nullopt, 0, 0, 0, {0x00, 0x28}},
                      HeaderCase{"v5_ch0_iq_page0", "v5", 0, true, 0, std::nullopt, 1, 0, 0, {0x00, 0x04}},
                      HeaderCase{"v4_ch1_pingpong_jt0", "v4", 0, false, 1, 1, 0, 16 + 3 * 576, 0, {0x00, 0x60}},
                      HeaderCase{"v4_ch1_pingpong_jt1", "v4", 0, false, 1, 1, 0, 16 + 3 * 576, 1, {0x40, 0x60}},
                      HeaderCase{"v4_ch1_pingpong_jt2", "v4", 0, false, 1, 1, 0, 16 + 3 * 576, 2, {0x80, 0x60}},
                      HeaderCase{"v4_pingpong_2_is_clear", "v4", 0, true, 0, 2, 0, 0, 0, {0x00, 0x00}},
                      HeaderCase{"v4_pingpong_0_is_clear", "v4", 0, false, 3, 0, 0, 16, 0, {0x00, 0xC0}},
                      HeaderCase{"v5_ch7_pingpong_jt", "v5", 0, false, 7, 1, 0, 16, 0, {0x00, 0xF0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A channel count the header cannot tell apart is refused when the board is
// built: on "v5" channel 16's header would be channel 0's pong header.
TEST_F(Upload, ChannelCountsTheHeaderCannotCarryAreRefused) {
    struct Case {
        const char* version;
        std::int64_t channels;
        bool built;
    };
    const Case cases[] = {{"v5", 16, true}, {"v5", 17, false}, {"v5", 24, false},
                          {"v4", 4, true},  {"v4", 5, false},  {"v4", 8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.version << " with " << c.channels << " channels");
        if (c.built) {
            auto& b = make({.version = c.version, .channels = c.channels});
            // The highest channel's pong header is its own, not a lower one's.
            ASSERT_TRUE(b.flushSkelvinContent(Bytes(16, 0), {.channel = c.channels - 1, .ping_pong = 1}));
            // Copied out before the second upload, after which back() is another packet. For 16
            // channels the two high bytes are 0xF8 and 0x10.
            const auto h = head(sent().back());
            ASSERT_TRUE(b.flushSkelvinContent(Bytes(16, 0), {.channel = 0, .ping_pong = 1}));
            EXPECT_NE(h, head(sent().back()));
        } else {
            // An earlier round may have left a board behind; dropping it first makes the null
            // check below prove that the refused construction produced none.
            board.reset();
            ts::expectError<ferrask::ValueError>(
                [&] { make({.version = c.version, .channels = c.channels}); },
                fmt::format("通道数{}超出上传包头的通道位，最多{}个", c.channels, std::string(c.version) == "v5" ? 16 : 4));
            EXPECT_EQ(board, nullptr);
        }
    }
}

// ---- SRAM framing

TEST_F(Upload, EmptyImageIsOnePageOfPrefix) {
    // The prefix is 1024 zero bytes and the header of channel 0, page 0 is zero too, so the whole
    // packet is zeros. The logged total leaves out the two header bytes.
    auto& b = make();
    EXPECT_TRUE(b.flushSramContent({}));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], Bytes(1026, 0));
    EXPECT_TRUE(sink->contains("INFO Write sram file to awg-ch-0, total 1024 bytes"));
}

TEST_F(Upload, ImageIsPaddedToWholePagesBehindThePrefix) {
    auto& b = make();
    const Bytes image = pattern(1000);
    EXPECT_TRUE(b.flushSramContent(image, {.channel = 1}));
    const auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], cat({0x00, 0x40}, Bytes(1024, 0)));
    Bytes page1{0x01, 0x40};
    page1.insert(page1.end(), image.begin(), image.end());
    // 2 header bytes and 1000 image bytes, then 24 zeros up to the full packet. The total logged
    // is the prefix page plus this one, 2048 bytes.
    page1.resize(1026, 0);
    EXPECT_EQ(s[1], page1);
    EXPECT_TRUE(sink->contains("Write sram file to awg-ch-1, total 2048 bytes"));
}

// 2047 image pages and the prefix page make 2048, numbers 0 to 2047, which is what the 11 address
// bits can hold.
TEST_F(Upload, LargestImageFillsAllPagesInOrder) {
    auto& b = make();
    const Bytes image = pattern(2047 * 1024, 3);
    EXPECT_TRUE(b.flushSramContent(image));
    const auto& s = wire().sent;
    ASSERT_EQ(s.size(), 2048u);
    for (std::size_t k = 0; k < s.size(); ++k) {
        ASSERT_EQ(s[k].payload.size(), 1026u);
        // Channel 0 without pong or IQ adds no bits, so the header word is the bare page number.
        ASSERT_EQ(s[k].payload[0] | s[k].payload[1] << 8, static_cast<int>(k));
        if (k > 0) {
            // Page 0 is the prefix, so image page k - 1 travels as page k.
            ASSERT_TRUE(std::equal(s[k].payload.begin() + 2, s[k].payload.end(), image.begin() + (k - 1) * 1024))
                << "page " << k;
        }
    }
    EXPECT_TRUE(sink->contains("total 2097152 bytes"));
}

// The limit is on the page count, not on bytes. The prefix stays 1024 bytes, which is two pages of
// 512, so 2046 image pages reach exactly 2048 and 2047 would need 2049.
TEST_F(Upload, SmallerPagesCountAgainstTheSameLimit) {
    auto& b = make();
    EXPECT_TRUE(b.flushSramContent(pattern(2046 * 512), {.pkt_size = 512}));
    ASSERT_EQ(sent().size(), 2048u);
    EXPECT_EQ(sent()[1], cat({0x01, 0x00}, Bytes(512, 0)));  // the prefix fills pages 0 and 1
    EXPECT_EQ(sent()[2].size(), 514u);
    // Without this the packets of the accepted upload would still be there, and the emptiness
    // check below could not show that the refusal sent nothing.
    wire().sent.clear();
    EXPECT_FALSE(b.flushSramContent(pattern(2047 * 512), {.pkt_size = 512}));
    EXPECT_TRUE(sent().empty());
}

// Each refusal: nothing sent, one error line, false.
struct Refusal {
    const char* name;
    const char* version;
    bool sram;
    std::size_t image;
    std::int64_t pkt_size;
    std::int64_t iq;
    std::int64_t adstart;
    // For size and address cases this is the offending number, so the line must name the value
    // that broke the limit.
    const char* reason;  // part of the error line
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

class UploadRefusal : public Upload, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UploadRefusal, NothingSent) {
    const auto& c = GetParam();
    auto& b = make({.version = c.version});
    const Bytes image = pattern(c.image);
    // Each branch passes on only its own fields: pkt_size and iq have no effect on a jump-table
    // case, nor adstart on an SRAM one.
    const bool ok = c.sram ? b.flushSramContent(image, {.channel = 2, .iq_choose = c.iq, .pkt_size = c.pkt_size})
                           : b.flushSkelvinContent(image, {.channel = 2, .adstart = c.adstart});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(sent().empty());
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    // The two log texts differ in more than the noun: "awg-ch-" for SRAM, "awg=ch-" for jump
    // tables. They are matched literally.
    const std::string lead = c.sram ? "ERROR Write sram file to awg-ch-2 failed, because of "
                                    : "ERROR Write jump table to awg=ch-2 failed, because of ";
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind(lead, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
}

// Page counts include the prefix: 2048 image pages give "2049". With IQ, 1023 * 1024 + 1 bytes
// need 1024 image pages, so the last page number is 1024, whose bit 10 is the IQ bit. A jump table
// is 16 counter bytes plus 9-byte entries: 1268 - 16 = 1252 is no multiple of 9. Starting at 1985,
// the second block would lie at 1985 + 64 = 2049.
INSTANTIATE_TEST_SUITE_P(
    Belvane, UploadRefusal,
    ::testing::Values(
        Refusal{"image_of_2048_pages", "v4", true, 2048 * 1024, 1024, 0, 0, "2049"},
        Refusal{"image_of_2049_pages", "v4", true, 2049 * 1024, 1024, 0, 0, "2050"},
        Refusal{"page_size_0", "v4", true, 10, 0, 0, 0, "pkt_size"},
        Refusal{"page_size_negative", "v4", true, 10, -1024, 0, 0, "pkt_size"},
        Refusal{"iq_off_rfsoc", "v4", true, 10, 1024, 1, 0, "进行iq片选，version号需要为v5，rfsoc版本"},
        Refusal{"iq_with_page_1024", "v5", true, 1023 * 1024 + 1, 1024, 1, 0, "iq"},
        Refusal{"jt_1268_bytes", "v4", false, 16 + 2 * 576 + 100, 1024, 0, 0, "1268"},
        Refusal{"jt_under_counters", "v4", false, 10, 1024, 0, 0, "10"},
        Refusal{"jt_empty", "v4", false, 0, 1024, 0, 0, "jump table"},
        Refusal{"jt_address_past_2047", "v4", false, 16 + 2 * 576, 1024, 0, 1985, "2049"},
        Refusal{"jt_negative_address", "v4", false, 16, 1024, 0, -64, "-64"}),
    [](const auto& info) { return std::string(info.param.name); });

// The prefix and 1023 image pages end at page 1023, the last that leaves bit 10 free: 0x3FF +
// 0x400 = 0x7FF, sent as FF 07.
TEST_F(Upload, IqWithTheLastPageBelow1024Goes) {
    auto& b = make({.version = "v5"});
    EXPECT_TRUE(b.flushSramContent(pattern(1023 * 1024), {.iq_choose = 1}));
    ASSERT_EQ(sent().size(), 1024u);
    EXPECT_EQ(head(sent().back()), (std::array<std::uint8_t, 2>{0xFF, 0x07}));
}

// ---- jump-table framing

TEST_F(Upload, JumpTableBlocksOf64Entries) {
    // A block is 64 entries of 9 bytes, 576 in all. The 16 counter bytes ride in the first packet
    // only: 2 + 16 + 576 = 594, later ones 2 + 576 = 578.
    auto& b = make();
    const Bytes jt = pattern(16 + 3 * 576);
    EXPECT_TRUE(b.flushSkelvinContent(jt, {.adstart = 128}));
    const auto s = sent();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].size(), 594u);
    EXPECT_EQ(s[1].size(), 578u);
    EXPECT_EQ(s[2].size(), 578u);
    EXPECT_EQ(head(s[0]), (std::array<std::uint8_t, 2>{128, 0}));
    EXPECT_EQ(head(s[1]), (std::array<std::uint8_t, 2>{192, 0}));
    // Address 256 carries into the high byte, which shows that the address is a 16-bit value and
    // not cut to one byte.
    EXPECT_EQ(head(s[2]), (std::array<std::uint8_t, 2>{0, 1}));
    EXPECT_TRUE(std::equal(s[0].begin() + 2, s[0].end(), jt.begin()));
    // 592 is the 16 counter bytes plus the first block.
    EXPECT_TRUE(std::equal(s[1].begin() + 2, s[1].end(), jt.begin() + 592));
    EXPECT_TRUE(std::equal(s[2].begin() + 2, s[2].end(), jt.begin() + 592 + 576));
    // The total includes the start address: 128 + 3 * 64 = 320.
    EXPECT_TRUE(sink->contains("INFO Write jump table to awg=ch-0, total 320 opts"));
}

TEST_F(Upload, ShortLastBlockIsPaddedWithZeroEntries) {
    auto& b = make();
    const Bytes jt = pattern(16 + 2 * 576 + 99);  // 11 entries in the last block
    EXPECT_TRUE(b.flushSkelvinContent(jt));
    const auto s = sent();
    ASSERT_EQ(s.size(), 3u);
    ASSERT_EQ(s[2].size(), 578u);
    EXPECT_TRUE(std::equal(s[2].begin() + 2, s[2].begin() + 2 + 99, jt.begin() + 16 + 2 * 576));
    // 477 zero bytes, which is 53 entries. The logged total counts the padded block in full, 3 *
    // 64 = 192.
    EXPECT_EQ(Bytes(s[2].begin() + 2 + 99, s[2].end()), Bytes(576 - 99, 0));
    EXPECT_TRUE(sink->contains("total 192 opts"));
}

TEST_F(Upload, BareCounterBlockTravelsWithOneEmptyBlock) {
    auto& b = make();
    const Bytes jt = pattern(16);
    EXPECT_TRUE(b.flushSkelvinContent(jt));
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].size(), 594u);
    EXPECT_TRUE(std::equal(jt.begin(), jt.end(), s[0].begin() + 2));
    // Offset 18 skips the 2 header and 16 counter bytes.
    EXPECT_EQ(Bytes(s[0].begin() + 18, s[0].end()), Bytes(576, 0));
    EXPECT_TRUE(sink->contains("total 64 opts"));
}

// 1984 + 63 = 2047, so one block from here ends exactly on the last entry address.
TEST_F(Upload, LastEntryAddressMayBe1984) {
    auto& b = make();
    EXPECT_TRUE(b.flushSkelvinContent(pattern(16 + 576), {.adstart = 1984}));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(head(sent()[0]), (std::array<std::uint8_t, 2>{0xC0, 0x07}));
}

// ---- channel and transport failures

TEST_F(Upload, ChannelOutsideTheBoardRaisesAndSendsNothing) {
    // A bad channel is thrown at the caller and leaves no log line, unlike the refusals above,
    // which log an error and return false.
    auto& b = make();
    ts::expectError<ferrask::ValueError>([&] { b.flushSramContent({}, {.channel = 4}); }, "通道设置错误，值需为0-3的整型");
    ts::expectError<ferrask::ValueError>([&] { b.flushSkelvinContent(Bytes(16), {.channel = -1}); },
                                         "通道设置错误，值需为0-3的整型");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(sink->lines().empty());
}

// Fails every send from the k-th on.
class FailingFrom : public ts::RecordingTransport {
public:
    explicit FailingFrom(std::size_t k) : k_(k) {}
    void send(std::span<const std::uint8_t> payload, const ferrask::Options& extra) override {
        // Checked before recording, so a failed send never adds to sent. Once k packets are in,
        // the count stays at k and later sends keep failing.
        if (sent.size() >= k_) throw ferrask::ConnectionError("[Errno 105] No buffer space available");
        RecordingTransport::send(payload, extra);
    }

private:
    std::size_t k_;
};

// Builds a FailingFrom for the board's UDP endpoint.
class FailingFactory : public ferrask::infrastructure::TransportFactory {
public:
    using TransportFactory::build;
    std::unique_ptr<ferrask::infrastructure::Transport> build(const ferrask::infrastructure::UdpEndpoint&) const override {
        // Three packets go through before the first failure.
        auto t = std::make_unique<FailingFrom>(3);
        // Ownership goes to the caller with the return; this raw pointer only observes, and is
        // valid as long as the board keeps its transport.
        wire = t.get();
        return t;
    }
    // Mutable because build() is const yet has to leave the pointer here.
    mutable FailingFrom* wire = nullptr;
};

TEST_F(Upload, TransportFailureStopsTheUploadAtThatPacket) {
    // Declared before the board, so it outlives it.
    FailingFactory f;
    make();
    fa::belvane b("awg", ferrask::Options{{"logger", log}}, f);
    sink->clear();
    // Prefix and five image pages would be six packets. The fourth send throws, and the upload
    // turns the exception into one error line and false, without trying the rest.
    EXPECT_FALSE(b.flushSramContent(pattern(5 * 1024)));
    FailingFrom* wire = f.wire;
    ASSERT_EQ(wire->sent.size(), 3u);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                                 "ERROR Write sram file to awg-ch-0 failed, because of [Errno 105] No buffer space available"}));
    sink->clear();
    // Three packets are already recorded, so the very first jump-table send fails and the count
    // stays at 3.
    EXPECT_FALSE(b.flushSkelvinContent(pattern(16 + 5 * 576)));
    EXPECT_EQ(wire->sent.size(), 3u);
    EXPECT_EQ(sink->count("ERROR Write jump table to awg=ch-0 failed"), 1u);
}

// ---- stored images

class StoredUpload : public Upload {
protected:
    std::filesystem::path file(const std::string& name, const Bytes& content) {
        const auto p = dir / name;
        // The stream is a temporary: it is closed, and its data flushed, at the end of this
        // statement, so the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                 static_cast<std::streamsize>(content.size()));
        return p;
    }
    ts::TempDir dir{"belvane_upload"};
};

TEST_F(StoredUpload, MissingFileRaisesBeforeTheChannelCheck) {
    auto& b = make();
    // Channel 9 is invalid as well; getting the file error shows which check comes first.
    ts::expectError<ferrask::FileNotFoundError>([&] { b.writeSram(dir / "none.sram", 9); }, "无法找到指定的Sram文件");
    ts::expectError<ferrask::FileNotFoundError>([&] { b.writeSkelvin(dir / "none.jt", {.channel = 9}); },
                                                "无法找到指定的Jump table文件");
    EXPECT_TRUE(sent().empty());
}

TEST_F(StoredUpload, BadChannelWithAnExistingFile) {
    auto& b = make();
    const auto sram = file("a.sram", pattern(1024));
    ts::expectError<ferrask::ValueError>([&] { b.writeSram(sram, 4); }, "通道设置错误，值需为0-3的整型");
    EXPECT_TRUE(sent().empty());
}

TEST_F(StoredUpload, FilesGoUpWithTheirChannelAndBank) {
    auto& b = make();
    const Bytes image = pattern(2048);
    // Another seed than the image's, so that table bytes cannot pass for image bytes.
    const Bytes jt = pattern(16 + 576, 9);
    EXPECT_TRUE(b.writeSram(file("a.sram", image), 3, 1));
    EXPECT_TRUE(b.writeSkelvin(file("a.jt", jt), {.channel = 3, .ping_pong = 1, .adstart = 64}));
    const auto s = sent();
    // Three packets for the SRAM image (prefix and two pages), then one for the jump table, hence
    // s[3] below.
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(head(s[1]), (std::array<std::uint8_t, 2>{0x01, 0xE0}));
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 1024, s[1].begin() + 2));
    EXPECT_EQ(head(s[3]), (std::array<std::uint8_t, 2>{0x40, 0xE0}));
    EXPECT_TRUE(std::equal(jt.begin(), jt.end(), s[3].begin() + 2));
}

TEST_F(StoredUpload, AReaderThatGivesNothingFailsTheUpload) {
    auto& b = make();
    // 1000 bytes are padded when they come from memory, but a stored image of that size is not
    // accepted.
    const auto bad = file("short.sram", pattern(1000));
    EXPECT_FALSE(b.writeSram(bad, 1));
    EXPECT_TRUE(sink->contains("ERROR Write sram file to awg-ch-1 failed, because of nothing to upload from " +
                               bad.string()));
    // A 16-byte table is a valid upload from memory, so the size is not what stops this one.
    const auto txt = file("prog.txt", pattern(16));
    EXPECT_FALSE(b.writeSkelvin(txt, {.channel = 2}));
    EXPECT_TRUE(sink->contains("ERROR Write jump table to awg=ch-2 failed, because of nothing to upload from " +
                               txt.string()));
    EXPECT_TRUE(sent().empty());
}

}  // namespace
