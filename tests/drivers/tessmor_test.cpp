// The AWG driver over a recording transport: life cycle, run and the
// channel settings, read back from the payloads it handed the transport.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <ferrask/infrastructure/transparent.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include "tessmor_fixture.hpp"

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;
namespace ft = ferrask::testing;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;
using ferrask::Options;
using fd::Json;
using ft::runOf;

// Run and start integers take integers only, not truth values or floats.
static_assert(!std::is_assignable_v<decltype(fd::RunArgs::ping_pong)&, bool>);
// The positive check keeps the negative ones meaningful: a type that refused every assignment
// would pass those too.
static_assert(std::is_assignable_v<decltype(fd::RunArgs::ping_pong)&, int>);
static_assert(!std::is_assignable_v<decltype(fd::StartArgs::keep_mode)&, bool>);
static_assert(!std::is_assignable_v<decltype(fd::StartArgs::keep_mode)&, double>);

namespace {

using Tessmor = ft::RecordedTessmor;

// An all-zero reply of 72 bytes is enough for the driver to accept as an answer and decode.
Bytes readbackReply() { return Bytes(72, 0); }

// ---- life cycle

TEST_F(Tessmor, OpenRetriesUntilTheBoardAnswers) {
    auto& t = make();
    // The default level is error, which would drop the success message counted below.
    t.logger()->setLevel(fp::levels::info);
    int waits = 0;
    // The first receive finds no reply queued, so that attempt fails; the reply is queued during
    // the second one. Hence two readback requests, one success message and no close.
    wire().on_recv = [&] {
        if (++waits == 2) wire().replies.push_back(readbackReply());
    };
    t.open();
    EXPECT_EQ(sent(), (std::vector<std::string>{"readback0", "readback0"}));
    EXPECT_EQ(sink->count("设备初始化成功，可以连接至设备"), 1u);
    EXPECT_EQ(wire().closes, 0);
}

TEST_F(Tessmor, OpenWithoutRetriesResetsClosesAndFails) {
    auto& t = make();
    // With zero retries no readback is requested at all. The driver goes straight to its shutdown:
    // it resets the four channels, closes the transport and raises the connection error.
    ts::expectErrorMentioning<ferrask::ConnectionError>([&] { t.open(true, 0); },
                                                        "无法连接至设备, 驱动程序关闭: board \"");
    EXPECT_EQ(sent(), (std::vector<std::string>{"reset0", "reset1", "reset2", "reset3"}));
    EXPECT_EQ(wire().closes, 1);
    EXPECT_TRUE(t.closed());
}

TEST_F(Tessmor, OpenWithoutReadbackSendsNothing) {
    auto& t = make();
    t.open(false);
    EXPECT_TRUE(wire().sent.empty());
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(Tessmor, SecondDriverOfABoardReusesItsLogger) {
    configure({}, "awg1");
    fd::Tessmor first("awg1", {}, recorder.factory(), out);
    auto capture = std::make_shared<fp::CaptureSink>();
    // Loggers are shared by board name. The handler is attached after the first driver is built,
    // so what it captures comes from building the second.
    first.logger()->addHandler(capture);
    first.logger()->setLevel(fp::levels::warning);
    fd::Tessmor second("awg1", {}, recorder.factory(), out);
    EXPECT_EQ(second.logger(), first.logger());
    EXPECT_EQ(capture->lines(), std::vector<std::string>{"WARNING Logger for awg1 already exists"});
    // The logger may be found again under the same board name, so the handler is taken off rather
    // than left attached.
    first.logger()->removeHandler(capture);
}

TEST_F(Tessmor, CloseResetsEveryChannelThenClosesOnce) {
    auto& t = make();
    // The transport's close itself fails here. The error reaches the caller, yet the driver counts
    // as closed: the second close() neither resets the channels again nor retries the transport.
    wire().close_error = "socket gone";
    EXPECT_THROW(t.close(), ferrask::ConnectionError);
    EXPECT_EQ(sent(), (std::vector<std::string>{"reset0", "reset1", "reset2", "reset3"}));
    EXPECT_EQ(wire().closes, 1);
    t.close();
    EXPECT_EQ(wire().sent.size(), 4u);
    EXPECT_EQ(wire().closes, 1);
}

// A script that ends without close() leaves the channels playing: the
// driver's end releases the transport once and sends nothing.
TEST_F(Tessmor, DestroyingTheDriverSendsNothingAndClosesOnce) {
    auto& t = make();
    EXPECT_FALSE(t.run());
    // The counts live in the test because the transport goes away with the driver and cannot be
    // asked afterwards. The hooks are set after run, so its packets are not counted.
    int sends = 0;
    int closes = 0;
    wire().on_send = [&](std::span<const std::uint8_t>) { ++sends; };
    wire().on_close = [&] { ++closes; };
    // The sink has to come off while the driver still exists, since its logger is reached through
    // it.
    driver->logger()->removeHandler(sink);
    driver.reset();
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(closes, 1);
}

TEST_F(Tessmor, LogLevelIsANumberOrAName) {
    EXPECT_EQ(make({}, Options{{"log_level", std::int64_t{20}}}).log_level(), fp::levels::info);
    EXPECT_EQ(make({}, Options{{"log_level", "warning"}}).log_level(), fp::levels::warning);
    EXPECT_EQ(make().log_level(), fp::levels::error);
    // An unknown name is a bad value, while a float is a bad type even though the level may be a
    // number.
    EXPECT_THROW(make({}, Options{{"log_level", "LOUD"}}), ferrask::ValueError);
    EXPECT_THROW(make({}, Options{{"log_level", 2.5}}), ferrask::TypeError);
}

// One construction and what it must yield. The optional fields are the inputs, with nullopt for a
// setting that is not given; the fields after them are the expected results.
struct RateCase {
    std::string version;
    std::optional<double> samplerate;
    std::optional<double> period;
    std::optional<std::int64_t> channels;
    double srate;
    // In seconds, whereas the period passed in is in nanoseconds: 8.0 becomes 8e-9.
    double clock;
    std::int64_t n_channels;
    // One microsecond of samples at the resulting rate: 2e9 gives 2000 and 6.08e9 gives 6080.
    std::int64_t zeros;
};

TEST_F(Tessmor, UnusableRatesAndCountsTakeTheFallbacks) {
    // Zero and NaN count as unusable and fall back to the version's own values, just as a missing
    // setting does. The v5 clock is 32 samples long at its rate. The last row shows that usable
    // values are kept.
    const RateCase cases[] = {
        {"v4", 0.0, 0.0, 0, 2e9, 4e-9, 4, 2000},
        {"v5", 0.0, 0.0, 0, 6.08e9, 32 / 6.08e9, 8, 6080},
        {"v4", std::nan(""), std::nullopt, std::nullopt, 2e9, 4e-9, 4, 2000},
        {"v4", 1e9, 8.0, 2, 1e9, 8e-9, 2, 1000},
    };
    for (const auto& c : cases) {
        auto& t = make({.version = c.version, .channels = c.channels, .samplerate = c.samplerate, .period = c.period});
        SCOPED_TRACE(c.version + " " + std::to_string(c.srate));
        EXPECT_DOUBLE_EQ(t.srate(), c.srate);
        EXPECT_DOUBLE_EQ(t.clock(), c.clock);
        EXPECT_EQ(t.n_channels(), c.n_channels);
        EXPECT_EQ(t.continuous_zeros_pts(), c.zeros);
        // 0.816 is the full-scale peak-to-peak voltage, which converts to code 32768.
        EXPECT_EQ(t.amplitudes(), std::vector<double>(static_cast<std::size_t>(c.n_channels), 0.816));
        EXPECT_EQ(t.keep_mode().size(), static_cast<std::size_t>(c.n_channels));
        EXPECT_EQ(t.waves().size(), static_cast<std::size_t>(c.n_channels));
    }
}

// ---- run

TEST_F(Tessmor, RunStartsEveryChannelWithOneImage) {
    auto& t = make();
    EXPECT_FALSE(t.run());
    EXPECT_EQ(sent(), ft::join({runOf(0), runOf(1), runOf(2), runOf(3)}));
    for (int c = 0; c < 4; ++c) {
        // Each channel takes seven packets: amp, off, two sram pages, jt, dds, reg. Its register
        // packet is therefore at 7 * c + 6 and its first sram page at 7 * c + 2.
        const Bytes& reg = payload(7 * c + 6);
        EXPECT_EQ(reg[2], 0x03) << "mode 3, keep mode 0, ping";
        EXPECT_EQ(ft::le16(reg, 4), 0u) << "endless";
        // The address is stored low byte first, so these bytes read 0x00003F.
        EXPECT_EQ((Bytes{reg[8], reg[9], reg[10]}), (Bytes{0x3F, 0x00, 0x00}));
        // Every channel gets the same image bytes.
        EXPECT_EQ(Bytes(payload(7 * c + 2).begin() + 2, payload(7 * c + 2).end()),
                  Bytes(payload(2).begin() + 2, payload(2).end()));
    }
    // The default log level is error, and the tables are printed at levels below warning.
    EXPECT_EQ(out.str(), "");
    ASSERT_NE(t.compiler(), nullptr);
}

// One call to run and the full list of packets it must send, in order.
struct RunCase {
    std::string name;
    fd::RunArgs args;
    std::vector<std::string> sent;
};

TEST_F(Tessmor, RunCases) {
    // An empty channel list means no channel, while an unset one means all four. In the same way
    // an amplitude of 0.0 is a value to send, not a missing one. Turning execute off stops after
    // the levels. An offset of -0.5 becomes -0.5 * 32768 = -16384. For pong, the sram and jt
    // packets carry a p, while the dds and reg packets look the same as for ping.
    const std::vector<RunCase> cases = {
        {"one channel", {.channel = std::vector<std::int64_t>{2}}, runOf(2)},
        {"given order", {.channel = std::vector<std::int64_t>{3, 1}}, ft::join({runOf(3), runOf(1)})},
        {"no channel", {.channel = std::vector<std::int64_t>{}}, {}},
        {"levels only",
         {.execute = false},
         {"amp0=32768", "off0=0", "amp1=32768", "off1=0", "amp2=32768", "off2=0", "amp3=32768", "off3=0"}},
        {"amplitude 0 is 0",
         {.channel = std::vector<std::int64_t>{0}, .amplitude = 0.0, .offset = -0.5},
         runOf(0, 0, -16384)},
        {"readback only", {.readback = true}, {"readback0"}},
        {"pong uploads",
         {.channel = std::vector<std::int64_t>{1}, .ping_pong = 1},
         {"amp1=32768", "off1=0", "sram1.0p", "sram1.1p", "jt1.0p", "dds1", "reg1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& t = make();
        EXPECT_EQ(t.handle().firstwave_index(), 0);
        EXPECT_FALSE(t.run(c.args));
        EXPECT_EQ(sent(), c.sent);
        // The index moves from 0 to 1 in each of the other cases, even for the empty channel list,
        // which sends nothing.
        if (!c.args.readback) {
            EXPECT_EQ(t.handle().firstwave_index(), 1);
        }
    }
}

TEST_F(Tessmor, RunPongKeepsTheRegisterOnPing) {
    auto& t = make();
    t.run({.channel = std::vector<std::int64_t>{0}, .ping_pong = 1});
    // The same byte as for a ping run: the choice of pong affects where the data is uploaded, not
    // this register. With one channel, packet 6 is the register.
    EXPECT_EQ(payload(6)[2], 0x03);
}

TEST_F(Tessmor, RunKeepModeIsCachedAndWritten) {
    auto& t = make();
    t.run({.channel = std::vector<std::int64_t>{1}, .keep_mode = 2});
    // The setting goes to the channels the call names; the other three keep 0.
    EXPECT_EQ(t.keep_mode(), (std::vector<std::int64_t>{0, 2, 0, 0}));
    // The keep mode sits above bit 5 and the run mode in the low bits: 2 << 5 | 3 is 67.
    EXPECT_EQ(payload(6)[2], 2 << 5 | 3);
}

TEST_F(Tessmor, RunReadbackDecodesTheReply) {
    auto& t = make();
    // The reply is queued beforehand because run sends the request and waits for the answer within
    // the same call. Without a reply the result is empty, as the readback case of RunCases shows.
    wire().replies.push_back(readbackReply());
    const auto state = t.run({.readback = true});
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_object());
}

// A call that must fail. A kind of None means that some error is required but its kind is not
// compared.
struct RefusedCase {
    std::string name;
    fd::RunArgs args;
    ferrask::ErrorKind kind;
    std::string message;  // empty: not compared
};

TEST_F(Tessmor, RunRefusesBeforeTheFirstPacket) {
    // The bad channel 4 comes after the valid 0, so the whole list has to be checked before
    // channel 0 is touched. Cycles and delays are 16-bit, and 65536 is the first value that does
    // not fit. The 2047 * 512 samples fill 2047 pages by themselves, and what run adds to the
    // image brings it to 2049, one over the limit. The DDS phase of 400 lies outside 0-360.
    const std::vector<RefusedCase> cases = {
        {"run mode", {.run_mode = 4}, ferrask::ErrorKind::Assertion, ""},
        {"keep mode", {.keep_mode = 3}, ferrask::ErrorKind::Assertion, ""},
        {"program path", {.jt_settings = Json("demo_program.json")}, ferrask::ErrorKind::Type, ""},
        {"late bad channel",
         {.channel = std::vector<std::int64_t>{0, 4}},
         ferrask::ErrorKind::Value,
         "通道设置错误，值需为0-3的整型"},
        {"negative channel", {.channel = std::vector<std::int64_t>{-1}}, ferrask::ErrorKind::Value, ""},
        {"negative cycles", {.jt_cycles = -1}, ferrask::ErrorKind::Value, "循环次数设置异常，应大于0"},
        {"cycles too large", {.jt_cycles = 65536}, ferrask::ErrorKind::Overflow, ""},
        {"negative delay", {.startdelay = -1}, ferrask::ErrorKind::Value, "启动延时设置异常，应为非负整数"},
        {"delay too large", {.startdelay = 70000}, ferrask::ErrorKind::Overflow, ""},
        {"NaN amplitude", {.amplitude = std::nan("")}, ferrask::ErrorKind::Value, ""},
        {"infinite offset",
         {.offset = -std::numeric_limits<double>::infinity()},
         ferrask::ErrorKind::Overflow,
         ""},
        {"unknown segment type",
         {.jt_settings = Json{{"w", {{"type", "bogus"}}}}},
         ferrask::ErrorKind::None,
         ""},
        {"image too large",
         {.wave = std::vector<double>(2047 * 512, 0.25)},
         ferrask::ErrorKind::Value,
         "sram数据超出范围：2049页，每通道最多2048页"},
        {"bad DDS phase",
         {.jt_settings = Json{{"wave1", {{"type", "wave"}, {"waveType", "wave1"}, {"dds", {0, 400}}}}}},
         ferrask::ErrorKind::Value,
         "相位设置错误，值需为0-360的整型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& t = make();
        t.run({.channel = std::vector<std::int64_t>{}});  // a compiler to keep
        // Comparing the pointer shows that a refused run does not replace the compiler left by the
        // last good one, even when the refusal comes while the program is being compiled.
        const auto* before = t.compiler();
        const auto r = ts::raised([&] { t.run(c.args); });
        EXPECT_NE(r.kind, ferrask::ErrorKind::None) << "no error";
        if (c.kind != ferrask::ErrorKind::None) {
            EXPECT_EQ(r.kind, c.kind) << r.message;
        }
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message);
        }
        // The streamed text is evaluated when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(wire().sent.empty()) << sent().front();
        EXPECT_EQ(t.compiler(), before);
        // Still 1 from the run that made the compiler; a refused run must not advance it.
        EXPECT_EQ(t.handle().firstwave_index(), 1);
        // The value from construction. Caching the amplitude before all the checks have passed
        // would show here.
        EXPECT_EQ(t.amplitudes()[0], 0.816);
    }
}

TEST_F(Tessmor, RunLeavesTheCallersProgramAlone) {
    auto& t = make();
    const Json program = Json::parse(R"({"counters": [1, 2, 3, 4],
        "wave1": {"type": "wave", "waveType": "wave1", "count": 2}})");
    // A separate copy goes into the call, so an edit made by run while compiling would show as a
    // difference from program.
    Json mine = program;
    t.run({.jt_settings = mine, .channel = std::vector<std::int64_t>{0}});
    EXPECT_EQ(mine, program);
    EXPECT_EQ(sent(), runOf(0));
    EXPECT_EQ(out.str(), "");
}

TEST_F(Tessmor, RunPlacesListedWavesUnderTheirNames) {
    auto& t = make();
    auto a = std::make_shared<ferrask::wave::Culmore>(std::vector<double>(32, 0.1), "a");
    // Three kinds of item: a waveform that brings its own name, plain samples, and a null pointer.
    // Plain samples are named by their place in the list, so the second item becomes "wave2". The
    // null pointer is reported on the output stream and left out, without failing the call.
    const std::vector<fd::WaveItem> waves = {a, std::vector<double>(16, 0.2), fd::WavePtr{}};
    // The default program plays "wave1", which this image does not hold.
    EXPECT_THROW(t.run({.wave = waves}), ferrask::Error);
    EXPECT_NE(out.str().find("Tessmor.run: 不支持的波形类型"), std::string::npos) << out.str();
    EXPECT_TRUE(wire().sent.empty());

    const Json program = Json::parse(R"({"first": {"type": "wave", "waveType": "a"},
        "second": {"type": "wave", "waveType": "wave2"}})");
    t.run({.wave = waves, .jt_settings = program, .channel = std::vector<std::int64_t>{0}});
    // Seven packets are one full channel, so the null item did not stop the run.
    EXPECT_EQ(wire().sent.size(), 7u);

