/*
 * Checks how a packet generator's writers place their bytes, in which byte order, and which values
 * and offsets they refuse. The main test runs a table: each row is one write on a fresh packet of
 * 8 zero bytes, with either the packet expected afterwards or nothing if the write must be
 * refused. The smaller tests pin the zeroed start, the kind of exception for each refusal, and
 * that a write changes only its own bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <ferrask/platform/generator.hpp>

using ferrask::Bytes;
using ferrask::platform::ByteOrder;
using ferrask::platform::Generator;

namespace {
// The write is held as a callable so that writers with different signatures can share one table.
struct WriterCase {
    const char* name;
    std::function<void(Generator&)> write;
    std::optional<Bytes> expected;  // the 8-byte packet after the write; nothing: refused
};
}  // namespace

TEST(Generator, StartsZeroFilled) {
    Generator g(80);
    EXPECT_EQ(g.pkt_len(), 80u);
    EXPECT_EQ(g.getPayload(), Bytes(80, 0));
}

TEST(Generator, WritersAsTable) {
    // Values may be signed or unsigned, so one byte takes -128 to 255 and the refused rows sit
    // just outside, at -129 and 256. -8388608 is -2^23, stored low byte first as 00 00 80. The
    // huge offset guards the bounds check itself: SIZE_MAX - 1 plus 4 bytes wraps to 2, which a
    // check on the plain sum would let through.
    const std::vector<WriterCase> cases = {
        {"field", [](Generator& g) { g.setField(0, 0xAB); }, Bytes{0xAB, 0, 0, 0, 0, 0, 0, 0}},
        {"field -1", [](Generator& g) { g.setField(7, -1); }, Bytes{0, 0, 0, 0, 0, 0, 0, 0xff}},
        {"double LE", [](Generator& g) { g.setDoubleBytes(1, 0x1234); }, Bytes{0, 0x34, 0x12, 0, 0, 0, 0, 0}},
        {"double BE", [](Generator& g) { g.setDoubleBytes(1, 0x1234, ByteOrder::Big); },
         Bytes{0, 0x12, 0x34, 0, 0, 0, 0, 0}},
        {"double negative", [](Generator& g) { g.setDoubleBytes(6, -2); }, Bytes{0, 0, 0, 0, 0, 0, 0xfe, 0xff}},
        {"three", [](Generator& g) { g.setThreeBytes(2, 0x123456); }, Bytes{0, 0, 0x56, 0x34, 0x12, 0, 0, 0}},
        {"three negative", [](Generator& g) { g.setThreeBytes(5, -8388608); },
         Bytes{0, 0, 0, 0, 0, 0x00, 0x00, 0x80}},
        {"word BE", [](Generator& g) { g.setWord(4, 1, ByteOrder::Big); }, Bytes{0, 0, 0, 0, 0, 0, 0, 1}},
        {"word max", [](Generator& g) { g.setWord(0, 4294967295LL); }, Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
        {"long long", [](Generator& g) { g.setLongLong(0, 0x0102030405060708LL); },
         Bytes{8, 7, 6, 5, 4, 3, 2, 1}},
        {"long long max", [](Generator& g) { g.setLongLong(0, 18446744073709551615ULL); }, Bytes(8, 0xff)},
        {"field too large", [](Generator& g) { g.setField(0, 256); }, std::nullopt},
        {"field too small", [](Generator& g) { g.setField(0, -129); }, std::nullopt},
        {"double too large", [](Generator& g) { g.setDoubleBytes(0, 65536); }, std::nullopt},
        {"three too large", [](Generator& g) { g.setThreeBytes(0, 16777216); }, std::nullopt},
        {"three too small", [](Generator& g) { g.setThreeBytes(0, -8388609); }, std::nullopt},
        {"word too large", [](Generator& g) { g.setWord(0, 4294967296LL); }, std::nullopt},
        {"field past end", [](Generator& g) { g.setField(8, 1); }, std::nullopt},
        {"double straddles end", [](Generator& g) { g.setDoubleBytes(7, 1); }, std::nullopt},
        {"word straddles end", [](Generator& g) { g.setWord(5, 1); }, std::nullopt},
        {"long long past end", [](Generator& g) { g.setLongLong(1, 1); }, std::nullopt},
        {"huge offset", [](Generator& g) { g.setWord(SIZE_MAX - 1, 1); }, std::nullopt},
        {"bytes past end", [](Generator& g) { g.setBytes(6, Bytes{1, 2, 3}); }, std::nullopt},
        {"byte past end", [](Generator& g) { g.setByte(8, 1); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Generator g(8);
        if (c.expected) {
            c.write(g);
            EXPECT_EQ(g.getPayload(), *c.expected);
        } else {
            // The base class covers both a bad offset and a bad value; RefusalKinds tells the two
            // apart.
            EXPECT_THROW(c.write(g), ferrask::Error);
            EXPECT_EQ(g.getPayload(), Bytes(8, 0)) << "a refused write must leave the packet alone";
        }
    }
}

TEST(Generator, RefusalKinds) {
    Generator g(4);
    // A word at offset 1 needs bytes 1 to 4, but the last byte is 3. In the next line the offset
    // fits and the value is over 65535, so the kind changes.
    EXPECT_THROW(g.setWord(1, 1), ferrask::IndexError);
    EXPECT_THROW(g.setDoubleBytes(0, 70000), ferrask::OverflowError);
}

TEST(Generator, WritesLeaveOtherBytesAlone) {
    Generator g(6);
    g.setBytes(0, Bytes{1, 2, 3, 4, 5, 6});
    // Every byte starts nonzero, so writing zeros shows both a missed write and one that spills
    // onto a neighbour.
    g.setDoubleBytes(2, 0);
    EXPECT_EQ(g.getPayload(), (Bytes{1, 2, 0, 0, 5, 6}));
    // The packet is not cleared by taking it.
    EXPECT_EQ(g.getPayload(), (Bytes{1, 2, 0, 0, 5, 6}));
}
