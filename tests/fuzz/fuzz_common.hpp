#pragma once
// Shared by the fuzz harnesses: a silent logger, a scratch folder on tmpfs
// for readers that take a path, and a byte reader for structured inputs.
//
// A harness catches only the errors its call promises (ferrask::Error, and
// where said, the JSON parser's parse_error); anything else escaping -- a
// standard-library exception, a crash, a sanitizer report -- is a finding.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include <ferrask/platform/logging.hpp>
#include <ferrask/platform/options.hpp>

namespace fuzz {

// A logger that drops everything: fuzzed inputs would otherwise log a line
// per run.
inline ferrask::platform::LoggerPtr quietLogger() {
    static const auto logger = [] {
        auto lg = ferrask::platform::getLogger("fuzz-quiet", "CRITICAL").second;
        lg->setLevel(1000);
        return lg;
    }();
    return logger;
}

inline ferrask::Options quietOptions() {
    ferrask::Options o;
    o.set("logger", quietLogger());
    return o;
}

// A private folder (on /dev/shm when there is one) that also becomes the
// working folder, so readers that resolve bare names stay inside it.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/ferrask-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        std::filesystem::current_path(pattern);
        return std::filesystem::path(pattern);
    }();
    return dir;
}

inline std::filesystem::path writeScratch(const std::string& name, std::span<const std::uint8_t> data) {
    const auto path = scratch() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
}

inline std::filesystem::path writeScratch(const std::string& name, std::string_view text) {
    return writeScratch(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Takes values off the front of the input; past its end everything is 0.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    template <class T>
    T value() {
        T v{};
        const std::size_t n = std::min(sizeof(T), size_ - std::min(pos_, size_));
        std::memcpy(&v, data_ + std::min(pos_, size_), n);
        pos_ += n;
        return v;
    }
    // Up to `max` bytes.
    std::span<const std::uint8_t> bytes(std::size_t max) {
        const std::size_t n = std::min(max, size_ - std::min(pos_, size_));
        std::span<const std::uint8_t> out(data_ + std::min(pos_, size_), n);
        pos_ += n;
        return out;
    }
    std::span<const std::uint8_t> rest() { return bytes(size_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace fuzz