    // A ready waveform keeps its own name: the default program misses it.
    EXPECT_THROW(t.run({.wave = a}), ferrask::Error);
    t.run({.wave = a, .jt_settings = Json{{"x", {{"type", "wave"}, {"waveType", "a"}}}},
           .channel = std::vector<std::int64_t>{0}});
    // Two good runs of seven packets each; the refused run between them added none.
    EXPECT_EQ(wire().sent.size(), 14u);
}

TEST_F(Tessmor, RunPrintsItsTablesBelowWarning) {
    auto& t = make({}, Options{{"log_level", "INFO"}});
    t.run({.channel = std::vector<std::int64_t>{0, 1}});
    const std::string text = out.str();
    EXPECT_FALSE(text.empty());
    // Once per call, not per channel.
    const auto first = text.find("wave1");
    ASSERT_NE(first, std::string::npos);
    // Emptied so that the second run's text can be compared with the first as a whole. The first
    // run had two channels and the second has one, so equal text proves that the tables do not
    // depend on the channel count.
    out.str("");
    t.run({.channel = std::vector<std::int64_t>{0}});
    EXPECT_EQ(out.str(), text);
}

TEST_F(Tessmor, RunWrapsSamplesWithTheBoardsShift) {
    // By default a v5 board gets each sample divided by 4: 0.5 gives 16383, then 16383 / 4 = 4095.
    // A flag of 0 turns this off and the full code goes out.
    for (const auto& [flag, code] : std::vector<std::pair<std::optional<int>, int>>{{std::nullopt, 16383 / 4},
                                                                                   {0, 16383}}) {
        auto& t = make({.version = "v5"});
        t.run({.wave = std::vector<double>(64, 0.5), .channel = std::vector<std::int64_t>{0}, .rfsoc_flag = flag});
        // Page 1 holds the image's first sample (page 0 is the prefix).
        const Bytes& page1 = payload(3);
        // Two header bytes followed by 1024 bytes of samples, which is why the first sample is
        // read at offset 2.
        ASSERT_EQ(page1.size(), 1026u);
        EXPECT_EQ(static_cast<int>(ft::le16(page1, 2)), code);
    }
}

