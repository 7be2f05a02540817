// fuzz-links: ferrask_sram
// SRAM configuration pair: the input is the configuration text; its data
// file holds fixed bytes, and the text "MD5" in the input stands for their
// digest so inputs get past the check to the fragment readers. What was
// read is then turned back into an image and a table.
#include <ostream>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "fuzz_common.hpp"
#include <ferrask/platform/errors.hpp>
#include <ferrask/sram/quisk.hpp>
#include <ferrask/sram/sram.hpp>

namespace {

struct NullBuf : std::streambuf {
    int overflow(int c) override { return c; }
};

const ferrask::Bytes kData(4096, 0x11);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string digest = [] {
        fuzz::writeScratch("pair.sram", kData);
        fuzz::writeScratch("samples.txt", std::string_view("0.5\n-0.25\n# note\n1\n"));
        return ferrask::sram::quisk(kData);
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = text.find("MD5"); at != std::string::npos; at = text.find("MD5", at + digest.size()))
        text.replace(at, 3, digest);
    const auto config = fuzz::writeScratch("pair.json", text);

    ferrask::sram::Sram sram(fuzz::quietOptions());
    try {
        sram.parseSram(config);
    } catch (const ferrask::Error&) {
    }
    try {
        NullBuf null;
        std::ostream sink(&null);
        (void)sram.printSramTable(sink);
        // Images of fragments placed far out are refused before any memory
        // is taken; ones that are accepted stay small enough to build here.
        std::int64_t last = sram.BaseAddress();
        for (const auto& q : sram.wavelist()) last = std::max(last, q.addressEnd());
        if (last - sram.BaseAddress() < (1 << 12)) (void)sram.getSramContent();
    } catch (const ferrask::Error&) {
    }
    return 0;
}
