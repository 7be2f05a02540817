// fuzz-links: ferrask_adc
// What an ADC board sends back: the status reply, and result payloads of
// any number and length read by the raw, average and demodulation decoders
// with arguments taken from the input.
#include <vector>

#include <nlohmann/json.hpp>

#include <ferrask/adc/fenlow.hpp>
#include <ferrask/adc/trumvel.hpp>
#include <ferrask/adc/wistrel.hpp>
#include "fuzz_common.hpp"
#include <ferrask/platform/errors.hpp>

namespace adc = ferrask::adc;

// The first ten bytes are always taken as arguments, and what follows becomes payloads. A short
// input still runs, since the reader gives 0 past its end. A ferrask::Error ends the run normally,
// while any other exception escapes and counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    const std::uint8_t mode = in.byte();
    // Small arguments keep each decode's output within a few megabytes.
    const double trig_count = in.byte();
    const double width = in.value<std::uint16_t>();
    // The remainders keep zero in range, so decoders also meet zero counts: n is 0 to 3, M and
    // wid_count are 0 to 7.
    const double n = in.byte() % 4;
    const std::int64_t M = in.byte() % 8;
    const std::int64_t wid_count = in.byte() % 8;
    const adc::DemodulationLayout layout{.freq_cnt = in.byte() % 20, .channel_cnt = in.byte() % 9,
                                         .offset = in.byte() % 64};
    // Each payload follows a two-byte length taken modulo 2048, so a length of 2053 asks for 5
    // bytes. The reader shortens the last one to what is left, and a payload may be empty. Input
    // after the 64th is ignored.
    std::vector<adc::PayloadView> payloads;
    while (!in.empty() && payloads.size() < 64) payloads.push_back(in.bytes(in.value<std::uint16_t>() % 2048));

    try {
        switch (mode % 6) {
        case 0: {
            // Without payloads both parsers get an empty reply.
            const auto rest = payloads.empty() ? adc::PayloadView{} : payloads.front();
            (void)adc::ADCReadBack::parse_readback(rest).dump();
            (void)adc::ADCRegistry::parseReadBack(rest).dump();
            break;
        }
        case 1:
            (void)adc::SampleData::parse_unordered_data(std::span<const adc::PayloadView>(payloads));
            break;
        case 2: {
            adc::AvgData avg;
            avg.set_data(payloads);
            (void)avg.get_list(trig_count, width, n);
            break;
        }
        case 3: {
            adc::RawData raw;
            raw.set_data(payloads);
            (void)raw.get_list(trig_count, width, n);
            break;
        }
        case 4: {
            adc::DemodulationData demod;
            demod.set_data(payloads);
            (void)demod.get_list(M, wid_count, layout);
            break;
        }
        // Reached by remainder 5, for example mode 11.
        default: {
            adc::DemodulationData demod;
            demod.set_data(payloads);
            (void)demod.get_list_old(M, wid_count);
            // The same object is loaded again with one payload, after the list decode. If that
            // decode throws, these index calls are skipped.
            if (!payloads.empty()) {
                demod.set_data(payloads.front());
                (void)demod.get_window_index();
                (void)demod.get_count_index();
            }
            break;
        }
        }
    } catch (const ferrask::Error&) {
    }
    return 0;
}
