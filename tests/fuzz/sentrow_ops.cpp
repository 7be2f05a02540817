// fuzz-links: ferrask_skelvin
// Linear compiler: an operation list read from the input (one byte of
// operation, one of argument count, 8-byte arguments; or a wave name),
// applied to a Sentrow over a small image.
#include "fuzz_common.hpp"
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/skelvin/common.hpp>
#include <ferrask/skelvin/sentrow.hpp>

using namespace ferrask::skelvin;

// Turns the input into a run of compiler calls on one fixed image, then compiles whatever was
// accepted. A refused call raises ferrask::Error and is dropped, so the loop goes on with the next
// byte and the compile still runs. An exception of another type gets past the handlers and stops
// the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ferrask::platform::config().max_jt_index = 255;
    static const ferrask::sram::Sram image = [] {
        ferrask::sram::Sram s(fuzz::quietOptions());
        s.addWave(std::make_shared<ferrask::wave::Culmore>(std::vector<double>(100, 0.25), "A"), 1);
        s.addWave(std::make_shared<ferrask::wave::Culmore>(std::vector<double>(40, -0.5), "B"), 3);
        return s;
    }();
    static const char* const kNames[] = {"A", "B", "blank_A", "blank_B", "missing"};

    Sentrow sentrow(image, fuzz::quietOptions());
    fuzz::Reader in(data, size);
    for (int ops = 0; !in.empty() && ops < 512; ++ops) {
        const std::uint8_t op = in.byte();
        try {
            if (op >= 0xF0) {
                sentrow.addWave(kNames[in.byte() % 5]);
                continue;
            }
            const std::int64_t code = op % 10;
            // Drawn before the count byte and used up even when that count is zero, so the bytes
            // that follow keep their place.
            const auto a = in.value<std::int64_t>();
            switch (in.byte() % 4) {
                case 0: sentrow.addOpt(code); break;
                case 1: sentrow.addOpt(code, {a}); break;
                case 2: sentrow.addOpt(code, {a, in.value<std::int64_t>()}); break;
                // Braced lists are evaluated left to right, so the arguments reach addOpt in input
                // order.
                default: sentrow.addOpt(code, {a, in.value<std::int64_t>(), in.value<std::int64_t>()}); break;
            }
        } catch (const ferrask::Error&) {
        }
    }
    try {
        (void)sentrow.compile()->getSkelvinContent();
    } catch (const ferrask::Error&) {
    }
    return 0;
}
