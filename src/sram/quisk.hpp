#pragma once
// `quisk`: the MD5 digest (RFC 1321) that ties an SRAM data file to its
// configuration file, as 32 lower-case hexadecimal digits.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrask::sram {

// The largest SRAM files any reader takes (platform/fileio.hpp). A data
// file holds 16-bit samples: 256 MiB is far beyond any board's memory yet
// above every image the builder writes in practice. The configuration may
// carry array waves as text, some twenty characters a sample.
inline constexpr std::uint64_t kMaxSramDataBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxSramConfigBytes = std::uint64_t{64} << 20;

// Digest of the file's whole content. Errors of opening or reading the
// file pass through (FileNotFoundError for a missing file, SystemError
// otherwise, also for a file over kMaxSramDataBytes or not a regular file).
// A symbolic link is followed.
std::string quisk(const std::filesystem::path& filename);
// The data file a stored SRAM configuration at `configFile` names: beside
// it, and `datafile` must be a bare file name (wave::isBareFileName;
// ValueError "sram配置文件损坏" otherwise), so that it cannot lead outside
// the configuration's folder by its name.
std::filesystem::path storedDataPath(const std::filesystem::path& configFile, std::string_view datafile);
// The bytes of such a data file (a regular file, or a symbolic link to
// one), at most kMaxSramDataBytes.
std::vector<std::uint8_t> readStoredData(const std::filesystem::path& dataPath);

// Digest of bytes in memory (the same text quisk gives for a file holding
// exactly these bytes).
std::string quisk(std::span<const std::uint8_t> data);

}  // namespace ferrask::sram
