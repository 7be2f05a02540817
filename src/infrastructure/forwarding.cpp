/*
 * Builds the frames that go out through a transit device and strips those that come back. Outgoing
 * bytes all take their front from forwardingPrefix, which lays outer header, magic and time-out
 * into one fixed array; forwardingFrame puts the inner frame behind it, and pack does so after
 * looking the transit device up. For the way back, hasVnrhMagic and unpack work independently, so
 * unpack also cuts frames whose magic was never tested. No state is kept between calls.
 */
#include <ferrask/infrastructure/forwarding.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

std::array<std::uint8_t, 2> forwardingTimeoutField(double timeout) {
    // NaN compares false with both bounds below, so without this test it would reach the integer
    // cast, where its result is undefined.
    if (std::isnan(timeout)) throw ValueError("forwarding time-out must be a number, not NaN");
    if (std::isinf(timeout)) throw OverflowError("forwarding time-out must be finite");
    // Rounding comes before the range test: 2.5 becomes 3 (bytes 00 03), -0.5 becomes zero and
    // passes, 65535.5 becomes 65536 and is refused.
    const double ceiling = std::ceil(timeout);
    if (ceiling < 0 || ceiling > 65535) {
        throw OverflowError(fmt::format("forwarding time-out {}s does not fit in 0 to 65535 s", timeout));
    }
    return codecs::uto2bBE(static_cast<std::uint32_t>(ceiling));
}

std::optional<codecs::MacAddress> transitDevice(const std::string& board_mac) {
    const auto transit = platform::QueryTransparent(board_mac);
    if (!transit) return std::nullopt;
    return codecs::fitMac(codecs::MacToBytes(transit));
}

ForwardingPrefix forwardingPrefix(std::span<const std::uint8_t> transit, std::span<const std::uint8_t> src,
                                  std::size_t inner_len, double timeout) {
    const FrameHeader outer = frameHeader(transit, src, inner_len);
    const auto timeout_field = forwardingTimeoutField(timeout);

    ForwardingPrefix prefix{};
    std::copy(outer.begin(), outer.end(), prefix.begin());
    // Bytes 22 to 23 and 26 to 33 are never written; they are zero because the array was
    // value-initialised.
    std::copy_n(VNRH_FLAG.begin(), VNRH_MAGIC_LEN, prefix.begin() + FRAME_HEADER_LEN);
    std::copy(timeout_field.begin(), timeout_field.end(), prefix.begin() + FORWARDING_TIMEOUT_OFFSET);
    return prefix;
}

Bytes pack(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
           std::span<const std::uint8_t> payload, double timeout) {
    // The lookup result is passed on untested, so a board without a transit device ends in an
    // exception here, where transitDevice returns nothing.
    const Bytes transit = codecs::MacToBytes(platform::QueryTransparent(codecs::MacFromBytes(dst)));
    return forwardingFrame(transit, src, payload, timeout);
}

Bytes forwardingFrame(std::span<const std::uint8_t> transit, std::span<const std::uint8_t> src,
                      std::span<const std::uint8_t> payload, double timeout) {
    const ForwardingPrefix prefix = forwardingPrefix(transit, src, payload.size(), timeout);
    // Sized once and filled (inserting into a reserved vector trips a false
    // g++ 12 overflow warning).
    Bytes frame(prefix.size() + payload.size());
    std::copy(prefix.begin(), prefix.end(), frame.begin());
    std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
    return frame;
}

double forwardingTimeout(const Options& extra) {
    if (extra.isNone("timeout")) throw TypeError("forwarding time-out must be a number, not none");
    return extra.getDouble("timeout", 0.0, "forwarding time-out must be a number");
}

std::vector<Bytes> unpack(std::span<const Bytes> payload) {
    std::vector<Bytes> out;
    out.reserve(payload.size());
    for (const Bytes& frame : payload) {
        // The 34 bytes are the 20-byte forwarding header plus the inner frame's own 14-byte
        // header. A short frame still adds an empty entry, which keeps results at the same index
        // as their input.
        if (frame.size() <= FORWARDING_PREFIX_LEN) {
            out.emplace_back();
        } else {
            out.emplace_back(frame.begin() + FORWARDING_PREFIX_LEN, frame.end());
        }
    }
    return out;
}

bool hasVnrhMagic(std::span<const std::uint8_t> forwarding_header) {
    // The size test must come first, as the comparison reads eight bytes.
    return forwarding_header.size() >= VNRH_MAGIC_LEN &&
           std::equal(VNRH_FLAG.begin(), VNRH_FLAG.begin() + VNRH_MAGIC_LEN, forwarding_header.begin());
}

}  // namespace ferrask::infrastructure
