#include <ferrask/platform/fileio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::platform {

namespace {

// errno after a failed stdio call; EIO where the library left none.
int lastError() { return errno ? errno : EIO; }

template <class Container>
Container readWhole(const std::filesystem::path& path, bool followLinks) {
    FilePtr f = openFile(path, "rb", followLinks);
    Container out;
    char buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        out.insert(out.end(), buf, buf + n);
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

FilePtr openFile(const std::filesystem::path& path, const char* mode, bool followLinks) {
    errno = 0;
    if (!followLinks) {
        if (mode[0] != 'r' || std::strchr(mode, '+')) raiseOsError(EINVAL, path);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) raiseOsError(errno, path);
        FilePtr f(::fdopen(fd, mode));
        if (!f) {
            const int err = lastError();
            ::close(fd);
            raiseOsError(err, path);
        }
        return f;
    }
    FilePtr f(std::fopen(path.c_str(), mode));
    if (!f) raiseOsError(lastError(), path);
    return f;
}

std::string readTextFile(const std::filesystem::path& path, bool followLinks) {
    return readWhole<std::string>(path, followLinks);
}

std::vector<std::uint8_t> readBinaryFile(const std::filesystem::path& path, bool followLinks) {
    return readWhole<std::vector<std::uint8_t>>(path, followLinks);
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    FilePtr f = openFile(path, "wb");
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
        raiseOsError(lastError(), path);
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) raiseOsError(lastError(), path);
}

}  // namespace ferrask::platform
