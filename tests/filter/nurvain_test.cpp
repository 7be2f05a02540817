/*
 * Checks the model, fitting and filter design of nurvain against hand-computed values and
 * independent calculations. The chain under test starts from a step that settles as A +
 * B·exp(−t/tao): exp_fit recovers the three parameters from samples, iir_coe_cal turns them into
 * b0, b1 and a1, and the soft or hardware-like filter applies those to a waveform. fir_coe_cal is
 * a separate route that derives taps straight from a recorded step. The tests share no state, and
 * random input comes from fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <ferrask/filter/nurvain.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"

namespace {

using ferrask::IndexError;
using ferrask::ValueError;
using ferrask::filter::FitLimits;
using ferrask::filter::IirCoefficients;
using ferrask::filter::nurvain;
using ferrask::filter::StepParams;
using ferrask::testsupport::expectErrorMentioning;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// at() throws if the position is outside the vector, so an impulse cannot silently go missing, for
// instance when n is 0.
std::vector<double> impulse(std::size_t n, std::size_t at = 0) {
    std::vector<double> x(n, 0.0);
    x.at(at) = 1.0;
    return x;
}

// Each time is computed from its index instead of by repeated addition, so rounding does not build
// up along the axis.
std::vector<double> times(std::size_t n, double t0, double dt) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = t0 + dt * static_cast<double>(i);
    return t;
}

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// ---------------------------------------------------------------- step model

TEST(FuncExp, StepInstantDecayAndBeforeTheStep) {
    // The arguments after the time are A, B and tao. At time 0 the value is A + B = 5; at one time
    // constant B has shrunk by a factor e; at 1e6 the exponential underflows to 0 and exactly A is
    // left.
    const nurvain nv;
    EXPECT_DOUBLE_EQ(nv.func_exp(0.0, 2.0, 3.0, 5.0), 5.0);
    EXPECT_DOUBLE_EQ(nv.func_exp(5.0, 2.0, 3.0, 5.0), 2.0 + 3.0 * std::exp(-1.0));
    EXPECT_DOUBLE_EQ(nv.func_exp(1e6, 2.0, 3.0, 5.0), 2.0);
    EXPECT_EQ(nv.func_exp(-1e-9, 2.0, 3.0, 5.0), 0.0);
    // Long before the step the exponential overflows; the model stays 0.
    EXPECT_EQ(nv.func_exp(-1e4, 2.0, 3.0, 1.0), 0.0);
}

TEST(FuncExp, ArrayMatchesScalarElementByElement) {
    const nurvain nv;
    // The list has points on both sides of the step. −0.0 compares equal to 0.0, so a comparison
    // with zero puts it on the step and not before it.
    const std::vector<double> x{-3.0, -0.0, 0.0, 0.5, 7.0, 100.0};
    const auto y = nv.func_exp(x, 1.5, -0.25, 3.0);
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i], nv.func_exp(x[i], 1.5, -0.25, 3.0));
    // The empty vector is spelled out so that the array overload is the one called.
    EXPECT_TRUE(nv.func_exp(std::vector<double>{}, 1, 1, 1).empty());
}

// ---------------------------------------------------------------- IIR design

TEST(IirCoeCal, KnownTriple) {
    // With all inputs 1 the denominator 2·A·tao + 2·B·tao + A·Ts is 5, and the three coefficients
    // are 3/5, −1/5 and 3/5.
    const auto c = nurvain{}.iir_coe_cal(1, 1, 1, 1);
    EXPECT_DOUBLE_EQ(c.b0, 0.6);
    EXPECT_DOUBLE_EQ(c.b1, -0.2);
    EXPECT_DOUBLE_EQ(c.a1, 0.6);
}

TEST(IirCoeCal, NoDeviationGivesAnAllPassSection) {
    const double tao = 7.0, Ts = 0.5;
    // B = 0 means there is nothing to correct. Here a1 is 13.5 / 14.5, about 0.931, and b1 is its
    // negative, so the feedback term cancels the delayed input and the output equals the input.
    const auto c = nurvain{}.iir_coe_cal(3.0, 0.0, tao, Ts);
    EXPECT_DOUBLE_EQ(c.b0, 1.0);
    EXPECT_DOUBLE_EQ(c.a1, (2 * tao - Ts) / (2 * tao + Ts));
    EXPECT_DOUBLE_EQ(c.b1, -c.a1);
}

TEST(IirCoeCal, UnitGainAtDc) {
    struct Case { double A, B, tao, Ts; };
    for (const Case& k : {Case{1, 1, 1, 1}, Case{0.8, 0.2, 30, 0.5}, Case{1.2, -0.3, 12, 0.5},
                          Case{-2, 0.7, 3, 0.25}, Case{500, -80, 150, 0.5}}) {
        const auto c = nurvain{}.iir_coe_cal(k.A, k.B, k.tao, k.Ts);
        // For a constant input the recurrence settles where y·(1 − a1) = x·(b0 + b1), so this
        // ratio is the gain at DC. For the triple 0.6, −0.2, 0.6 it is 0.4 / 0.4 = 1.
        EXPECT_NEAR((c.b0 + c.b1) / (1 - c.a1), 1.0, 1e-12) << k.A << " " << k.B << " " << k.tao;
    }
}

TEST(IirCoeCal, ZeroDenominatorAndNonFiniteInputsAreRefused) {
    const nurvain nv;
    // 2·1·1 + 2·(−1)·1 + 1·0 = 0
    expectErrorMentioning<ValueError>([&] { nv.iir_coe_cal(1, -1, 1, 0); }, "iir_coe_cal");
    // Here A and tao are both 0, so each term of the denominator vanishes although B and Ts are
    // not 0.
    expectErrorMentioning<ValueError>([&] { nv.iir_coe_cal(0, 1, 0, 1); }, "zero");
    EXPECT_THROW(nv.iir_coe_cal(kNaN, 1, 1, 1), ValueError);
    EXPECT_THROW(nv.iir_coe_cal(1, 1, INFINITY, 1), ValueError);
    // Finite inputs whose coefficients overflow.
    EXPECT_THROW(nv.iir_coe_cal(1e300, 1e300, 1e10, 1), ValueError);
}

// ---------------------------------------------------------------- filters

TEST(SoftFilter, ImpulseResponse) {
    // The recurrence is y[n] = b0·x[n] + b1·x[n−1] + a1·y[n−1], starting from zero. The impulse
    // gives 0.6, then −0.2 + 0.6·0.6 = 0.16, and from there each value is 0.6 times the one
    // before.
    const auto y = nurvain{}.first_order_IIR_filter_soft(0.6, -0.2, 0.6, impulse(6));
    const std::vector<double> want{0.6, 0.16, 0.096, 0.0576, 0.03456, 0.020736};
    ASSERT_EQ(y.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-15) << i;
}

TEST(SoftFilter, ConstantInputSettlesToItself) {
    const nurvain nv;
    const auto c = nv.iir_coe_cal(0.9, 0.3, 20, 0.5);
    // a1 is close to 1 for a time constant of 20 sampled every 0.5, so the output settles slowly;
    // 2000 samples, or 50 time constants, are enough for the tolerance.
    const auto y = nv.first_order_IIR_filter_soft(c.b0, c.b1, c.a1, std::vector<double>(2000, 4.0));
    EXPECT_NEAR(y.back(), 4.0, 1e-9);
    // The section pre-distorts: the first sample is not the settled value.
    EXPECT_GT(std::abs(y.front() - 4.0), 0.1);
}

TEST(SoftFilter, PreDistortionUndoesTheModelledChannel) {
    // The channel's step response is A + B·exp(−t/tao) (scaled to end at 1);
    // pre-distorting a step with the designed section and passing it
    // through that channel must give back a clean step.
    const nurvain nv;
    const double A = 1.0, B = 0.25, tao = 20.0, Ts = 0.5;
    const auto c = nv.iir_coe_cal(A, B, tao, Ts);
    const std::size_t n = 4000;
    const auto pre = nv.first_order_IIR_filter_soft(c.b0, c.b1, c.a1, std::vector<double>(n, 1.0));
    // The channel as a discrete system: its impulse response is the
    // difference of its (normalised) step response.
    std::vector<double> step(n + 1);
    // Dividing by A makes the channel end at 1. It starts at 1.25 and decays from there, the
    // overshoot the filter has to take out.
    for (std::size_t i = 0; i <= n; ++i) step[i] = nv.func_exp(Ts * double(i), A, B, tao) / A;
    std::vector<double> out(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Before the step the response is 0, so the first difference is the whole first value,
        // 1.25; the later ones are small and negative.
        const double g = i == 0 ? step[0] : step[i] - step[i - 1];
        // Convolution by adding one shifted and weighted copy of the input for each tap; products
        // that fall past the n samples are dropped.
        for (std::size_t k = 0; k + i < n; ++k) out[k + i] += g * pre[k];
    }
    // Every 97th sample is enough to cover the start, the transient and the settled end. The
    // tolerance allows for the digital section being only an approximation of the continuous
    // channel's inverse.
    for (std::size_t i = 0; i < n; i += 97) EXPECT_NEAR(out[i], 1.0, 0.01) << i;
}

TEST(Filters, ZeroDeviationPassesInputUnchanged) {
    const nurvain nv;
    const auto c = nv.iir_coe_cal(2.0, 0.0, 9.0, 0.5);
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> x(100);
    // Random samples change at every step, so a delayed term that failed to cancel would show,
    // which a constant input could hide.
    for (double& v : x) v = u(gen);
    const auto soft = nv.first_order_IIR_filter_soft(c.b0, c.b1, c.a1, x);
    const auto hard = nv.first_order_IIR_filter_hard_simulation(c.b0, c.b1, c.a1, x);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The two delayed terms cancel in exact arithmetic only, hence a tolerance instead of
        // equality.
        EXPECT_NEAR(soft[i], x[i], 1e-12) << i;
        EXPECT_NEAR(hard[i], x[i], 1e-12) << i;
    }
}

TEST(Filters, EmptyInEmptyOut) {
    const nurvain nv;
    EXPECT_TRUE(nv.first_order_IIR_filter_soft(0.6, -0.2, 0.6, {}).empty());
    EXPECT_TRUE(nv.first_order_IIR_filter_hard_simulation(0.6, -0.2, 0.6, {}).empty());
}

TEST(HardFilter, ImpulseReappearsOnlyEveryEighthSample) {
    // This filter looks back 8 samples where the soft one looks back 1, so the same response
    // appears at 0, 8, 16, 24 and 32 with zeros between.
    const auto y = nurvain{}.first_order_IIR_filter_hard_simulation(0.6, -0.2, 0.6, impulse(40));
    ASSERT_EQ(y.size(), 40u);
    double expected = 0.6;
    for (std::size_t n = 0; n < y.size(); ++n) {
        if (n % 8 != 0) {
            // Exact equality is right here: these lanes only ever combine zeros.
            EXPECT_EQ(y[n], 0.0) << n;
            continue;
        }
        EXPECT_NEAR(y[n], expected, 1e-15) << n;
        // Steps to the value 8 samples on. After index 0 both the delayed input and the feedback
        // contribute, −0.2 + 0.36 = 0.16; later the input is gone and only the factor a1 = 0.6
        // remains, giving 0.096 at index 16.
        expected = n == 0 ? -0.2 + 0.6 * 0.6 : 0.6 * expected;
    }
}

TEST(HardFilter, EachLaneIsTheSoftFilterOverItsOwnSamples) {
    const nurvain nv;
    const double b0 = 0.9, b1 = -0.35, a1 = 0.45;
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-1, 1);
    // 83 is not a multiple of 8, so lanes 0 to 2 hold 11 samples and lanes 3 to 7 hold 10; a
    // filter that worked in whole blocks would miss the tail.
    std::vector<double> x(83);
    for (double& v : x) v = u(gen);
    const auto hard = nv.first_order_IIR_filter_hard_simulation(b0, b1, a1, x);
    ASSERT_EQ(hard.size(), x.size());
    // The first sample of each lane has nothing before it, so only the b0 term counts.
    for (std::size_t n = 0; n < 8; ++n) EXPECT_DOUBLE_EQ(hard[n], b0 * x[n]);
    for (std::size_t lane = 0; lane < nurvain::kHardwareLanes; ++lane) {
        std::vector<double> lane_in;
        for (std::size_t n = lane; n < x.size(); n += 8) lane_in.push_back(x[n]);
        const auto lane_out = nv.first_order_IIR_filter_soft(b0, b1, a1, lane_in);
        for (std::size_t i = 0; i < lane_in.size(); ++i) {
            // Sample i of a lane sits at lane + 8·i in the full sequence; lane 2, sample 3 is
            // index 26.
            EXPECT_NEAR(hard[lane + 8 * i], lane_out[i], 1e-14) << lane << " " << i;
        }
    }
}

TEST(HardFilter, InputInOneLaneStaysInThatLane) {
    std::vector<double> x(64, 0.0);
    // Only indices 3, 11, 19 and so on are set, to 4, 12, 20. Any output elsewhere would mean that
    // state leaked between lanes.
    for (std::size_t n = 3; n < x.size(); n += 8) x[n] = 1.0 + double(n);
    const auto y = nurvain{}.first_order_IIR_filter_hard_simulation(0.7, 0.2, -0.4, x);
    for (std::size_t n = 0; n < y.size(); ++n) {
        if (n % 8 == 3) EXPECT_NE(y[n], 0.0) << n;
        else EXPECT_EQ(y[n], 0.0) << n;
    }
}

// ---------------------------------------------------------------- exp_fit

TEST(ExpFit, RecoversGeneratingParametersFromNoiseFreeData) {
    const nurvain nv;
    struct Case { double A, B, tao; };
    // The cases vary the signs of A and B, and amplitudes from 0.01 to 500, so a starting guess or
    // stopping rule tied to one scale would fail.
    for (const Case& k : {Case{1.0, -0.3, 25.0}, Case{500.0, 120.0, 8.0}, Case{-2.0, 0.5, 60.0},
                          Case{0.02, 0.01, 3.0}}) {
        const auto t = times(400, 0.0, 0.5);
        const auto y = nv.func_exp(t, k.A, k.B, k.tao);
        const StepParams p = nv.exp_fit(y, t, 0, t.size());
        // The tolerances are relative to each parameter, since an absolute one would be loose for
        // 0.02 and strict for 500.
        EXPECT_NEAR(p.A, k.A, 1e-7 * std::abs(k.A)) << k.A;
        EXPECT_NEAR(p.B, k.B, 1e-7 * std::abs(k.B)) << k.A;
        EXPECT_NEAR(p.tao, k.tao, 1e-7 * k.tao) << k.A;
    }
}

TEST(ExpFit, WindowIsTakenFromTheGivenIndicesAndCutAtTheEnd) {
    const nurvain nv;
    // Times run from −50 in steps of 0.5, and index 100 is −50 + 50 = 0.
    const auto t = times(300, -50.0, 0.5);  // the step sits at index 100
    auto y = nv.func_exp(t, 1.0, 0.4, 10.0);
    // Garbage before the window must not matter.
    for (std::size_t i = 0; i < 100; ++i) y[i] = 1e3 * double(i % 3);
    // The stop index lies far past the 300 samples and must be cut to the end, not refused and not
    // read beyond.
    const StepParams p = nv.exp_fit(y, t, 100, 100000);
    EXPECT_NEAR(p.A, 1.0, 1e-7);
    EXPECT_NEAR(p.B, 0.4, 1e-7);
    EXPECT_NEAR(p.tao, 10.0, 1e-6);
}

// Least squares of A + B·e over the window for a fixed tao: a 2×2 solve.
struct LinearFit {
    double A, B, sse;
};
// For a fixed tao the model is linear in A and B, so the best pair follows directly from five sums
// by Cramer's rule. The determinant is 0 when all the exponentials are equal, so the times must
// differ.
LinearFit linearFit(const std::vector<double>& t, const std::vector<double>& y, double tao) {
    double n = 0, se = 0, see = 0, sy = 0, sey = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double e = std::exp(-t[i] / tao);
        n += 1; se += e; see += e * e; sy += y[i]; sey += e * y[i];
    }
    const double det = n * see - se * se;
    const double A = (see * sy - se * sey) / det;
    const double B = (n * sey - se * sy) / det;
    double sse = 0;
    // The residuals need the finished A and B, hence a second pass over the data.
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double r = A + B * std::exp(-t[i] / tao) - y[i];
        sse += r * r;
    }
    return {A, B, sse};
}

TEST(ExpFit, AgreesWithABruteForceScanOnNoisyData) {
    const nurvain nv;
    const auto t = times(500, 0.0, 0.5);
    auto y = nv.func_exp(t, 1.0, -0.35, 22.0);
    std::mt19937 gen(20261217);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (double& v : y) v += noise(gen);

    const StepParams fit = nv.exp_fit(y, t, 0, t.size());

    const double step = 0.005;
    // An infinite start lets the first grid point win; a NaN error would never compare as smaller
    // and so could not be picked.
    LinearFit best{0, 0, INFINITY};
    double best_tao = 0;
    // About 11000 values of tao, each with its best A and B, reduce the three-parameter problem to
    // a search along one line that needs no starting guess.
    for (double tao = 5.0; tao <= 60.0; tao += step) {
        const LinearFit f = linearFit(t, y, tao);
        if (f.sse < best.sse) { best = f; best_tao = tao; }
    }
    // The grid finds tao only to within one step, so a closer match cannot be asked for. A and B
    // shift a little with tao and get a tolerance to suit.
    EXPECT_NEAR(fit.tao, best_tao, step);
    EXPECT_NEAR(fit.A, best.A, 1e-3);
    EXPECT_NEAR(fit.B, best.B, 1e-3);
    // The fitter's optimum is no worse than the best grid point.
    EXPECT_LE(linearFit(t, y, fit.tao).sse, best.sse * (1 + 1e-12));
    // And it is a true optimum in A and B for its own tao.
    const LinearFit at_fit = linearFit(t, y, fit.tao);
    // At the fitter's own tao the grid spacing no longer matters, so the comparison can be much
    // tighter than the 1e-3 above.
    EXPECT_NEAR(fit.A, at_fit.A, 1e-6);
    EXPECT_NEAR(fit.B, at_fit.B, 1e-6);
}

TEST(ExpFit, BadWindowsAreValueErrors) {
    const nurvain nv;
    const auto t = times(10, 0.0, 1.0);
    const auto y = nv.func_exp(t, 1.0, 1.0, 3.0);
    struct Case { std::size_t start, stop; const char* text; };
    // A fit of three parameters needs more than 2 samples. The pair 6, 2 must count as 0 samples,
    // where a plain unsigned subtraction would wrap to a huge number. 8, 50 is cut to indices 8
    // and 9, and 20, 30 starts past the end.
    for (const Case& k : {Case{4, 4, "0 samples"}, Case{6, 2, "0 samples"}, Case{3, 5, "2 samples"},
                          Case{8, 50, "2 samples"}, Case{20, 30, "0 samples"}}) {
        expectErrorMentioning<ValueError>([&] { nv.exp_fit(y, t, k.start, k.stop); }, k.text);
    }
    const std::vector<double> short_t(t.begin(), t.begin() + 6);
    expectErrorMentioning<ValueError>([&] { nv.exp_fit(y, short_t, 0, 10); }, "differ in length");
    auto holey = y;
    // Index 5 lies inside the window 0 to 10 but just before 6 to 10, so one vector serves both
    // the refusal and the accepted call.
    holey[5] = kNaN;
    expectErrorMentioning<ValueError>([&] { nv.exp_fit(holey, t, 0, 10); }, "not finite");
    // NaN outside the window is not looked at.
    EXPECT_NO_THROW(nv.exp_fit(holey, t, 6, 10));
}

TEST(ExpFit, InitialGuessWithZeroTimeConstantIsRefused) {
    // The window's middle time is 0, so the guess for tao is 0 and the model
    // at the step instant is 0/0.
    const nurvain nv;
    // The times are −2, −1, 0, 1 and 2, which puts index 2, the middle of the window, exactly on
    // the step.
    const auto t = times(5, -2.0, 1.0);
    const std::vector<double> y{0.0, 0.0, 2.0, 1.5, 1.2};
    expectErrorMentioning<ValueError>([&] { nv.exp_fit(y, t, 0, 5); }, "initial guess");
}

TEST(ExpFit, RunningOutOfEvaluationsIsAValueError) {
    const nurvain nv;
    const auto t = times(200, 0.0, 0.5);
    auto y = nv.func_exp(t, 1.0, -0.3, 25.0);
    FitLimits tight;
    // The data are free of noise and easy to fit, so the budget of two evaluations is the only
    // thing that can stop it.
    tight.max_evaluations = 2;
    expectErrorMentioning<ValueError>([&] { nv.exp_fit(y, t, 0, t.size(), tight); },
                                      "did not converge");
}

TEST(ExpFit, ResultChainsIntoTheIirDesign) {
    const nurvain nv;
    const auto t = times(400, 0.0, 0.5);
    const auto y = nv.func_exp(t, 1.0, 0.2, 15.0);
    // The binding goes by position, so it relies on StepParams declaring A, B and tao in this
    // order.
    const auto [A, B, tao] = nv.exp_fit(y, t, 0, t.size());
    const IirCoefficients got = nv.iir_coe_cal(A, B, tao, 0.5);
    const IirCoefficients want = nv.iir_coe_cal(1.0, 0.2, 15.0, 0.5);
    EXPECT_NEAR(got.b0, want.b0, 1e-8);
    EXPECT_NEAR(got.b1, want.b1, 1e-8);
    EXPECT_NEAR(got.a1, want.a1, 1e-8);
}

// ---------------------------------------------------------------- FIR design

TEST(FirCoeCal, KnownResults) {
    const nurvain nv;
    struct Case { std::vector<double> s; double alpha; std::size_t p; std::vector<double> want; };
    // First case by hand: the normalised differences are 0.5 and 0.5, solving forward gives 2, −2,
    // 2, and dividing by their sum 2 gives 1, −1, 1. Second case: the differences form the
    // identity, and alpha = 1 leads to 2·h0 − h1 = 1 and 2·h1 − h0 = 0, hence 2/3 and 1/3.
    const std::vector<Case> cases{
        {{0, 0.5, 1}, 0.0, 0, {1, -1, 1}},
        {{0, 1}, 1.0, 0, {2.0 / 3.0, 1.0 / 3.0}},
        {{0, 1, 1, 1}, 0.0, 2, {0, 0, 1, 0}},
    };
    for (const Case& k : cases) {
        const auto h = nv.fir_coe_cal(k.s, k.alpha, k.p);
        ASSERT_EQ(h.size(), k.want.size());
        for (std::size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(h[i], k.want[i], 1e-12) << i;
    }
}

TEST(FirCoeCal, IdealStepGivesTheUnitImpulseAtEveryPosition) {
    const nurvain nv;
    std::vector<double> s(12, 1.0);
    // The only change is between indices 0 and 1, so the differences are themselves a unit impulse
    // and the filter has nothing to do but place the impulse at p.
    s[0] = 0.0;
    for (std::size_t p = 0; p < s.size(); ++p) {
        const auto h = nv.fir_coe_cal(s, 0.0, p);
        for (std::size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(h[i], i == p ? 1.0 : 0.0, 1e-12);
    }
}

// A recorded step with a slow overshoot, as a real channel gives.
std::vector<double> recordedStep(std::size_t n, std::size_t start) {
    // Samples before start stay 0. At start the value jumps to 1 − 0.8 + 0.1 = 0.3; the fast term
    // then dies out first, which lets the slow one lift the curve above 1 before it settles.
    std::vector<double> s(n, 0.0);
    for (std::size_t i = start; i < n; ++i) {
        const double t = double(i - start);
        s[i] = 1.0 - 0.8 * std::exp(-t / 1.5) + 0.1 * std::exp(-t / 25.0);
    }
    return s;
}

TEST(FirCoeCal, GainAndOffsetOfTheRecordingDoNotMatter) {
    const nurvain nv;
    const auto s = recordedStep(60, 5);
    auto scaled = s;
    // The offset 812 drops out when neighbours are subtracted. The factor −37.5 is in each
    // difference and in the total rise as well, so it divides out, sign included.
    for (double& v : scaled) v = -37.5 * v + 812.0;
    const auto h = nv.fir_coe_cal(s, 2.0, 20);
    const auto h2 = nv.fir_coe_cal(scaled, 2.0, 20);
    ASSERT_EQ(h.size(), 60u);
    for (std::size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(h[i], h2[i], 1e-9) << i;
}

// Independent check of the regularised optimum: the taps, scaled back by an
// unknown factor, satisfy (HᵀH + alpha·DᵀD)·h = Hᵀ·y.
TEST(FirCoeCal, SatisfiesTheNormalEquationsAndSumsToOne) {
    const nurvain nv;
    const std::size_t n = 50;
    for (double alpha : {0.0, 0.5, 2.0, 30.0}) {
        for (std::size_t p : {6u, 20u, 40u}) {
            // The step starts at index 0 so that the first difference is not 0; without that, the
            // rounds with alpha = 0 would have a singular matrix.
            const auto s = recordedStep(n, 0);
            const auto h = nv.fir_coe_cal(s, alpha, p);
            ASSERT_EQ(h.size(), n);
            EXPECT_NEAR(sum(h), 1.0, 1e-12);

            std::vector<double> g(n, 0.0);
            // Divided by the total rise, the differences sum to 1. There are only n − 1 of them,
            // so the last entry stays 0.
            for (std::size_t i = 0; i + 1 < n; ++i) g[i] = (s[i + 1] - s[i]) / (s[n - 1] - s[0]);
            std::vector<double> conv(n, 0.0);  // H·h
            // H is lower triangular with g down its first column, so row i uses taps 0 to i only.
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j <= i; ++j) conv[i] += g[i - j] * h[j];
            std::vector<double> lhs(n, 0.0), rhs(n, 0.0);
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t i = j; i < n; ++i) lhs[j] += g[i - j] * conv[i];  // Hᵀ·H·h
                // y is 1 at p and 0 elsewhere, so Hᵀ·y is row p of H: g[p − j], and 0 for taps
                // after p.
                if (p >= j) rhs[j] = g[p - j];                                       // Hᵀ·y
            }
            for (std::size_t i = 0; i + 1 < n; ++i) {  // + alpha·Dᵀ·D·h
                // The penalty acts on differences of neighbouring taps. Each pair adds its
                // difference to one row and subtracts it from the next, which builds Dᵀ·D·h
                // without forming the matrix.
                const double d = alpha * (h[i] - h[i + 1]);
                lhs[i] += d;
                lhs[i + 1] -= d;
            }
            // The taps were divided by their sum, so the equations hold only up to one common
            // factor. This is its least-squares estimate from both sides.
            const double scale = std::inner_product(lhs.begin(), lhs.end(), rhs.begin(), 0.0) /
                                 std::inner_product(rhs.begin(), rhs.end(), rhs.begin(), 0.0);
            for (std::size_t j = 0; j < n; ++j)
                EXPECT_NEAR(lhs[j], scale * rhs[j], 1e-8 * std::abs(scale)) << alpha << " " << p;
        }
    }
}

TEST(FirCoeCal, SmoothingMakesAFlatStartSolvable) {
    // s[1] = s[0]: singular without the penalty, unique with it.
    const nurvain nv;
    // Samples 0 to 4 begin with four zeros, so the first differences are 0. They lie on the
    // diagonal of a triangular matrix, which makes it singular.
    const auto s = recordedStep(30, 4);
    EXPECT_THROW(nv.fir_coe_cal(s, 0.0, 10), ValueError);
    const auto h = nv.fir_coe_cal(s, 2.0, 10);
    EXPECT_NEAR(sum(h), 1.0, 1e-12);
    for (double v : h) EXPECT_TRUE(std::isfinite(v));
}

TEST(FirCoeCal, FaultsAreReportedNotReturnedAsNaN) {
    const nurvain nv;
    // First and last sample are both 1, so the differences 2, −1, −1 add up to 0 and there is no
    // total rise to divide by.
    expectErrorMentioning<ValueError>([&] { nv.fir_coe_cal(std::vector<double>{1, 3, 2, 1}, 1, 0); },
                                      "sum to zero");
    // The first difference is 0 and alpha is 0, so no penalty is there to make the system
    // solvable.
    expectErrorMentioning<ValueError>([&] { nv.fir_coe_cal(std::vector<double>{0, 0, 1}, 0, 1); },
                                      "singular matrix");
    // The step begins at index 3; an impulse wanted at 0 cannot be reached.
    expectErrorMentioning<ValueError>(
        [&] { nv.fir_coe_cal(std::vector<double>{0, 0, 0, 1, 1}, 1.0, 0); }, "every coefficient is zero");
    // Three samples allow positions 0 to 2. A position out of range is an IndexError, while the
    // other faults here are ValueErrors.
    expectErrorMentioning<IndexError>([&] { nv.fir_coe_cal(std::vector<double>{0, 1, 1}, 0, 3); },
                                      "ideal_impulse_position");
    // A single sample has no neighbour to take a difference with.
    expectErrorMentioning<ValueError>([&] { nv.fir_coe_cal(std::vector<double>{1}, 0, 0); },
                                      "at least 2 samples");
    EXPECT_THROW(nv.fir_coe_cal(std::vector<double>{}, 0, 0), ValueError);
    expectErrorMentioning<ValueError>([&] { nv.fir_coe_cal(std::vector<double>{0, 1}, -1.0, 0); },
                                      "alpha");
    // NaN compares false with everything, so a test for a negative alpha alone would let it
    // through; it needs a check of its own.
    EXPECT_THROW(nv.fir_coe_cal(std::vector<double>{0, 1}, kNaN, 0), ValueError);
    EXPECT_THROW(nv.fir_coe_cal(std::vector<double>{0, kNaN, 1}, 1.0, 0), ValueError);
}

}  // namespace
