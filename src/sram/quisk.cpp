/*
 * Hashes bytes with MD5 through one incremental hasher, fed either a whole buffer at once or a
 * file block by block, and locates and loads the data file that a configuration names. Loading and
 * file hashing share one size limit.
 */
#include <ferrask/sram/quisk.hpp>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/fileio.hpp>
#include <ferrask/wave/description.hpp>
#include <ferrask/wave/filewaver.hpp>

namespace ferrask::sram {

namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

class Md5 {
public:
    Md5() : ctx_(EVP_MD_CTX_new()) {
        // When this throws, the already built ctx_ member still frees its context.
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) throw SystemError("MD5初始化失败");
    }
    void update(const void* data, std::size_t n) {
        // An empty span may carry a null pointer, so zero bytes skip the library call and leave
        // the digest unchanged.
        if (n && EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw SystemError("MD5计算失败");
    }
    // Finalising ends the context: call this once, after the last update.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) throw SystemError("MD5计算失败");
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        out.reserve(2 * len);
        for (unsigned int i = 0; i < len; ++i) {
            // High nibble first, so byte 0xA7 becomes "a7".
            out += kDigits[md[i] >> 4];
            out += kDigits[md[i] & 0x0F];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace

std::filesystem::path storedDataPath(const std::filesystem::path& configFile, std::string_view datafile) {
    // Must precede the join, because operator/ drops the parent folder when its right side is
    // absolute.
    if (!wave::isBareFileName(datafile)) throw ValueError(wave::kSramConfigDamaged);
    return configFile.parent_path() / datafile;
}

std::vector<std::uint8_t> readStoredData(const std::filesystem::path& dataPath) {
    return platform::readBinaryFile(dataPath, {.maxBytes = kMaxSramDataBytes});
}

std::string quisk(std::span<const std::uint8_t> data) {
    Md5 md5;
    md5.update(data.data(), data.size());
    return md5.hex();
}

std::string quisk(const std::filesystem::path& filename) {
    platform::FilePtr f = platform::openForReading(filename, {.maxBytes = kMaxSramDataBytes});
    Md5 md5;
    // Streamed in blocks: the digest of the whole content, without holding
    // a large image twice.
    static constexpr std::size_t kBlock = 1 << 16;
    auto buf = std::make_unique<unsigned char[]>(kBlock);
    for (;;) {
        const std::size_t n = std::fread(buf.get(), 1, kBlock, f.get());
        md5.update(buf.get(), n);
        // A short block means end of file or an error; a file of exactly 65536 bytes takes a
        // second, empty read.
        if (n < kBlock) break;
    }
    // Without this check a failed read would yield the digest of a truncated file.
    if (std::ferror(f.get())) platform::raiseOsError(errno ? errno : EIO, filename);
    return md5.hex();
}

}  // namespace ferrask::sram
