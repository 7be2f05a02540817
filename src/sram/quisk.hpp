#pragma once
// `quisk`: the MD5 digest (RFC 1321) that ties an SRAM data file to its
// configuration file, as 32 lower-case hexadecimal digits.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace ferrask::sram {

// Digest of the file's whole content. Errors of opening or reading the
// file pass through (FileNotFoundError for a missing file, SystemError
// otherwise). With `followLinks` false a file that is a symbolic link is
// refused (SystemError).
std::string quisk(const std::filesystem::path& filename, bool followLinks = true);
// Digest of bytes in memory (the same text quisk gives for a file holding
// exactly these bytes).
std::string quisk(std::span<const std::uint8_t> data);

}  // namespace ferrask::sram
