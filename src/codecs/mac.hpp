#pragma once
// MAC addresses as bytes and as text, in one place for the whole library:
//
//   Mac2Byte      strict: exactly six two-digit hexadecimal groups joined by
//                 ":" or by "-" (a configured board or interface address)
//   MacToBytes    lenient: any number of ":"-separated hexadecimal fields
//                 (a transit device's address as the forwarding table holds it)
//   MacFromBytes  bytes to lower-case text joined by ":"
//   fitMac        any address to the six bytes a frame header carries
//   sameMac       two texts naming the same address, whatever their case and
//                 separators
//
// Header-only, like the integer codecs: the configuration layer below the
// transports compares addresses too.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <ferrask/codecs/transcoding.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::codecs {

inline constexpr std::size_t MAC_LEN = 6;
using MacAddress = std::array<std::uint8_t, MAC_LEN>;

inline constexpr const char* kBadMac = "无法识别的MAC地址格式";

// Six bytes of a MAC text: exactly six two-digit hexadecimal groups (either
// case) joined by ":" or by "-". Anything else raises ValueError
// "无法识别的MAC地址格式".
inline Bytes Mac2Byte(std::string_view mac) {
    char sep = 0;
    if (mac.find(':') != std::string_view::npos) {
        sep = ':';
    } else if (mac.find('-') != std::string_view::npos) {
        sep = '-';
    } else {
        throw ValueError(kBadMac);
    }
    // Six groups of two digits, nothing more: anything looser would turn a
    // typo into a different, valid-looking address.
    if (mac.size() != 17) throw ValueError(kBadMac);
    Bytes out;
    out.reserve(MAC_LEN);
    for (std::size_t g = 0; g < MAC_LEN; ++g) {
        const std::size_t at = g * 3;
        if (g > 0 && mac[at - 1] != sep) throw ValueError(kBadMac);
        const int hi = hexDigitValue(mac[at]);
        const int lo = hexDigitValue(mac[at + 1]);
        if (hi < 0 || lo < 0) throw ValueError(kBadMac);
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

namespace detail {

inline std::uint8_t macField(std::string_view text, std::string_view field) {
    if (field.empty()) throw ValueError(fmt::format("invalid MAC text '{}'", text));
    unsigned value = 0;
    for (char c : field) {
        const int digit = hexDigitValue(c);
        if (digit < 0) throw ValueError(fmt::format("invalid MAC text '{}'", text));
        // Leading zeros are allowed, so keep reading but stop growing.
        value = std::min(value * 16 + static_cast<unsigned>(digit), 0x100u);
    }
    if (value > 0xff) throw OverflowError(fmt::format("MAC field '{}' of '{}' exceeds ff", field, text));
    return static_cast<std::uint8_t>(value);
}

}  // namespace detail

// One byte per ":"-separated field, each field hex digits of either case; the
// number of fields is not fixed. Nothing (no text) raises TypeError naming
// `mac`; a field that is not hex digits (an empty field, "-" separators)
// raises ValueError; a field above ff raises OverflowError.
inline Bytes MacToBytes(const std::optional<std::string>& mac) {
    if (!mac) throw TypeError("MacToBytes: mac must be MAC text, not nothing");
    const std::string_view text = *mac;
    Bytes out;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        const std::size_t end = colon == std::string_view::npos ? text.size() : colon;
        out.push_back(detail::macField(text, text.substr(start, end - start)));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return out;
}

// MAC text of any number of bytes: two lower-case hex digits per byte joined
// by ":" ("00:0a:ff"); empty text for no bytes.
inline std::string MacFromBytes(std::span<const std::uint8_t> bytecodes) {
    std::string text;
    text.reserve(bytecodes.size() * 3);
    for (std::size_t i = 0; i < bytecodes.size(); ++i) {
        if (i) text += ':';
        fmt::format_to(std::back_inserter(text), "{:02x}", bytecodes[i]);
    }
    return text;
}

// The six bytes a frame header carries for `mac`: a shorter address is
// zero-filled at its end, a longer one cut to six.
inline MacAddress fitMac(std::span<const std::uint8_t> mac) {
    MacAddress out{};
    std::copy_n(mac.begin(), std::min(mac.size(), MAC_LEN), out.begin());
    return out;
}

// True when `a` and `b` are the same text once ":" and "-" are dropped and
// letters are read without regard to case ("00:0A:35:…" and "00-0a-35-…").
inline bool sameMac(std::string_view a, std::string_view b) {
    auto next = [](std::string_view s, std::size_t& i) -> int {
        while (i < s.size() && (s[i] == ':' || s[i] == '-')) ++i;
        if (i == s.size()) return -1;
        const char c = s[i++];
        return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : static_cast<unsigned char>(c);
    };
    std::size_t i = 0, j = 0;
    for (;;) {
        const int x = next(a, i);
        const int y = next(b, j);
        if (x != y) return false;
        if (x < 0) return true;
    }
}

}  // namespace ferrask::codecs
