#pragma once
// Operation codes of the linear compiler's operation list (Sentrow::addOpt).
// They choose which jump-table entry Sentrow appends and are unrelated to the
// opcodes in the low bits of an entry's instruction word. The pulse-AWG
// driver reads OP_IDLE, OP_JUMP and OP_END from here.
//
// 4 belongs to no name. OP_CYCLE and OP_CHECK exist as names only: Sentrow
// treats them as unknown codes, since loops and checks come only from the
// sequence compiler's segment programs.

#include <cstdint>

namespace ferrask::skelvin {

inline constexpr std::int64_t OP_NOP = 0;
inline constexpr std::int64_t OP_IDLE = 1;
inline constexpr std::int64_t OP_FIBER = 2;
inline constexpr std::int64_t OP_CYCLE = 3;
inline constexpr std::int64_t OP_CHECK = 5;
inline constexpr std::int64_t OP_TRIG = 6;
inline constexpr std::int64_t OP_JUMP = 7;
inline constexpr std::int64_t OP_END = 8;

}  // namespace ferrask::skelvin
