// Loading the SRAM pair and the .jt file, the SRAM table, decode and reg.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <ferrask/platform/config.hpp>
#include "simulator_fixture.hpp"
#include <ferrask/platform/errors.hpp>
#include <ferrask/skelvin/simulator.hpp>
#include <ferrask/sram/sram.hpp>
#include "support/gtest/expect_error.hpp"
#include <ferrask/wave/culmore.hpp>

namespace ts = ferrask::testsupport;
using namespace ferrask;
using namespace ferrask::skelvin;
namespace fs = std::filesystem;

namespace {

// Checks how a simulator is built from files and how nine-byte jump-table entries are read back.
// The loading tests write a JSON configuration, its sample file and a .jt program into the scratch
// folder, spoil one input, and then construct the simulator from the paths. The table test starts
// from an in-memory simulator and swaps its rows in place. The decode tests need no files and call
// static functions on hand-built or encoded entries. The configured index limit must be set before
// a program object is built, since building one checks it.
class SimulatorLoad : public SimulatorFiles {
protected:
    void writeBytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before a test opens the file again.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                 static_cast<std::streamsize>(b.size()));
    }

    // An SRAM pair with one wave and a program that plays it and ends.
    void writePair() {
        sram_.addWave(std::make_shared<wave::Culmore>(std::vector<double>(64, 0.5), "wave1"), 1);
        sram_.writeSram(dir_ / "prog.json");
        Skelvin p;
        p.setCounters({2, 1, 1, 1});
        // The wave's 64 samples, 8 to a row, fill addresses 64 to 71. TRIG at 63 plays the zero
        // rows 0 to 63, and END at 71 then plays exactly the wave.
        p.append(p.trig(63, 63));
        p.append(p.end(71, 71));
        p.writeSkelvin(dir_ / "prog.jt");
    }

    simulator blank() {
        Skelvin p;
        p.append(p.end(0, 0));
        return simulator(std::vector<SramRow>(64, SramRow{}), std::move(p));
    }

    sram::Sram sram_;
};

// The fixed bytes hold two 24-bit addresses, low byte first: 1 + 2 * 256 = 513 and 3 + 1 * 65536 =
// 65539. The low nibble of b6 selects the instruction; its high nibble, b7 and b8 carry the
// operand.
Entry withWord(std::uint8_t b6, std::uint8_t b7, std::uint8_t b8) { return {1, 2, 0, 3, 0, 1, b6, b7, b8}; }

}  // namespace