// GCC 12 at -O1 (the thread-checking build) reports the wave list's variant
// storage as maybe uninitialised when inlining push_back: a false report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(Tessmor, EachChannelsDdsTableHoldsOnlyItsOwnProgram) {
    auto& t = make();
    std::vector<fd::WaveItem> waves;
    for (const char* name : {"a", "b", "c"}) {
        waves.push_back(std::make_shared<ferrask::wave::Culmore>(std::vector<double>(32, 0.1), name));
    }
    const Json three = Json::parse(R"({"a": {"type": "wave", "waveType": "a", "dds": [1001, 90]},
        "b": {"type": "wave", "waveType": "b", "dds": [1002, 0]},
        "c": {"type": "wave", "waveType": "c", "dds": [1003, 0]}})");
    t.run({.wave = waves, .jt_settings = three, .channel = std::vector<std::int64_t>{0}});
    // This run uses the default program, which has one wave, on the same driver. Leftovers of the
    // three-wave program would show in its table.
    t.run({.channel = std::vector<std::int64_t>{1}});

    std::vector<Bytes> tables;
    for (const auto& s : wire().sent) {
        // Tables are picked by packet kind, because the two runs need not send the same number of
        // sram pages.
        if (ft::describe(s.payload).starts_with("dds")) tables.push_back(s.payload);
    }
    ASSERT_EQ(tables.size(), 2u);
    // Records are 8 bytes long. The frequency takes four bytes from offset 5, low byte first, and
    // the entry number follows it at offset 9.
    const auto entry = [](const Bytes& p, std::size_t i) { return p[9 + 8 * i]; };
    const auto freq = [](const Bytes& p, std::size_t i) { return ft::le16(p, 5 + 8 * i) | ft::le16(p, 7 + 8 * i) << 16; };
    // Waves take the odd entries: wave i, counted from 0, is entry 2 * i + 1.
    EXPECT_EQ(std::vector<int>({entry(tables[0], 0), entry(tables[0], 1), entry(tables[0], 2)}),
              (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(freq(tables[0], 2), 1003u);
    // The one-wave program sets entry 1 alone; nothing of channel 0's three
    // records may reach channel 1.
    EXPECT_EQ(ft::le16(tables[1], 0), 1u);
    EXPECT_EQ(entry(tables[1], 0), 1);
    // Byte 9 is the entry number of the first record, so from byte 10 on a table with one record
    // must be blank.
    EXPECT_TRUE(std::all_of(tables[1].begin() + 10, tables[1].end(), [](auto v) { return v == 0; }));
}
#pragma GCC diagnostic pop

TEST_F(Tessmor, LostPacketEndsRunWithTheBoardsError) {
    auto& t = make();
    // The transport fails from the third payload on: channel 0's SRAM.
    std::size_t n = 0;
    // The amplitude and offset of channel 0 get through, and the third payload, its first sram
    // page, fails. A failed payload is not recorded, so sent() lists two while the counter reaches
    // three. The counter would also show a retry or a move on to the next channel.
    wire().on_send = [&](std::span<const std::uint8_t>) {
        if (++n == 3) wire().send_error = "link down";
    };
    ts::expectError<ferrask::ConnectionError>([&] { t.run(); },
                                              "Write sram file to awg-ch-0 failed, because of link down");
    EXPECT_EQ(sent(), (std::vector<std::string>{"amp0=32768", "off0=0"}));
    EXPECT_EQ(n, 3u) << "nothing tried after the lost packet";

    // A lost parameter write: the cache keeps its value.
    wire().send_error.reset();
    // The old error is cleared first; this hook then makes the very first packet of the next run
    // fail.
    wire().on_send = [&](std::span<const std::uint8_t>) { wire().send_error = "link down"; };
    ts::expectError<ferrask::ConnectionError>([&] { t.run({.amplitude = 0.25}); },
                                              "Send packet to board-awg failed, because of link down");
    // The 1.0 comes from the run above, whose amplitude packet was delivered before the link
    // failed. The 0.25 was lost and must not replace it.
    EXPECT_EQ(t.amplitudes()[0], 1.0);
}

TEST_F(Tessmor, ForwardingOnlyWhileRunRuns) {
    auto& t = make({.socket_type = "plaskor", .behind_transit = true});
    std::vector<bool> seen;
    // Forwarding is sampled from inside the transport, because by the time run returns it is
    // already switched off again.
    wire().on_recv = [&] { seen.push_back(wire().transparency()); };
    t.run({.transparent = true, .readback = true});
    EXPECT_EQ(seen, std::vector<bool>{true});
    EXPECT_FALSE(wire().transparency());

    std::vector<bool> during;
    wire().on_send = [&](std::span<const std::uint8_t>) { during.push_back(wire().transparency()); };
    t.run({.channel = std::vector<std::int64_t>{0}, .transparent = true});
    // All seven packets of the channel go out with forwarding on, from the first level to the
    // register.
    EXPECT_EQ(during, std::vector<bool>(7, true));
    EXPECT_FALSE(wire().transparency());

    // The program is refused, so run ends by throwing. Forwarding must be off after that exit too,
    // or later traffic would still be forwarded.
    EXPECT_THROW(t.run({.jt_settings = Json{{"w", {{"type", "bogus"}}}}, .transparent = true}), ferrask::Error);
    EXPECT_FALSE(wire().transparency());
}

// ---- channel settings

TEST_F(Tessmor, FractionCodes) {
    // The fraction is multiplied by 32768, cut to an integer and held within 0 to 32768. 0.99999
    // gives 32767.67 and so 32767, and 0.00003 gives 0.98 and so 0.
    const std::pair<double, std::int64_t> amplitude[] = {{1.0, 32768},    {1.2, 32768},       {0.99999, 32767},
                                                         {-0.1, 0},       {1.0 / 32768, 1},   {0.00003, 0},
                                                         {1e300, 32768},  {-1e300, 0}};
    for (const auto& [v, c] : amplitude) EXPECT_EQ(fd::Tessmor::amplitudePercent2DoubleBytes(v), c) << v;
    // Offsets are signed and end at 32767, one short of the negative side. The cut is toward zero:
    // -0.3 gives -9830.4 and so -9830, where rounding down would give -9831.
    const std::pair<double, std::int64_t> offset[] = {{1.0, 32767},  {1.5, 32767},  {-1.0, -32768},
                                                      {-1.5, -32768}, {0.3, 9830},   {-0.3, -9830}};
    for (const auto& [v, c] : offset) EXPECT_EQ(fd::Tessmor::offsetPercent2DoubleBytes(v), c) << v;
    // Volts are taken relative to the full scale of 0.816: 0.2 / 0.816 * 32768 is 8031.4, cut to
    // 8031.
    EXPECT_EQ(fd::Tessmor::amplitudeVppToInt(0.2), 8031);
    EXPECT_EQ(fd::Tessmor::amplitudeVppToInt(0.816), 32768);
    EXPECT_EQ(fd::Tessmor::amplitudeVppToInt(0.408), 16384);
    // The two signs are not mirror images: half scale is 16383 upward but -16384 downward,
    // matching the ends at 32767 and -32768. Zero volts still gives exactly 0.
    EXPECT_EQ(fd::Tessmor::offsetVToInt(0.204), 16383);
    EXPECT_EQ(fd::Tessmor::offsetVToInt(-0.204), -16384);
    EXPECT_EQ(fd::Tessmor::offsetVToInt(0.408), 32767);
    EXPECT_EQ(fd::Tessmor::offsetVToInt(-0.408), -32768);
    EXPECT_EQ(fd::Tessmor::offsetVToInt(0), 0);
    ts::expectErrorMentioning<ferrask::ValueError>([&] { fd::Tessmor::amplitudePercent2DoubleBytes(std::nan("")); },
                                                   "amplitude");
    // The fraction conversions refuse an infinity although they clamp a finite 1e300. The volt
    // conversions clamp both and refuse NaN alone.
    EXPECT_THROW(fd::Tessmor::offsetPercent2DoubleBytes(INFINITY), ferrask::OverflowError);
    EXPECT_THROW(fd::Tessmor::offsetVToInt(NAN), ferrask::ValueError);
    EXPECT_THROW(fd::Tessmor::amplitudeVppToInt(NAN), ferrask::ValueError);
}

// The forwarding switch takes the driver for its board, alone or in a list
// beside boards.
TEST_F(Tessmor, ForwardingSwitchTakesTheDriversBoard) {
    auto& t = make();
    ferrask::infrastructure::Transparent one(t);
    EXPECT_EQ(one.handles(), std::vector<ferrask::infrastructure::Corvath*>{&t.handle()});
    ferrask::infrastructure::Corvath& board = t.handle();
    // The list accepts the driver by reference, its board by reference and the driver by pointer.
    // Each resolves to the same board, and the repeats are kept.
    ferrask::infrastructure::Transparent mixed{t, board, &t};
    EXPECT_EQ(mixed.handles(), (std::vector<ferrask::infrastructure::Corvath*>{&t.handle(), &t.handle(), &t.handle()}));
    // Switching forwarding off changes the state of the socket and sends the board nothing.
    one.disable();
    EXPECT_FALSE(t.handle().get_sock().transparency());
    EXPECT_TRUE(wire().sent.empty());
}

// The volt conversions clamp before they convert: an infinity is a volt
// value far out of range like any other, not a refused one.
TEST_F(Tessmor, VoltConversionsClampInfinities) {
    EXPECT_EQ(fd::Tessmor::amplitudeVppToInt(INFINITY), 32768);
    // An amplitude code cannot be negative, so the lower limit is 0 here, unlike the -32768 of an
    // offset.
    EXPECT_EQ(fd::Tessmor::amplitudeVppToInt(-INFINITY), 0);
    EXPECT_EQ(fd::Tessmor::amplitudeVppToInt(1e300), 32768);
    EXPECT_EQ(fd::Tessmor::offsetVToInt(INFINITY), 32767);
    EXPECT_EQ(fd::Tessmor::offsetVToInt(-INFINITY), -32768);
    EXPECT_EQ(fd::Tessmor::offsetVToInt(-1e300), -32768);
}

TEST_F(Tessmor, AmplitudeAndOffsetAreCachedOnceSent) {
    auto& t = make();
    EXPECT_TRUE(t.set_amplitude(0.5, 0));
    EXPECT_TRUE(t.set_offset(-0.25, 3));
    // 0.5 * 32768 is 16384 and -0.25 * 32768 is -8192. The cache keeps the fractions as passed,
    // not these codes.
    EXPECT_EQ(sent(), (std::vector<std::string>{"amp0=16384", "off3=-8192"}));
    EXPECT_EQ(t.amplitudes()[0], 0.5);
    EXPECT_EQ(t.offsets()[3], -0.25);

    // Bad arguments throw before anything is sent, so the packet count below stays at two.
    EXPECT_THROW(t.set_amplitude(std::nan(""), 0), ferrask::ValueError);
    EXPECT_THROW(t.set_amplitude(0.5, 4), ferrask::ValueError);
    EXPECT_THROW(t.set_offset(0.5, -1), ferrask::ValueError);
    EXPECT_EQ(wire().sent.size(), 2u);

    wire().send_error = "link down";
    // A lost packet is reported by the return value here, while run throws for it. The cache keeps
    // the last amplitude that was delivered.
    EXPECT_FALSE(t.set_amplitude(0.75, 0));
    EXPECT_EQ(t.amplitudes()[0], 0.5);
}

TEST_F(Tessmor, OutputSendsOnlyOnChange) {
    auto& t = make();
    // Outputs count as on from construction, so this call has nothing to change and still reports
    // success.
    EXPECT_TRUE(t.set_output(true, 2));
    EXPECT_TRUE(wire().sent.empty());
    EXPECT_TRUE(t.set_output(false, 2));
    EXPECT_TRUE(t.set_output(true, 2));
    EXPECT_TRUE(t.set_output(true, 2));
    // Of the four calls, two change the state: off sends one register packet and on sends another.
    EXPECT_EQ(sent(), (std::vector<std::string>{"reg2", "reg2"}));
    EXPECT_EQ(payload(0)[2], 0x00) << "mode 0";
    EXPECT_EQ(payload(1)[2], 0x03) << "mode 3";
    EXPECT_EQ(ft::le16(payload(1), 4), 0u) << "endless";

    // A bad channel is an index error here, whereas set_amplitude and set_offset raise a value
    // error for it.
    EXPECT_THROW(t.set_output(false, 4), ferrask::IndexError);
    EXPECT_THROW(t.set_output(false, -1), ferrask::IndexError);
    EXPECT_THROW(t.set_keep_mode(1, -1), ferrask::IndexError);
    wire().send_error = "link down";
    EXPECT_FALSE(t.set_output(false, 0));
    // The packet was lost, so the output still counts as on and a later call to switch it off will
    // send again.
    EXPECT_TRUE(t.outputs()[0]);
    // The mode comes first and the channel second. The value is cached although the link is down.
    t.set_keep_mode(2, 3);
    EXPECT_EQ(t.keep_mode()[3], 2);
}

TEST_F(Tessmor, IirSectionsAreCheckedBeforeAnyIsSent) {
    auto& t = make();
    // Each section lists its b coefficients first, then its a coefficients, whose leading term is
    // 1.0. Sections are numbered from 1 in the packets.
    const std::vector<fd::IirSection> two = {{{0.5, 0.25}, {1.0, -0.75}}, {{1.0, 0.0}, {1.0, 0.125}}};
    EXPECT_TRUE(t.set_iir(two, 1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"iir1.1", "iir1.2"}));
    // Joins four bytes, low byte first, into a signed word. The top byte is widened to unsigned
    // before the shift, because a byte of 0x80 or more shifted by 24 would not fit an int.
    const auto word = [](const Bytes& p, std::size_t at) {
        return static_cast<std::int32_t>(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24);
    };
    // Coefficients are fixed point with 28 fraction bits: 0.5 * 2^28 is 1 << 27. The a1 term is
    // sent with its sign turned, so -0.75 arrives as 3 << 26 and 0.125 as -(1 << 25).
    EXPECT_EQ(word(payload(0), 2), 1 << 27);           // b0 0.5
    EXPECT_EQ(word(payload(0), 6), 1 << 26);           // b1 0.25
    EXPECT_EQ(word(payload(0), 10), 3 << 26);          // a1 0.75
    EXPECT_EQ(word(payload(1), 10), -(1 << 25));       // a1 -0.125

    // One more than the ten sections a channel takes.
    const std::vector<fd::IirSection> eleven(11, fd::IirSection{{0.5, 0.0}, {1.0, 0.0}});
    ts::expectError<ferrask::AssertionError>([&] { t.set_iir(eleven, 0); }, "通道设置错误，值需为1-10的整型");
    std::vector<fd::IirSection> bad = two;
    // 9.0 * 2^28 does not fit a signed 32-bit word. The bad value is in the second section, so
    // checking each section just before sending it would already have let the first one out.
    bad[1].a[1] = 9.0;
    EXPECT_THROW(t.set_iir(bad, 0), ferrask::ValueError);
    EXPECT_EQ(wire().sent.size(), 2u);
}

