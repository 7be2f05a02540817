// The linear compiler: entries, cursor moves, refusals and warnings.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/skelvin/common.hpp>
#include <ferrask/skelvin/sentrow.hpp>
#include <ferrask/sram/sram.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/temp_dir.hpp"
#include <ferrask/wave/culmore.hpp>

namespace ts = ferrask::testsupport;
using namespace ferrask;
using namespace ferrask::skelvin;

// The tests depend on these values, since warnings print the number of the code. They are not the
// bits of an entry: OP_NOP is 0, yet a NOP entry has 0x05 in byte 6. Number 4 is left out and
// serves below as an unknown code.
static_assert(OP_NOP == 0 && OP_IDLE == 1 && OP_FIBER == 2 && OP_CYCLE == 3 && OP_CHECK == 5 && OP_TRIG == 6 &&
              OP_JUMP == 7 && OP_END == 8);

namespace {

// The entry starts zeroed, so a list shorter than nine values leaves zeros at the end. The cast
// keeps the low eight bits of a value.
Entry bytes(std::initializer_list<int> b) {
    Entry e{};
    std::size_t i = 0;
    for (int v : b) e[i++] = static_cast<std::uint8_t>(v);
    return e;
}

// The last three bytes are the instruction; comparing them alone leaves the addresses out of a
// check.
std::array<std::uint8_t, 3> instr(const Entry& e) { return {e[6], e[7], e[8]}; }

class SentrowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The limit is read when a Sentrow is constructed and an unsupported one is refused, so it
        // must be set before make() is called.
        platform::config().max_jt_index = 255;
        // Each wave fills 8 addresses; its blank fills the next 8:
        // wave1 = [64, 71], blank_wave1 = [72, 79], wave2 = [80, 87].
        sram_.addWave(std::make_shared<wave::Culmore>(std::vector<double>(64, 0.25), "wave1"), 1);
        sram_.addWave(std::make_shared<wave::Culmore>(std::vector<double>(64, -0.25), "wave2"), 1);
        // Process id and test name give each test its own logger, so a warning captured by the
        // sink comes from the test that checks it.
        logger_ = platform::getLogger("SentrowTest" + std::to_string(::getpid()) + "_" +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name())
                      .second;
        sink_ = std::make_shared<platform::CaptureSink>();
        logger_->addHandler(sink_);
    }
    void TearDown() override {
        logger_->removeHandler(sink_);
        // The configuration is shared by the whole process. Restoring the defaults keeps the
        // limits set here from reaching later tests.
        platform::config() = platform::Config{};
    }

    // The addresses are taken over at this moment, so waves must be in sram_ before the call.
    Sentrow make() { return Sentrow(sram_, Options{{"logger", logger_}}); }

    sram::Sram sram_;
    platform::LoggerPtr logger_;
    std::shared_ptr<platform::CaptureSink> sink_;
};

}  // namespace

TEST_F(SentrowTest, StartsEmptyAtTheBaseAddress) {
    auto s = make();
    ASSERT_EQ(s.sramAddressList().at("wave1"), (sram::AddressPair{64, 71}));
    ASSERT_EQ(s.sramAddressList().at("wave2"), (sram::AddressPair{80, 87}));
    EXPECT_EQ(s.compile()->length(), 0);
    EXPECT_EQ(s.cursor(), 64);
    EXPECT_EQ(s.compile()->counters(), (std::array<std::int64_t, 4>{0, 0, 0, 0}));
}

// An idle is emitted at the cursor and moves it on by one. Adding a wave emits nothing and sets
// the cursor to the last address of the wave, so wave1 puts it at 71 and the next idle is emitted
// there. END leaves the cursor alone, hence the repeated 87.
TEST_F(SentrowTest, WavesIdlesAndEnd) {
    auto s = make();
    std::vector<std::int64_t> cursor{s.cursor()};
    s.addOpt(OP_IDLE, {10});
    cursor.push_back(s.cursor());
    s.addWave("wave1");
    cursor.push_back(s.cursor());
    s.addOpt(OP_IDLE, {20});
    cursor.push_back(s.cursor());
    s.addWave("wave2");
    cursor.push_back(s.cursor());
    s.addOpt(OP_END);
    cursor.push_back(s.cursor());
    EXPECT_EQ(cursor, (std::vector<std::int64_t>{64, 65, 71, 72, 87, 87}));
    const auto t = s.compile();
    ASSERT_EQ(t->length(), 3);
    EXPECT_EQ(t->view(0), bytes({0x40, 0, 0, 0x40, 0, 0, 0xA0, 0, 0}));
    // The cycle count sits above the low nibble of byte 6: 20 is 0x14, shifted by four bits 0x140,
    // stored as 0x40, 0x01.
    EXPECT_EQ(t->view(1), bytes({0x47, 0, 0, 0x47, 0, 0, 0x40, 0x01, 0}));
    EXPECT_EQ(t->view(2), bytes({0x57, 0, 0, 0x57, 0, 0, 0x0F, 0, 0}));
}