TEST_F(SimulatorLoad, LoadsAWrittenPairAndProgram) {
    writePair();
    simulator sim((dir_ / "prog.json").string(), (dir_ / "prog.jt").string());
    const auto image = sram_.getSramContent();
    ASSERT_EQ(sim.sramTable.size(), 64 + image.size() / 16);
    for (std::size_t k = 0; k < 8; ++k) {
        const auto v = static_cast<std::int16_t>(image[2 * k] | (image[2 * k + 1] << 8));
        EXPECT_EQ(sim.sramTable[64][k], v);
    }
    EXPECT_EQ(sim.sramTable[63], SramRow{});
    EXPECT_EQ(sim.skelvin.length(), 2);  // up to the END, padding not read
    EXPECT_EQ(sim.counters_max(), (std::array<std::int64_t, 4>{2, 1, 1, 1}));
    EXPECT_EQ(sim.counters, (std::array<std::int64_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(sim.mode, 1);
    EXPECT_EQ(sim.numCycle, 1);
    EXPECT_EQ(sim.sramAdrTrig, -1);
    EXPECT_EQ(sim.timer, 0.0);
    const auto r = sim.run();
    EXPECT_EQ(r.data_list.size(), 8u * (64 + 8));
    // 64 addresses of 8 points come before the wave, so index 512 is the first sample of row 64.
    EXPECT_EQ(r.data_list[64 * 8].value, sim.sramTable[64][0]);
}

TEST_F(SimulatorLoad, ConfigurationMustBeJson) {
    writePair();
    // prog.txt is never written, so this error shows that the name is checked before the file is
    // opened.
    const std::string name = (dir_ / "prog.txt").string();
    ts::expectError<ValueError>([&] { simulator sim(name, (dir_ / "prog.jt").string()); },
                                "sram配置文件" + name + "不是json格式文件");
}

TEST_F(SimulatorLoad, DataFileMustMatchItsDigest) {
    writePair();
    {
        // Opening with in and out keeps the existing bytes, where out alone would truncate the
        // file. The block closes the stream, so the changed byte is written before the simulator
        // reads the file.
        std::fstream f(dir_ / "prog.sram", std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(3);
        f.put('\x55');
    }
    ts::expectError<FileNotFoundError>(
        [&] { simulator sim((dir_ / "prog.json").string(), (dir_ / "prog.jt").string()); },
        "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配");
}

TEST_F(SimulatorLoad, SramIsReadBeforeTheProgram) {
    writePair();
    platform::config().max_jt_index = 1000;  // the program object would refuse
    ts::expectErrorMentioning<ValueError>([&] { simulator((dir_ / "prog.txt").string(), (dir_ / "prog.jt").string()); },
                                          "不是json格式文件");
    ts::expectErrorMentioning<ValueError>(
        [&] { simulator((dir_ / "prog.json").string(), (dir_ / "prog.jt").string()); }, "不支持的skelvin最大索引数: 1000");
    platform::config().max_jt_index = 255;
    EXPECT_THROW(simulator((dir_ / "prog.json").string(), (dir_ / "missing.jt").string()), FileNotFoundError);
}

// The reader stops at the first END; a file that runs out before one has no
// pass that could end and is refused when loading.
TEST_F(SimulatorLoad, ProgramWithoutAnEndIsRefused) {
    writePair();
    Skelvin noEnd;
    noEnd.append(noEnd.trig(63, 63));  // then zero padding: IDLE:0 entries
    noEnd.writeSkelvin(dir_ / "noend.jt");
    Skelvin empty;
    empty.writeSkelvin(dir_ / "empty.jt");  // the counters alone
    for (const char* name : {"noend.jt", "empty.jt"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(simulator((dir_ / "prog.json").string(), (dir_ / name).string()), IndexError);
    }
}

TEST_F(SimulatorLoad, SramTableRows) {
    auto sim = blank();
    std::vector<std::uint8_t> data(1040, 0);
    data[0] = 0x01;
    data[1] = 0x80;  // -32767
    data[1038] = 0xFF;
    data[1039] = 0x7F;  // last sample 32767
    writeBytes(dir_ / "a.sram", data);
    sim._loadSramTable(dir_ / "a.sram");
    ASSERT_EQ(sim.sramTable.size(), 129u);
    EXPECT_EQ(sim.sramTable[64][0], -32767);
    EXPECT_EQ(sim.sramTable[128][7], 32767);

    // An empty file leaves just the 64 leading rows: a load replaces the earlier table and does
    // not append to it.
    writeBytes(dir_ / "empty.sram", {});
    sim._loadSramTable(dir_ / "empty.sram");
    EXPECT_EQ(sim.sramTable.size(), 64u);

    // 16 + 3 bytes: a short last read; a lone byte reads as signed 8 bits.
    std::vector<std::uint8_t> shortData(19, 0);
    shortData[16] = 0x34;
    shortData[17] = 0x12;
    shortData[18] = 0xFE;
    writeBytes(dir_ / "short.sram", shortData);
    sim._loadSramTable(dir_ / "short.sram");
    ASSERT_EQ(sim.sramTable.size(), 66u);
    // Bytes 16 and 17 give 0x1234, the lone 0xFE gives -2, and the missing samples are filled with
    // zeros.
    EXPECT_EQ(sim.sramTable[65], (SramRow{0x1234, -2, 0, 0, 0, 0, 0, 0}));

    EXPECT_THROW(sim._loadSramTable(dir_ / "none.sram"), FileNotFoundError);
    // A failed open leaves the table of the previous load in place.
    EXPECT_EQ(sim.sramTable.size(), 66u);
}

TEST(SimulatorDecode, Entries) {
    struct Case {
        Entry entry;
        DecodedEntry expected;
    };
    // A 20-bit operand starts in the high nibble of the first word byte: 0xF3, 0xFF, 0xFF gives
    // 0xFFFFF. For CYCLE that nibble is the counter, so 0x2B, 0x07 means entry 7 and counter 2. A
    // JUMP target spans the two bytes after it: 0x2C + 0x01 * 256 = 300.
    const std::vector<Case> cases{
        {withWord(0x50, 0, 0), {"IDLE", 513, 65539, {5}}},
        {withWord(0x57, 0, 0), {"FIBER1", 513, 65539, {5}}},
        {withWord(0xF3, 0xFF, 0xFF), {"FIBER0", 513, 65539, {0xFFFFF}}},
        {withWord(0x2B, 0x07, 0), {"CYCLE", 513, 65539, {7, 2}}},
        {withWord(0x3E, 0x09, 0), {"CYCLE", 513, 65539, {9, 3}}},
        {withWord(0x0D, 0x05, 0), {"JUMP", 513, 65539, {5}}},
        {withWord(0x0D, 0x2C, 0x01), {"JUMP", 513, 65539, {300}}},  // 11-bit target
        {withWord(0x0D, 0xFF, 0x07), {"JUMP", 513, 65539, {2047}}},
        {withWord(0x0F, 0, 0), {"END", 513, 65539, {}}},
        {withWord(0x04, 0, 0), {"WAVE", 513, 65539, {}}},
        {withWord(0x05, 0, 0), {"NOP", 513, 65539, {}}},
        {withWord(0x02, 0, 0), {"TRIG", 513, 65539, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.type);
        EXPECT_EQ(simulator::decode(c.entry), c.expected);
    }
    const auto check = simulator::decode(withWord(0x01, 0x10, 0x00));
    EXPECT_EQ(check.type.rfind("CHECK ID", 0), 0u);
    EXPECT_TRUE(check.info.empty());
    const std::array<std::uint8_t, 8> short8{};
    EXPECT_THROW(simulator::decode(short8), ValueError);
}

TEST(SimulatorDecode, OpcodeAndMnemonicAgreeForEveryLowNibble) {
    // The run reads the opcode, the tables read the mnemonic: both come from
    // one reading of the instruction bits.
    const std::pair<Opcode, const char*> expected[16] = {
        {IDLE, "IDLE:"},   {CHECK, "CHECK ID"}, {TRIG, "TRIG"},     {FIBER0, "FIBER0"},
        {WAVE, "WAVE"},    {NOP, "NOP"},        {TRIG, "TRIG"},     {FIBER1, "FIBER1"},
        {IDLE, "IDLE:"},   {CHECK, "CHECK ID"}, {TRIG, "TRIG"},     {CYCLE, "CYCLE=W"},
        {WAVE, "WAVE"},    {JUMP, "JUMP->"},    {REALCYCLE, "CYCLE=J"}, {END, "END"},
    };
    // The high nibble 2 gives the two cycle forms a valid counter. Several low nibbles share an
    // instruction, such as 2, 6 and 10 for TRIG, so the whole range is walked.
    for (unsigned nibble = 0; nibble < 16; ++nibble) {
        const Entry e = withWord(static_cast<std::uint8_t>(0x20 | nibble), 0x03, 0x00);
        EXPECT_EQ(Skelvin::opcodeOf(e), expected[nibble].first) << nibble;
        EXPECT_EQ(Skelvin::decode(e).rfind(expected[nibble].second, 0), 0u) << nibble << ": " << Skelvin::decode(e);
    }
    EXPECT_THROW(Skelvin::opcodeOf(std::span<const std::uint8_t>{}), IndexError);
}

TEST(SimulatorDecode, AgreesWithTheEncodersOnLargeTables) {
    // A plain TEST has no fixture to restore the configuration, so the limit is raised before the
    // program object exists and put back at the end.
    platform::config().max_jt_index = 2047;
    Skelvin p;
    EXPECT_EQ(simulator::decode(p.jump(1500, 1, 2)).info, (std::vector<std::int64_t>{1500}));
    EXPECT_EQ(simulator::decode(p.cycle(1500, 2, 1, 2)).info, (std::vector<std::int64_t>{1500, 2}));
    EXPECT_EQ(simulator::decode(p.realcycle(300, 3, 1, 2)).info, (std::vector<std::int64_t>{300, 3}));
    platform::config() = platform::Config{};
}
