/*
 * Whole-file reading and writing over C stdio, with failures turned into exceptions that carry the
 * path. readTextFile and writeFile get their stream from openFile, and FilePtr closes it when an
 * exception leaves early.
 */
#include "wave/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/errors.hpp"

namespace ferrask::wave {

void raiseOsError(int err, const std::filesystem::path& path) {
    const std::string text = fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string());
    if (err == ENOENT) throw FileNotFoundError(text);
    throw SystemError(text);
}

FilePtr openFile(const std::filesystem::path& path, const char* mode, bool followLinks) {
    // The C standard does not require fopen to set errno; starting from 0 lets the checks below
    // fall back to EIO.
    errno = 0;
    if (!followLinks) {
        if (mode[0] != 'r' || std::strchr(mode, '+')) raiseOsError(EINVAL, path);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) raiseOsError(errno, path);
        FilePtr f(::fdopen(fd, mode));
        if (!f) {
            // Saved first, since close may overwrite errno; a failed fdopen leaves the descriptor
            // open.
            const int err = errno ? errno : EIO;
            ::close(fd);
            raiseOsError(err, path);
        }
        return f;
    }
    FilePtr f(std::fopen(path.c_str(), mode));
    if (!f) raiseOsError(errno ? errno : EIO, path);
    return f;
}

std::string readTextFile(const std::filesystem::path& path, bool followLinks) {
    FilePtr f = openFile(path, "rb", followLinks);
    std::string text;
    char buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        text.append(buf, n);
        // A short count means end of file or an error, told apart by ferror below.
        if (n < sizeof buf) break;
    }
    if (std::ferror(f.get())) raiseOsError(errno ? errno : EIO, path);
    return text;
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    FilePtr f = openFile(path, "wb");
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
        raiseOsError(errno ? errno : EIO, path);
    // Released first because fclose ends the stream even when it fails, and FilePtr would close it
    // again. Buffered bytes may be written only now, so a full disk can show up here.
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) raiseOsError(errno ? errno : EIO, path);
}

}  // namespace ferrask::wave
