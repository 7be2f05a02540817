// What the local-service transport reads off the queue manager's wire, and
// the tags that guard it, without the services: message-queue items, replies
// and tags checked or written in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <ferrask/infrastructure/hmac.hpp>
#include <ferrask/infrastructure/pivrane.hpp>
#include <ferrask/platform/errors.hpp>

namespace fi = ferrask::infrastructure;
using ferrask::Bytes;

namespace {

// MessagePack of a message-queue item [request, [payloads]] with the list's
// head in the given form (fixarray, array 16 or array 32).
Bytes queueItem(std::int64_t request, const std::vector<Bytes>& payloads, int list_form = 0) {
    // The two-element array head comes first, then the request number, the list head and each
    // payload. Request numbers from 128 up take two big-endian bytes, so 300 becomes cd 01 2c;
    // above 65535 the high bits would be lost.
    Bytes b{0x92};
    if (request < 128) b.push_back(static_cast<std::uint8_t>(request));
    else b.insert(b.end(), {0xcd, static_cast<std::uint8_t>(request >> 8), static_cast<std::uint8_t>(request)});
    const auto n = payloads.size();
    // A fixarray head keeps the count in its low four bits, so this form holds for at most 15
    // payloads.
    if (list_form == 0) b.push_back(static_cast<std::uint8_t>(0x90 | n));
    else if (list_form == 16) b.insert(b.end(), {0xdc, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    else b.insert(b.end(), {0xdd, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    for (const auto& p : payloads) {
        // A bin 8 head has one length byte, so a payload of 256 bytes or more needs bin 16: 300
        // bytes gives c5 01 2c. An empty payload is just c4 00.
        if (p.size() < 256) b.insert(b.end(), {0xc4, static_cast<std::uint8_t>(p.size())});
        else b.insert(b.end(), {0xc5, static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())});
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

}  // namespace

TEST(PivraneWire, QueueItemsInEveryListForm) {
    // The empty payload and the 300-byte one exercise both length heads, and the short one after
    // them shows that the decoder stepped over each by the right amount.
    const std::vector<Bytes> payloads{Bytes{1, 2, 3}, Bytes{}, Bytes(300, 9), Bytes{4}};
    for (int form : {0, 16, 32}) {
        SCOPED_TRACE(form);
        const auto item = fi::decodeQueueItem(queueItem(300, payloads, form));
        EXPECT_EQ(item.request, 300);
        EXPECT_EQ(item.payloads.toVector(), payloads);
    }
    EXPECT_EQ(fi::decodeQueueItem(queueItem(7, {})).payloads.size(), 0u);
}

TEST(PivraneWire, MalformedQueueItemsAreRefused) {
    const Bytes good = queueItem(7, {Bytes{1, 2}, Bytes(40, 5)});
    Bytes trailing = good;
    trailing.push_back(0xc0);
    Bytes lying_count = queueItem(7, {Bytes{1}}, 32);
    // Bytes 0 to 2 are the array head, the request and dd, and the four count bytes follow, so
    // index 6 is the low byte of the count.
    lying_count[6] = 0xff;  // the list claims 255 payloads
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"empty", {}},
        {"not an array", {0x81, 0x07, 0x90}},
        {"three fields", {0x93, 0x07, 0x90, 0xc0}},
        {"request not an integer", {0x92, 0xa1, 'x', 0x90}},
        {"payloads not a list", {0x92, 0x07, 0xc4, 0x00}},
        {"payload not bytes", {0x92, 0x07, 0x91, 0xa1, 'x'}},
        {"bytes after the item", trailing},
        {"count beyond the data", lying_count},
    };
    for (const auto& [name, data] : cases) EXPECT_THROW(fi::decodeQueueItem(data), ferrask::ValueError) << name;
    // Cut short anywhere, it is refused, and nothing is read past the cut.
    for (std::size_t k = 0; k < good.size(); ++k)
        EXPECT_THROW(fi::decodeQueueItem(std::span(good).first(k)), ferrask::ValueError) << k;
}

TEST(PivraneWire, ReplyValueIsExactlyTheRest) {
    // The item serves as the reply's third field, and the decoder must hand back its encoded bytes
    // untouched, not a decoded form.
    const Bytes item = queueItem(7, {Bytes{1, 2, 3}});
    // Reply ids in several integer forms.
    for (const Bytes& id : {Bytes{0x05}, Bytes{0xcc, 0xc8}, Bytes{0xcd, 0x01, 0x00}, Bytes{0xce, 0, 1, 0, 0}}) {
        Bytes reply{0x93, 0x05};
        reply.insert(reply.end(), id.begin(), id.end());
        reply.insert(reply.end(), item.begin(), item.end());
        const auto m = fi::decodeManagerMessage(reply);
        EXPECT_EQ(m.kind, 5);
        EXPECT_EQ(m.value, item);
        // One byte beyond a complete value must be refused, not dropped or added to the value.
        Bytes more = reply;
        more.push_back(0x01);
        EXPECT_THROW(fi::decodeManagerMessage(more), ferrask::ValueError);
        for (std::size_t k = 0; k < reply.size(); ++k)
            EXPECT_THROW(fi::decodeManagerMessage(std::span(reply).first(k)), ferrask::ValueError) << k;
    }
    EXPECT_EQ(fi::decodeManagerMessage(Bytes{0x93, 0x05, 0xcc, 0xc8, 0xc0}).id, 200);
    EXPECT_THROW(fi::decodeManagerMessage(Bytes{0x93, 0x05, 0xa1, 'x', 0xc0}), ferrask::ValueError);
    // MessagePack never assigns c1 to a type, so it cannot start a value.
    EXPECT_THROW(fi::decodeManagerMessage(Bytes{0x93, 0x05, 0x01, 0xc1}), ferrask::ValueError);
}

TEST(PivraneWire, TagsCheckedPieceByPieceAgreeWithWholeMessages) {
    const Bytes key(32, 0x42);
    Bytes body(5000);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    // Each object counts its own messages, so all four must handle one message per round to stay
    // in step on the same key.
    fi::MessageTags sender(key), whole(key), pieces(key), sealer(key);
    // Splits 0 and 5000 leave one piece empty, 63 and 64 sit around a 64-byte boundary, and 4999
    // leaves a single byte for the second piece.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4999}, body.size()}) {
        SCOPED_TRACE(split);
        std::uint8_t tag[fi::TAG_LEN];
        sender.tag(body, std::span<std::uint8_t, fi::TAG_LEN>(tag));
        EXPECT_TRUE(whole.check(body, tag));
        pieces.begin();
        pieces.add(std::span(body).first(split));
        pieces.add(std::span(body).subspan(split));
        EXPECT_TRUE(pieces.end(tag));
        // Written in pieces, the tag is the same.
        std::uint8_t sealed[fi::TAG_LEN];
        sealer.begin();
        sealer.add(std::span(body).first(split));
        sealer.add(std::span(body).subspan(split));
        sealer.seal(std::span<std::uint8_t, fi::TAG_LEN>(sealed));
        EXPECT_TRUE(std::equal(sealed, sealed + fi::TAG_LEN, tag));
    }
    // A changed byte, or a tag meant for another message number, fails.
    std::uint8_t tag[fi::TAG_LEN];
    sender.tag(body, std::span<std::uint8_t, fi::TAG_LEN>(tag));
    Bytes changed = body;
    // Flipping the lowest bit turns 5c into 5d here, since 2500 * 7 modulo 256 is 92.
    changed[2500] ^= 1;
    pieces.begin();
    pieces.add(changed);
    EXPECT_FALSE(pieces.end(tag));
    // The failed check above still used up a message number. The unchanged body is now checked
    // under the eighth number while its tag was made under the seventh, so it fails too.
    pieces.begin();
    pieces.add(body);
    EXPECT_FALSE(pieces.end(tag)) << "the counters are one apart now";
}