// The jump leaves from the cursor, 87, for 64, and byte 7 names index 2, its own place in the
// table. The cursor moves on to 88, not to the destination.
TEST_F(SentrowTest, JumpTargetsItsOwnIndex) {
    auto s = make();
    s.addOpt(OP_IDLE, {10});
    s.addWave("wave1");
    s.addOpt(OP_IDLE, {20});
    s.addWave("wave2");
    s.addOpt(OP_JUMP, {64});
    EXPECT_EQ(s.compile()->view(2), bytes({0x57, 0, 0, 0x40, 0, 0, 0x0D, 0x02, 0}));
    EXPECT_EQ(s.cursor(), 88);
}

// Nine idles occupy 64 to 72 and leave the cursor at 73. Adding wave1 sets it back to 71, so it
// may move backwards.
TEST_F(SentrowTest, CursorMoves) {
    auto s = make();
    for (int i = 0; i < 9; ++i) s.addOpt(OP_IDLE, {1});
    EXPECT_EQ(s.compile()->view(8)[0], 72);
    EXPECT_EQ(s.cursor(), 73);
    s.addWave("wave1");  // backwards
    EXPECT_EQ(s.cursor(), 71);

    s.addOpt(OP_END);
    s.addOpt(OP_TRIG);
    const auto t = s.compile();
    // Negative positions count from the end of the table. END and TRIG share address 71 because
    // END did not move the cursor; TRIG then moves it to 72.
    EXPECT_EQ(t->view(-2)[0], 71);
    EXPECT_EQ(t->view(-1), bytes({71, 0, 0, 71, 0, 0, 0x02, 0, 0}));
    EXPECT_EQ(s.cursor(), 72);
}

TEST_F(SentrowTest, EntryBytes) {
    auto s = make();
    // NOP is emitted one below the cursor, at 63, and leaves the cursor at 64.
    s.addOpt(OP_NOP);
    EXPECT_EQ(s.compile()->view(0), bytes({0x3F, 0, 0, 0x3F, 0, 0, 0x05, 0, 0}));
    EXPECT_EQ(s.cursor(), 64);
    s.addOpt(OP_FIBER);
    EXPECT_EQ(instr(s.compile()->view(-1)), (std::array<std::uint8_t, 3>{0x03, 0, 0}));
    // The channel is bit 2 of byte 6, so 0x03 becomes 0x07 for channel 1. The 20 data bits fill
    // the high nibble and the next two bytes, giving 0xF7, 0xFF, 0xFF.
    s.addOpt(OP_FIBER, {1, 0xFFFFF});
    EXPECT_EQ(instr(s.compile()->view(-1)), (std::array<std::uint8_t, 3>{0xF7, 0xFF, 0xFF}));
    s.addOpt(OP_IDLE, {0xFFFFE});
    EXPECT_EQ(instr(s.compile()->view(-1)), (std::array<std::uint8_t, 3>{0xE0, 0xFF, 0xFF}));
    EXPECT_EQ(s.cursor(), 67);
    s.addOpt(OP_END, {1, 2, 3});  // arguments of END are ignored
    EXPECT_EQ(s.compile()->view(-1), bytes({67, 0, 0, 67, 0, 0, 0x0F, 0, 0}));
}

TEST_F(SentrowTest, RefusedOperationsChangeNothing) {
    auto s = make();
    s.addOpt(OP_TRIG);
    // The table is live, so this one pointer shows whether a refused call appended anything.
    // Length 1 and cursor 65 come from the TRIG above.
    const auto t = s.compile();
    struct Case {
        std::int64_t code;
        std::vector<std::int64_t> args;
        ErrorKind kind;
        std::string message;  // empty: not checked
    };
    // 0xFFFFF is 2^20 - 1, one above the largest cycle count, and 0x100000 needs a 21st bit. An
    // idle without an argument gets the range error, whereas a jump without one gets a type error.
    const std::vector<Case> cases{
        {OP_IDLE, {0xFFFFF}, ErrorKind::Value, "周期数应为20位无符号数，范围为1至2^20-2"},
        {OP_IDLE, {}, ErrorKind::Value, "周期数应为20位无符号数，范围为1至2^20-2"},
        {OP_FIBER, {2, 0}, ErrorKind::Value, "channel仅支持0或1"},
        {OP_FIBER, {0, 0x100000}, ErrorKind::Value, "data仅支持20位int"},
        {OP_TRIG, {1}, ErrorKind::Type, ""},
        {OP_NOP, {1}, ErrorKind::Type, ""},
        {OP_IDLE, {1, 2}, ErrorKind::Type, ""},
        {OP_FIBER, {0, 1, 2}, ErrorKind::Type, ""},
        {OP_JUMP, {}, ErrorKind::Type, ""},
        {OP_JUMP, {64, 65}, ErrorKind::Type, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " with " << c.args.size() << " arguments");
        const auto r = ts::raised([&] {
            // The length of a braced list is fixed in the source, so a call is written out per
            // argument count.
            switch (c.args.size()) {
                case 0: s.addOpt(c.code); break;
                case 1: s.addOpt(c.code, {c.args[0]}); break;
                case 2: s.addOpt(c.code, {c.args[0], c.args[1]}); break;
                default: s.addOpt(c.code, {c.args[0], c.args[1], c.args[2]}); break;
            }
        });
        EXPECT_EQ(r.kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message);
        }
        EXPECT_EQ(t->length(), 1);
        EXPECT_EQ(s.cursor(), 65);
    }
}