TEST_F(Tessmor, FirIsPaddedAndPrinted) {
    auto& t = make();
    const std::vector<double> taps = {0.5, 0.25};
    EXPECT_TRUE(t.set_fir(taps, 0));
    EXPECT_EQ(sent(), std::vector<std::string>{"fir"});
    // The filter takes 65 coefficients. Two are given, so 63 zeros are appended, and the note
    // about it is printed even at the default log level.
    EXPECT_NE(out.str().find("coe_array长度不足65个系数，向后补0"), std::string::npos);
    // One coefficient too many is refused, not cut off.
    EXPECT_THROW(t.set_fir(std::vector<double>(66, 0.0), 0), ferrask::ValueError);
    EXPECT_EQ(wire().sent.size(), 1u);
}

TEST_F(Tessmor, TrigAndPlayStartWithoutUpload) {
    auto& t = make();
    // With no arguments this starts channel 0 once, in mode 1.
    EXPECT_TRUE(t.trig());
    // play counts channels from 1: 2 reaches register 1, and on this four-channel board 5 is
    // refused. The address is a hexadecimal string, and 0 cycles means endless.
    EXPECT_TRUE(t.play(2, {.trig_adr = std::string("00003f"), .cycles = 0}));
    EXPECT_EQ(sent(), (std::vector<std::string>{"reg0", "reg1"}));
    const Bytes& trig = payload(0);
    EXPECT_EQ(trig[2], 0x01);
    EXPECT_EQ(ft::le16(trig, 4), 1u);
    EXPECT_EQ(ft::le16(trig, 6), 0u);
    EXPECT_EQ((Bytes{trig[8], trig[9], trig[10]}), (Bytes{64, 0, 0})) << "default address";
    const Bytes& play = payload(1);
    EXPECT_EQ(play[2], 0x03);
    EXPECT_EQ(ft::le16(play, 4), 0u);
    // "00003f" is sent low byte first.
    EXPECT_EQ((Bytes{play[8], play[9], play[10]}), (Bytes{0x3F, 0, 0}));
    EXPECT_THROW(t.play(5), ferrask::ValueError);
    EXPECT_EQ(fd::Tessmor::help(), fd::Tessmor::help());
    EXPECT_NE(fd::Tessmor::help().find("sramAdrTrig"), std::string::npos);
    // Neither the refused play nor the help text sent a packet.
    EXPECT_EQ(wire().sent.size(), 2u);
}

}  // namespace
