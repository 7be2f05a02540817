#pragma once
// The inner loop of every array waveform: normalised doubles to 16-bit
// codes. code = trunc(clip(src × amp + off, -32768, 32767)), then >> 2
// (arithmetic) when rfsoc, then bit 0 replaced by mark[i] (low 16 bits of
// (code & 0xFFFE) | mark[i]) when mark is given.
//
// Two implementations give identical bytes: an AVX2 one, chosen at run time
// where the processor has it, and a portable one. Both use only exact IEEE
// operations (no FMA, no contraction) and never convert a NaN to an integer.

#include <cstddef>
#include <cstdint>

namespace ferrask::wave::detail {

// Converts n samples; returns true when some src × amp + off is NaN (its
// code is then -32768 and the caller is expected to refuse the result).
bool convertSamples(const double* src, std::size_t n, double amp, double off, bool rfsoc,
                    const std::uint16_t* mark, std::int16_t* dst);
// The portable implementation alone (what machines without AVX2 run).
bool convertSamplesPortable(const double* src, std::size_t n, double amp, double off, bool rfsoc,
                            const std::uint16_t* mark, std::int16_t* dst);

}  // namespace ferrask::wave::detail
