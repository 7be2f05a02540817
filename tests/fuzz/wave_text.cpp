// fuzz-links: ferrask_wave
// Wave text data file: one sample a line, read by a file waveform, once as
// a program names it and once as a stored configuration's description
// does (from the working directory, else beside the configuration). Every
// sample taken is finite.
#include <cmath>
#include <cstdlib>

#include "fuzz_common.hpp"
#include <ferrask/platform/errors.hpp>
#include <ferrask/wave/filewaver.hpp>

namespace fw = ferrask::wave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::writeScratch("wave.txt", std::span(data, size));
    try {
        const fw::FileWaver w("w", "wave.txt");
        const auto stored = w.storedWave();
        if (!stored) std::abort();
        for (double v : *stored)
            if (!std::isfinite(v)) std::abort();
        (void)w.getTicks(1);
    } catch (const ferrask::Error&) {
    }
    try {
        const fw::DescriptionFolder folder(fuzz::scratch());
        (void)fw::FileWaver::fromDescription(fw::Json{{"name", "w"}, {"datafile", "wave.txt"}});
    } catch (const ferrask::Error&) {
    }
    return 0;
}
