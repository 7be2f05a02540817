#pragma once
// Whole-file reads and writes with the operating system's errors mapped to
// the library's kinds: a missing file or folder is FileNotFoundError, any
// other failure SystemError, both "[Errno N] <reason>: '<path>'".

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/options.hpp"

namespace ferrask::wave {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// fopen with the error mapping above. With `followLinks` false (reading
// only: `mode` "r" or "rb") a path whose last part is a symbolic link is
// refused (SystemError, errno ELOOP): for files named by a stored
// configuration, which must not lead elsewhere.
FilePtr openFile(const std::filesystem::path& path, const char* mode, bool followLinks = true);
[[noreturn]] void raiseOsError(int err, const std::filesystem::path& path);

std::string readTextFile(const std::filesystem::path& path, bool followLinks = true);
// Creates or truncates `path` and writes `data`; the file is closed (and
// its close checked) before the call returns.
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace ferrask::wave
