#pragma once
// Byte helpers for the ADC packet and decoder tests.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <ferrask/platform/options.hpp>

namespace ferrask::testing {

// "03 00 0A" -> {0x03, 0x00, 0x0A}
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
    return out;
}

// `len` bytes: zeros with `at` overwritten from `offset` on.
inline Bytes zerosWith(std::size_t len, std::size_t offset, const Bytes& at) {
    Bytes out(len, 0);
    for (std::size_t i = 0; i < at.size(); ++i) out[offset + i] = at[i];
    return out;
}

inline Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

}  // namespace ferrask::testing
