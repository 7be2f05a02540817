#pragma once
// Whole-file reads and writes with the operating system's errors mapped to
// the library's kinds, in one form everywhere: a missing file or folder is
// FileNotFoundError, any other failure SystemError, both
// "[Errno N] <reason>: '<path>'".
//
// Every file the library reads comes through openForReading (or the two
// whole-file readers built on it), which takes regular files only, up to a
// size each reader states: a name that leads to /dev/zero, a FIFO or a
// folder, or a file far larger than any the board could use, is refused
// before a byte is read rather than read until memory runs out (or forever).
// The limits, by reader:
//   boards file                      1 MiB    (platform/config.hpp)
//   SRAM configuration (.json)       64 MiB   (sram/quisk.hpp)
//   SRAM data file (.sram)           256 MiB  (sram/quisk.hpp)
//   jump-table file (.jt)            1 MiB    (skelvin/skelvin.hpp)
//   segment program (.json)          16 MiB   (skelvin/compiler.hpp)
//   wave text data file              64 MiB   (wave/filewaver.hpp)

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

// What a reader takes.
struct ReadLimits {
    // Largest file, in bytes. A file over it raises SystemError
    // "[Errno 27] File too large: '<path>' (<size> bytes, at most <max>)"
    // before anything is read; one that grows past it while it is read
    // raises the same.
    std::uint64_t maxBytes = 0;
};

// fopen with the error mapping above, for writing ("w", "wb", "a", ...).
FilePtr openFile(const std::filesystem::path& path, const char* mode);

// Opens `path` for reading in binary mode after checking it: a folder
// raises SystemError "[Errno 21] Is a directory: '<path>'", anything else
// that is not a regular file (a device, a FIFO, a socket) SystemError
// "[Errno 22] Not a regular file: '<path>'", a file over the limit the
// error above. Opening never waits (a FIFO with no writer is refused, not
// waited on).
FilePtr openForReading(const std::filesystem::path& path, const ReadLimits& limits);

// The whole content of a file, as text or as bytes, checked as above.
std::string readTextFile(const std::filesystem::path& path, const ReadLimits& limits);
std::vector<std::uint8_t> readBinaryFile(const std::filesystem::path& path, const ReadLimits& limits);

// Creates or truncates `path` and writes `data`; the file is closed (and
// its close checked) before the call returns.
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace ferrask::platform
