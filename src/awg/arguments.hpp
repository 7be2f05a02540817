#pragma once
// The argument structs of an AWG board's uploads and run register, apart
// from the board itself: a driver header that takes them need not bring in
// the board's packet builders, transports and program compiler.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <ferrask/platform/options.hpp>

namespace ferrask::awg {

// An integer argument that refuses truth values and real numbers at compile
// time (a bool or double argument does not convert).
struct StrictInt {
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    constexpr StrictInt(T v) : value(static_cast<std::int64_t>(v)) {}
    std::int64_t value;
    constexpr operator std::int64_t() const { return value; }
};

struct SramUploadArgs {
    std::int64_t channel = 0;
    // 1 sets the ping-pong select bit; none or any other value leaves it clear.
    std::optional<std::int64_t> ping_pong = std::nullopt;
    // 1 sets the IQ select bit ("v5" boards only).
    std::int64_t iq_choose = 0;
    // Page size in bytes.
    StrictInt pkt_size = 1024;
};

struct JumpTableUploadArgs {
    std::int64_t channel = 0;
    std::optional<std::int64_t> ping_pong = std::nullopt;
    // Entry address of the first packet.
    std::int64_t adstart = 0;
};

// SRAM trigger address: none (the default below the first wave), an
// integer, 3 bytes most significant first, or hexadecimal text ("f2e1d0").
using TriggerAddress = std::variant<std::monostate, std::int64_t, Bytes, std::string>;

// The run register. `mode` must be given.
struct RegArgs {
    StrictInt mode;            // 0 stop, 1 master, 2 test, 3 slave
    StrictInt numcycles = 1;   // jump-table runs, 0 without end
    StrictInt numdelay = 0;    // clock periods before each run
    StrictInt startdelay = 0;  // clock periods from trigger to waveform
    std::int64_t channel = 0;
    std::int64_t keep_mode = 0;      // 0 last sample, 1 first sample, 2 zero
    std::int64_t marker_enable = 0;  // 1: lowest sample bit is the marker
    std::int64_t ping_pong = 0;
    TriggerAddress sramAdrTrig = std::monostate{};
    // Test words of mode 2 (0 when absent).
    std::optional<std::int64_t> testWord1 = std::nullopt;
    std::optional<std::int64_t> testWord2 = std::nullopt;
    std::optional<std::int64_t> testWord3 = std::nullopt;
    std::optional<std::int64_t> testWord4 = std::nullopt;
};

}  // namespace ferrask::awg
