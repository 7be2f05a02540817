#pragma once
// Reading and writing fragment descriptions: the JSON objects an SRAM
// configuration file stores per fragment. A missing key is a KeyError whose
// message is the key; a value of the wrong kind means the file is damaged.

#include <cstdint>
#include <string>

#include <ferrask/wave/waver.hpp>

namespace ferrask::wave {

// The message for a damaged SRAM configuration.
inline constexpr const char* kSramConfigDamaged = "sram配置文件损坏";

// The member `key` of `description`; KeyError(key) when absent, ValueError
// kSramConfigDamaged when `description` is not an object.
const Json& field(const Json& description, const char* key);
// A finite number; ValueError kSramConfigDamaged otherwise.
double numberField(const Json& description, const char* key);
// An integer (a JSON integer, or a real with no fractional part).
std::int64_t integerField(const Json& description, const char* key);
std::string textField(const Json& description, const char* key);

// A number as the description stores it: whole values within ±2^53 as JSON
// integers (so a count of 1 reads "1"), others as reals. A non-finite value
// is stored as it is; the SRAM writer refuses it.
Json jsonNumber(double value);

}  // namespace ferrask::wave
