/*
 * Checks the byte images built by the window table, the feedback table, the readback request and
 * the mix-table packet, along with the errors their setters raise. Each image is compared with
 * bytes written out in the test. The objects keep their bytes from one call to the next, so
 * several tests call a setter again and check which bytes the second call left alone. Where a call
 * must be refused without effect, the payload is compared with a copy taken before it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "adc/adc_bytes.hpp"
#include <ferrask/adc/lumbrak.hpp>
#include <ferrask/adc/pemble.hpp>
#include <ferrask/adc/sorvane.hpp>
#include <ferrask/adc/wistrel.hpp>
#include "support/gtest/expect_error.hpp"

using ferrask::Bytes;
using ferrask::adc::ADCParameter;
using ferrask::adc::ADCReadBack;
using ferrask::adc::FeedBack;
using ferrask::adc::MixTable;
using ferrask::adc::WindowSetting;
using ferrask::platform::ByteOrder;
using ferrask::testsupport::expectError;
using ferrask::testing::hex;
using ferrask::testing::slice;
using ferrask::testing::zerosWith;

using W = std::vector<WindowSetting>;

// ---- window table

TEST(ADCParameter, EntriesInClockPeriodsRoundedUp) {
    EXPECT_EQ(ADCParameter().getPayload(), Bytes(800, 0));
    ADCParameter a;
    // With the default period of 4, 10 / 4 = 2.5 rounds up to 3 and 100 / 4 = 25 is 0x19.
    a.set_dmo_settings(W{{10, 100}});
    EXPECT_EQ(a.getPayload(), zerosWith(800, 0, hex("00 00 00 03 00 19")));

    ADCParameter b;
    // Entries start 8 bytes apart: 9 / 4 = 2.25 becomes 3 in the first, and 4000 / 4 = 1000, or
    // 0x03E8, goes into the second, which starts at byte 8.
    b.set_dmo_settings(W{{8, 9}, {0, 4000}}, 4.0);
    Bytes expected = zerosWith(800, 0, hex("00 00 00 02 00 03"));
    const Bytes second = hex("00 00 00 00 03 E8");
    std::copy(second.begin(), second.end(), expected.begin() + 8);
    EXPECT_EQ(b.getPayload(), expected);

    ADCParameter c;  // fractional period
    c.set_dmo_settings(W{{10, 11}}, 2.5);
    EXPECT_EQ(slice(c.getPayload(), 0, 8), hex("00 00 00 04 00 05 00 00"));
}

TEST(ADCParameter, WindowLimitAndPersistence) {
    ADCParameter a;
    // The third argument caps how many windows are written, so the entry of the third window,
    // bytes 16 to 23, stays zero.
    a.set_dmo_settings(W{{4, 4}, {8, 8}, {12, 12}}, 4, 2);
    EXPECT_EQ(slice(a.getPayload(), 16, 24), Bytes(8, 0));
    a.set_dmo_settings(W{{4, 4}, {8, 8}, {12, 12}});
    a.set_dmo_settings(W{{40, 40}});
    const Bytes p = a.getPayload();
    EXPECT_EQ(slice(p, 0, 6), hex("00 00 00 0A 00 0A"));
    EXPECT_EQ(slice(p, 8, 14), hex("00 00 00 02 00 02"));   // kept
    EXPECT_EQ(slice(p, 16, 22), hex("00 00 00 03 00 03"));  // kept
    // An empty list does not clear the table; the earlier entries stay.
    a.set_dmo_settings(W{});
    EXPECT_EQ(a.getPayload(), p);
}

TEST(ADCParameter, RefusedSettingsWriteNothing) {
    ADCParameter a;
    a.set_dmo_settings(W{{4, 4}});
    const Bytes before = a.getPayload();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The valid first window shows that a list is checked as a whole before a byte is written. -1
    // / 4 would round up to 0 but is refused all the same, and 4 * 65536 comes to 65536 periods,
    // one more than 16 bits hold.
    EXPECT_THROW(a.set_dmo_settings(W{{8, 8}, {-1, 4}}), ferrask::OverflowError);
    EXPECT_THROW(a.set_dmo_settings(W{{8, 8}, {4, 4 * 65536.0}}), ferrask::OverflowError);
    EXPECT_THROW(a.set_dmo_settings(W{{8, 8}, {nan, 4}}), ferrask::ValueError);
    EXPECT_THROW(a.set_dmo_settings(W{{8, 8}}, 0.0), ferrask::ZeroDivisionError);
    EXPECT_THROW(a.set_dmo_settings(W{{8, 8}}, -4.0), ferrask::ValueError);
    EXPECT_THROW(a.set_dmo_settings(W{{8, 8}}, nan), ferrask::ValueError);
    EXPECT_EQ(a.getPayload(), before);
}

TEST(ADCParameter, EntryPastTheTableRaisesAfterTheFirstHundred) {
    ADCParameter a;
    W many(101, {4, 4});
    // Running past the table is not checked up front as a bad value is: the first hundred entries
    // are already in place when the error comes, the last of them at 99 * 8 = 792.
    EXPECT_THROW(a.set_dmo_settings(many, 4, 200), ferrask::IndexError);
    EXPECT_EQ(slice(a.getPayload(), 792, 798), hex("00 00 00 01 00 01"));
}

// ---- feedback table

using L = std::vector<std::int64_t>;

TEST(FeedBack, RecordsAtSixteenByteSteps) {
    EXPECT_EQ(FeedBack().getPayload(), Bytes(320, 0));
    FeedBack f;
    // The five values take 4, 4, 2, 2 and 4 bytes, which makes the 16-byte record.
    f.set_feedback(L{1}, L{2}, L{3}, L{4}, L{5});
    EXPECT_EQ(f.getPayload(), zerosWith(320, 0, hex("00 00 00 01 00 00 00 02 00 03 00 04 00 00 00 05")));

    FeedBack full;
    L idx(20);
    for (int i = 0; i < 20; ++i) idx[i] = i + 1;
    full.set_feedback(idx, idx, idx, idx, idx);
    EXPECT_EQ(slice(full.getPayload(), 304, 320), hex("00 00 00 14 00 00 00 14 00 14 00 14 00 00 00 14"));
    // cosine and sine may be negative
    full.set_feedback(L{-1}, L{0}, L{-2}, L{-32768}, L{0xFFFFFFFF});
    // The 4-byte fields accept both signed and unsigned readings: -1 and 0xFFFFFFFF give the same
    // four bytes.
    EXPECT_EQ(slice(full.getPayload(), 0, 16), hex("FF FF FF FF 00 00 00 00 FF FE 80 00 FF FF FF FF"));
    EXPECT_EQ(slice(full.getPayload(), 16, 20), hex("00 00 00 02"));  // record 1 kept
}

TEST(FeedBack, ShortListOrWideValueWritesNothing) {
    FeedBack f;
    f.set_feedback(L{7}, L{7}, L{7}, L{7}, L{7});
    const Bytes before = f.getPayload();
    // The other lists are measured against center_i. Record 0 has all its values here, yet it is
    // not written either.
    expectError<ferrask::IndexError>([&] { f.set_feedback(L{1, 2}, L{1, 2}, L{1}, L{1, 2}, L{1, 2}); },
                                     "cos has 1 entries, center_i 2: no cos[1]");
    EXPECT_THROW(f.set_feedback(L{1}, L{1}, L{65536}, L{1}, L{1}), ferrask::OverflowError);
    EXPECT_THROW(f.set_feedback(L{1}, L{-2147483649LL}, L{1}, L{1}, L{1}), ferrask::OverflowError);
    EXPECT_EQ(f.getPayload(), before);
    f.set_feedback(L{}, L{}, L{}, L{}, L{});
    EXPECT_EQ(f.getPayload(), before);
}

TEST(FeedBack, RecordPastTheTableRaisesAfterTwenty) {
    FeedBack f;
    L v(21, 3);
    EXPECT_THROW(f.set_feedback(v, v, v, v, v), ferrask::IndexError);
    // These are the last 4 bytes of record 19, written before the 21st record raised the error.
    EXPECT_EQ(slice(f.getPayload(), 316, 320), hex("00 00 00 03"));
}

// ---- readback request

TEST(ADCReadBack, SelectorAndResetFlag) {
    ADCReadBack r;
    EXPECT_EQ(r.readback(), Bytes(56, 0));
    EXPECT_EQ(r.readdata(), zerosWith(56, 1, hex("01")));
    EXPECT_EQ(r.readback(), Bytes(56, 0));
    r.readdata();
    // Byte 0 carries the reset flag and byte 1 the selector, which is 1 after readdata and 0 after
    // readback.
    EXPECT_EQ(r.reset(), zerosWith(56, 0, hex("01 01")));
    // a reset does not stick to later requests
    EXPECT_EQ(r.readback(), Bytes(56, 0));
    r.reset();
    EXPECT_EQ(r.readdata(), zerosWith(56, 1, hex("01")));
}

TEST(ADCReadBack, ParseReadbackTakesTheFirstByte) {
    EXPECT_EQ(ADCReadBack::parse_readback(hex("07 01 02")), (nlohmann::ordered_json{{"build", 7}}));
    // An empty reply yields build 0 and no error, so a caller cannot tell it from a reply that
    // starts with a zero byte.
    EXPECT_EQ(ADCReadBack::parse_readback(Bytes{}), (nlohmann::ordered_json{{"build", 0}}));
}

// ---- mix-table packet

TEST(MixTable, NumberAndPiece) {
    MixTable m;
    Bytes piece(1024);
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 7);
    m.setDoubleBytes(ferrask::adc::pemble::PKT_NUM, 291, ByteOrder::Big);
    m.set_payload(piece);
    Bytes expected = hex("01 23");
    expected.insert(expected.end(), piece.begin(), piece.end());
    EXPECT_EQ(m.getPayload(), expected);

    const Bytes ten(10, 0xAB);
    // A short piece overwrites only its own length, here bytes 2 to 11. The number in front and
    // the rest of the longer piece stay as they were.
    m.set_payload(ten);
    Bytes after = expected;
    std::fill(after.begin() + 2, after.begin() + 12, 0xAB);
    EXPECT_EQ(m.getPayload(), after);
    m.set_payload(Bytes{});
    EXPECT_EQ(m.getPayload(), after);
}

TEST(MixTable, PieceOverTheTableAreaIsRefused) {
    MixTable m;
    expectError<ferrask::ValueError>([&] { m.set_payload(Bytes(1025, 1)); },
                                     "a mix-table piece holds at most 1024 bytes, not 1025");
    EXPECT_EQ(m.getPayload(), Bytes(1026, 0));
}
