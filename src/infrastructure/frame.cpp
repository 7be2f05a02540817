/*
 * Writes the frame header and cuts received frames along the same offsets. frameHeader is the one
 * place that lays out the fields, and buildFrame puts its result before the payload; splitFrame
 * copies nothing, so its views last only as long as the frame's bytes.
 */
#include <ferrask/infrastructure/frame.hpp>

#include <algorithm>

#include <ferrask/codecs/transcoding.hpp>

namespace ferrask::infrastructure {

namespace {

void putMac(std::uint8_t* out, std::span<const std::uint8_t> mac) {
    const codecs::MacAddress fitted = codecs::fitMac(mac);
    std::copy(fitted.begin(), fitted.end(), out);
}

// Bytes [offset, offset + len) of `frame`, shortened where the frame ends.
std::span<const std::uint8_t> field(std::span<const std::uint8_t> frame, std::size_t offset,
                                    std::size_t len) {
    // Calling subspan with an offset past the end is undefined, hence the early return. A frame of
    // 8 bytes gives a full destination, 2 source bytes and two empty fields.
    if (offset >= frame.size()) return {};
    return frame.subspan(offset, std::min(len, frame.size() - offset));
}

}  // namespace

FrameHeader frameHeader(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
                        std::size_t payload_len) {
    // Converted first, so an oversized length raises before any address is handled.
    const auto length = codecs::uto2bBE(payload_len);
    FrameHeader header{};
    putMac(header.data() + FRAME_DST_OFFSET, dst);
    putMac(header.data() + FRAME_SRC_OFFSET, src);
    std::copy(length.begin(), length.end(), header.begin() + FRAME_TYPE_OFFSET);
    return header;
}

Bytes buildFrame(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
                 std::span<const std::uint8_t> payload) {
    const FrameHeader header = frameHeader(dst, src, payload.size());
    Bytes frame(FRAME_HEADER_LEN + payload.size());
    std::copy(header.begin(), header.end(), frame.begin());
    std::copy(payload.begin(), payload.end(), frame.begin() + FRAME_HEADER_LEN);
    return frame;
}

PacketType packetType(std::int64_t type_len) { return codecs::uto2bBE(type_len); }

FrameView splitFrame(std::span<const std::uint8_t> frame) {
    // The payload asks for frame.size() bytes merely as an upper limit; field() shortens it, for
    // example to 46 for a 60-byte frame.
    return FrameView{
        .dst = field(frame, FRAME_DST_OFFSET, codecs::MAC_LEN),
        .src = field(frame, FRAME_SRC_OFFSET, codecs::MAC_LEN),
        .type = field(frame, FRAME_TYPE_OFFSET, FRAME_TYPE_LEN),
        .payload = field(frame, FRAME_HEADER_LEN, frame.size()),
    };
}

}  // namespace ferrask::infrastructure