// OP_CYCLE and OP_CHECK are defined codes, but this compiler does not accept them and treats them
// like 4 and 99. It warns and returns without raising, so the loop runs through.
TEST_F(SentrowTest, UnknownCodesWarnAndAppendNothing) {
    auto s = make();
    for (std::int64_t code : {std::int64_t{4}, OP_CYCLE, OP_CHECK, std::int64_t{99}}) s.addOpt(code, {1, 2});
    EXPECT_EQ(s.compile()->length(), 0);
    EXPECT_EQ(s.cursor(), 64);
    EXPECT_TRUE(sink_->contains("WARNING Unknown optcode: 4"));
    EXPECT_TRUE(sink_->contains("Unknown optcode: 3"));
    EXPECT_TRUE(sink_->contains("Unknown optcode: 5"));
    EXPECT_TRUE(sink_->contains("Unknown optcode: 99"));
}

TEST_F(SentrowTest, CompileHandsOutTheLiveTableAndInitStartsANewOne) {
    auto s = make();
    const auto first = s.compile();
    EXPECT_EQ(s.compile(), first);
    s.addOpt(OP_TRIG);
    EXPECT_EQ(first->length(), 1);
    // init replaces the table instead of clearing it. A caller that holds the earlier one keeps
    // its single entry.
    s.init();
    EXPECT_EQ(first->length(), 1);
    EXPECT_NE(s.compile(), first);
    EXPECT_EQ(s.compile()->length(), 0);
    EXPECT_EQ(s.cursor(), 64);
}

// The wave is in sram_ but was added after make(), so its name is unknown here. The failed lookup
// leaves the cursor in place.
TEST_F(SentrowTest, AddressListIsASnapshot) {
    auto s = make();
    sram_.addWave(std::make_shared<wave::Culmore>(std::vector<double>(32, 0.0), "late"), 1);
    ts::expectErrorMentioning<KeyError>([&] { s.addWave("late"); }, "late");
    EXPECT_EQ(s.cursor(), 64);
}

// The 256 trigs take indexes 0 to 255. A jump stores its own index as the target, and 256 exceeds
// the configured limit of 255. The check comes before the append and the cursor move.
TEST_F(SentrowTest, JumpPastTheLargestIndexIsRefused) {
    auto s = make();
    for (int i = 0; i < 256; ++i) s.addOpt(OP_TRIG);
    const auto cursor = s.cursor();
    EXPECT_THROW(s.addOpt(OP_JUMP, {64}), AssertionError);
    EXPECT_EQ(s.compile()->length(), 256);
    EXPECT_EQ(s.cursor(), cursor);
}

// A configuration file may place a wave at the lowest address the type
// holds: a NOP one address below it is refused, not wrapped.
TEST_F(SentrowTest, NopBelowTheLowestAddressIsRefused) {
    const ts::TempDir dir("sentrow_low");
    sram::Sram one;
    one.addWave(std::make_shared<wave::Culmore>(std::vector<double>(8, 0.0), "low"), 1, false);
    one.writeSram(dir / "low.json");
    nlohmann::ordered_json description;
    // The reading stream is a temporary and closes with this statement, before the same file is
    // opened for writing and emptied.
    std::ifstream(dir / "low.json") >> description;
    description["waves"][0]["addressStart"] = std::numeric_limits<std::int64_t>::min();
    std::ofstream(dir / "low.json") << description.dump();
    sram::Sram parsed;
    parsed.parseSram(dir / "low.json");
    // Eight samples fill a single address, so the last address equals the edited start. Adding the
    // wave puts the cursor there, and a NOP would need the address below it.
    ASSERT_EQ(parsed.getSramAddressList().at("low")[1], std::numeric_limits<std::int64_t>::min());

    Sentrow s(parsed, Options{{"logger", logger_}});
    s.addWave("low");
    EXPECT_THROW(s.addOpt(OP_NOP), OverflowError);
    EXPECT_EQ(s.compile()->length(), 0);
    EXPECT_EQ(s.cursor(), std::numeric_limits<std::int64_t>::min());
}

// Construction itself fails, so no Sentrow with this limit exists. TearDown puts the default back.
TEST_F(SentrowTest, ConstructionNeedsASupportedTableSize) {
    platform::config().max_jt_index = 1000;
    EXPECT_THROW(make(), ValueError);
}
