// The ADC main job: an IQ demodulation capture from an emulated RFSoC ADC
// board on loopback, which hears a known tone on each channel and answers on
// its own once its six channels are programmed. Everything goes to out/:
//
//   out/adc_iq.png   I/Q scatter of both windows of channels 0 and 1
//   out/adc_avg.png  the averaged trace of channel 0: the emulated board's
//                    own 1200-code sine (its configured trace), not the
//                    demodulated tone
//
// It prints the mean I + jQ of every window and one line per file.
#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include <ferrask/quorlin.hpp>
#include "support/emulated_adc.hpp"
#include "support/emulated_board.hpp"

namespace fd = ferrask::drivers;
namespace ts = ferrask::testsupport;

namespace {

constexpr double kToneGhz = 0.125;

// What the emulated board hears on channels 0 and 1. A window whose table
// spans it demodulates a tone a cos(2 pi f t + p) to about a/2 at angle p,
// which the printout states beside each channel's means.
struct Tone {
    std::int64_t channel;
    double amplitude;  // ADC codes
    double phase;      // rad
};
constexpr Tone kTones[] = {{0, 2000, 0.3}, {1, 1500, -0.5}};

// The trace the emulated board averages on channel 0: a sine of its own, set
// here, unrelated to the tones the demodulation hears.
constexpr double kTraceAmplitude = 1200;  // ADC codes
constexpr double kTraceCyclesPerSample = 0.01;

fd::IQWindow window(double phase, double t0, double length) {
    return fd::IQWindow{.Delta = kToneGhz * 1e9, .phase = phase, .t0 = t0, .weight = {.begin = 0, .end = length}};
}

void printMeans(std::int64_t channel, const fd::ComplexColumns& values) {
    for (const Tone& t : kTones) {
        if (t.channel != channel) continue;
        std::cout << fmt::format(
            "channel {} hears a {:.0f} MHz tone of amplitude {:.0f} codes at phase {:.3f} rad: expect |.| near {:.0f} "
            "(half the amplitude) and angle {:.3f} rad\n",
            channel, kToneGhz * 1e3, t.amplitude, t.phase, t.amplitude / 2, t.phase);
    }
    for (std::size_t w = 0; w < values.shape(1); ++w) {
        std::complex<double> sum = 0;
        for (std::size_t m = 0; m < values.shape(0); ++m) sum += values(m, w);
        const auto mean = sum / static_cast<double>(values.shape(0));
        std::cout << fmt::format("channel {} window {}: mean I + jQ = {:.1f} {:+.1f}j (|.| {:.1f}, angle {:.3f} rad)\n",
                                 channel, w, mean.real(), mean.imag(), std::abs(mean), std::arg(mean));
    }
}

// The job itself; its errors reach main.
void run() {
    // Made first: a job that cannot write its files fails before it starts.
    std::filesystem::create_directories("out");
    const auto addr = ts::uniqueLoopbackPair();
    ts::configureUdpAdc("adc", addr, "v5", 5300);

    ts::EmulatedAdcSettings settings;
    settings.version = "v5";
    ts::EmulatedAdcBoard emulated(addr.board_ip, settings);
    for (const Tone& t : kTones)
        emulated.setTone(static_cast<int>(t.channel), {.amplitude = t.amplitude, .freq_ghz = kToneGhz, .phase = t.phase});
    std::vector<std::int16_t> trace(2560);
    for (std::size_t k = 0; k < trace.size(); ++k)
        trace[k] = static_cast<std::int16_t>(
            std::lround(kTraceAmplitude * std::sin(2 * std::numbers::pi * kTraceCyclesPerSample * static_cast<double>(k))));
    emulated.setTrace(0, trace);

    fd::Quorlin adc("adc", ferrask::Options{{"log_level", "WARNING"}});
    adc.open();

    // Two windows of 400 ns per channel, 1 us apart.
    fd::IQCoefficients coefficient;
    coefficient.set(0, {.wList = {window(0.0, 0, 400e-9), window(0.0, 1000e-9, 400e-9)}});
    coefficient.set(1, {.wList = {window(0.0, 0, 400e-9), window(0.0, 1000e-9, 400e-9)}});
    const fd::ChannelTimes trigger_delays = {{0, 0.0}, {1, 0.0}};
    adc.IQ(coefficient, trigger_delays, 100, 2);
    if (const auto values = adc.startcapture(0)) printMeans(0, *values);
    adc.retry();
    if (const auto values = adc.startcapture(1)) printMeans(1, *values);

    const auto raw = adc.demodulation(coefficient, trigger_delays, 100, 2, true);
    const auto& decoded = std::get<ferrask::adc::DemodulationDecoded>(raw);
    const fd::DemodulationArray data = std::get<ferrask::adc::DemodulationResult>(decoded);
    auto& iq = adc.demodulation_mode_draw(
        data, {.window = {0, 1}, .channel = {0, 1}, .legend_parameters = ferrask::Options{}});
    // The origin and both tones' circles in view, one unit as long across as
    // up: each point's distance and angle from the origin read true.
    double reach = 0;
    for (const Tone& t : kTones) reach = std::max(reach, t.amplitude / 2);
    iq.setXLimits(-1.2 * reach, 1.2 * reach);
    iq.setYLimits(-1.2 * reach, 1.2 * reach);
    iq.setEqualAspect();
    // Steady tones: every trigger gives one point, and window 1 lies on
    // window 0.
    iq.setTitle("Demodulated I/Q of 100 triggers (windows 0 and 1 coincide)");
    iq.setXLabel("I (ADC codes)");
    iq.setYLabel("Q (ADC codes)");
    adc.demodulation_mode_savefigure("out/adc_iq.png");
    std::cout << "out/adc_iq.png   I/Q scatter of windows 0 and 1 on channels 0 and 1 (100 triggers)\n";

    const auto avg = adc.avg_mode(0, 1, 1000, 0);
    auto& trace_fig = adc.avg_mode_draw(avg);
    trace_fig.setTitle(fmt::format("Channel 0 averaged: the emulated board's own {:.0f}-code sine", kTraceAmplitude));
    trace_fig.setXLabel("sample (2.56 GS/s, 0.39 ns apart)");
    trace_fig.setYLabel("mean value (ADC codes)");
    adc.avg_mode_savefigure("out/adc_avg.png");
    std::cout << fmt::format(
        "out/adc_avg.png  averaged trace of channel 0 ({} samples): the emulated board's own {:.0f}-code sine of {:.0f} "
        "samples a period, not the demodulated {:.0f} MHz tone\n",
        avg.size(), kTraceAmplitude, 1 / kTraceCyclesPerSample, kToneGhz * 1e3);
    adc.close();
}

}  // namespace

// An error ends the job with its message and exit status 1.
int main() {
    try {
        run();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "adc_demo failed: " << e.what() << "\n";
        return 1;
    }
}
