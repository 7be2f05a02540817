// fuzz-links: ferrask_awg
// The AWG board's readers of stored images: a .jt file (JTreader), a .sram
// file and an SRAM configuration with its data file (SRAMreader). The first
// byte picks the reader; for a configuration the text "MD5" stands for the
// digest of a fixed data file beside it, so inputs reach the checks after
// the digest. What a reader returns has the shape its board upload needs.
#include <cstdlib>

#include "fuzz_common.hpp"
#include <ferrask/awg/belvane.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/sram/quisk.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string digest = [] {
        ferrask::platform::LOGGER()->setLevel(1000);
        const ferrask::Bytes image(2048, 0x22);
        fuzz::writeScratch("image.sram", image);
        return ferrask::sram::quisk(image);
    }();
    fuzz::Reader in(data, size);
    const std::uint8_t pick = in.byte() % 3;
    const auto rest = in.rest();
    try {
        if (pick == 0) {
            const auto got = ferrask::awg::JTreader(fuzz::writeScratch("table.jt", rest));
            if (got && (got->size() < 16 || (got->size() - 16) % 576 != 0)) std::abort();
        } else if (pick == 1) {
            const auto got = ferrask::awg::SRAMreader(fuzz::writeScratch("raw.sram", rest));
            if (got && got->size() % 1024 != 0) std::abort();
        } else {
            std::string text(rest.begin(), rest.end());
            for (std::size_t at = text.find("MD5"); at != std::string::npos; at = text.find("MD5", at + digest.size()))
                text.replace(at, 3, digest);
            const auto got = ferrask::awg::SRAMreader(fuzz::writeScratch("pair.json", text));
            if (got && got->size() != 2048) std::abort();
        }
    } catch (const ferrask::Error&) {
    }
    return 0;
}
