#pragma once
// Whole-file reads and writes with the operating system's errors mapped to
// the library's kinds, in one form everywhere: a missing file or folder is
// FileNotFoundError, any other failure SystemError, both
// "[Errno N] <reason>: '<path>'".

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ferrask::platform {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Raises the error of a failed call on `path` whose errno was `err`.
[[noreturn]] void raiseOsError(int err, const std::filesystem::path& path);

// fopen with the error mapping above. With `followLinks` false (reading
// only: `mode` "r" or "rb") a path whose last part is a symbolic link is
// refused (SystemError, errno ELOOP): for files named by a stored
// configuration, which must not lead elsewhere.
FilePtr openFile(const std::filesystem::path& path, const char* mode, bool followLinks = true);

// The whole content of a file, as text or as bytes.
std::string readTextFile(const std::filesystem::path& path, bool followLinks = true);
std::vector<std::uint8_t> readBinaryFile(const std::filesystem::path& path, bool followLinks = true);

// Creates or truncates `path` and writes `data`; the file is closed (and
// its close checked) before the call returns.
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace ferrask::platform
