/*
 * Opens, reads and writes files through owning stdio handles, turning failed calls into exceptions
 * that carry the errno and the path. Both whole-file readers share one template, which takes its
 * handle from the same checked open that openForReading uses. The checks run on the opened
 * descriptor, not the name, so they describe the very file that is then read. Writing uses a plain
 * fopen without them.
 */
#include <ferrask/platform/fileio.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::platform {

namespace {

// errno after a failed stdio call; EIO where the library left none.
int lastError() { return errno ? errno : EIO; }

[[noreturn]] void tooLarge(const std::filesystem::path& path, std::uint64_t size, std::uint64_t max) {
    throw SystemError(fmt::format("[Errno {}] {}: '{}' ({} bytes, at most {})", EFBIG, std::strerror(EFBIG),
                                  path.string(), size, max));
}

// Opens and checks; the size it saw, for the caller's buffer.
FilePtr openChecked(const std::filesystem::path& path, const ReadLimits& limits, std::uint64_t& size) {
    // O_NONBLOCK so that a FIFO is refused below instead of waited on; it
    // is cleared again before any read.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    errno = 0;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) raiseOsError(errno, path);
    // Until fdopen succeeds nothing owns the descriptor, so a refusal closes it here before
    // throwing. Where errno matters it is saved before this call, because close may overwrite it.
    auto fail = [&](auto&& raise) {
        ::close(fd);
        raise();
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        fail([&] { raiseOsError(err, path); });
    }
    if (S_ISDIR(st.st_mode)) fail([&] { raiseOsError(EISDIR, path); });
    if (!S_ISREG(st.st_mode)) {
        fail([&] { throw SystemError(fmt::format("[Errno {}] Not a regular file: '{}'", EINVAL, path.string())); });
    }
    size = static_cast<std::uint64_t>(st.st_size);
    if (size > limits.maxBytes) fail([&] { tooLarge(path, size, limits.maxBytes); });
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        const int err = errno;
        fail([&] { raiseOsError(err, path); });
    }
    // On success the FILE owns the descriptor and fclose closes it; on failure fdopen leaves it
    // open, so fail() still has to.
    FilePtr f(::fdopen(fd, "rb"));
    if (!f) {
        const int err = lastError();
        fail([&] { raiseOsError(err, path); });
    }
    return f;
}

template <class Container>
Container readWhole(const std::filesystem::path& path, const ReadLimits& limits) {
    std::uint64_t size = 0;
    FilePtr f = openChecked(path, limits, size);
    Container out;
    // The size only saves regrowth; the loop reads to the end whatever fstat reported.
    out.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        // A file that grows while it is read is held to the same bound.
        if (out.size() + n > limits.maxBytes) tooLarge(path, out.size() + n, limits.maxBytes);
        out.insert(out.end(), buf, buf + n);
        // A short count means end of file or an error, told apart by ferror below. A 70000-byte
        // file gives 65536, then 4464 and stops; one of exactly 65536 needs a second read that
        // returns 0.
        if (n < sizeof buf) break;
    }
    if (std::ferror(f.get())) raiseOsError(lastError(), path);
    return out;
}

}  // namespace

void raiseOsError(int err, const std::filesystem::path& path) {
    const std::string text = fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string());
    if (err == ENOENT) throw FileNotFoundError(text);
    throw SystemError(text);
}

FilePtr openFile(const std::filesystem::path& path, const char* mode) {
    errno = 0;
    FilePtr f(std::fopen(path.c_str(), mode));
    if (!f) raiseOsError(lastError(), path);
    return f;
}

FilePtr openForReading(const std::filesystem::path& path, const ReadLimits& limits) {
    std::uint64_t size = 0;
    return openChecked(path, limits, size);
}

std::string readTextFile(const std::filesystem::path& path, const ReadLimits& limits) {
    return readWhole<std::string>(path, limits);
}

std::vector<std::uint8_t> readBinaryFile(const std::filesystem::path& path, const ReadLimits& limits) {
    return readWhole<std::vector<std::uint8_t>>(path, limits);
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    FilePtr f = openFile(path, "wb");
    // An empty span may hold a null pointer, so fwrite is skipped; the file is still created or
    // truncated.
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
        raiseOsError(lastError(), path);
    // Released first so that the deleter cannot close it a second time. fclose flushes buffered
    // bytes, so a full disk may show up only here.
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) raiseOsError(lastError(), path);
}

}  // namespace ferrask::platform
