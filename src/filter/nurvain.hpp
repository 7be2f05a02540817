#pragma once
// Offline design of the AWG output path's pre-distortion filters.
//
// A user records a channel's step response, fits the first-order step model
// to it (exp_fit), turns the fit into a first-order IIR section
// (iir_coe_cal) and previews that section on a waveform, either as a plain
// first-order filter or the way the board's 8-lane hardware computes it.
// fir_coe_cal designs FIR equaliser taps from the same kind of recording.
// Results reach a board only through the user, who passes them to the
// board's coefficient loads; nothing here talks to a board.
//
// Units: times (x, tlist, tao, Ts) in ns, levels (A, B, data) in mV.
//
// Every failure is a ferrask::ValueError (IndexError for an impulse position
// past the recording) with a message that names the operation; no returned
// coefficient is ever NaN or infinite.

#include <cstddef>
#include <span>
#include <vector>

namespace ferrask::filter {

// Step-model parameters in model order: the settled level A, the deviation
// B from it at the step instant (the response there is A + B), and the decay
// time constant tao.
struct StepParams {
    double A = 0.0;
    double B = 0.0;
    double tao = 0.0;
};

// One first-order IIR section for y[n] = b0·x[n] + b1·x[n−1] + a1·y[n−1],
// that is (b0 + b1·z⁻¹) / (1 − a1·z⁻¹): a1 enters with a plus sign.
struct IirCoefficients {
    double b0 = 0.0;
    double b1 = 0.0;
    double a1 = 0.0;
};

// Limits of the Levenberg–Marquardt fit in exp_fit. The defaults are the
// classic MINPACK ones (lmder): relative tolerances of √ε on the sum of
// squares (ftol) and on the parameters (xtol), no gradient test (gtol = 0),
// and at most 400 residual evaluations, which is 100·(parameters + 1).
// A fit ends successfully when the sum of squares or the parameters stop
// changing by more than these tolerances, when the gradient vanishes, or when
// double precision admits no further improvement; running out of
// evaluations is a failure.
struct FitLimits {
    double ftol = 1.4901161193847656e-08;  // √ε of a double
    double xtol = 1.4901161193847656e-08;
    double gtol = 0.0;
    long max_evaluations = 400;
};

// Stateless: every result depends only on the arguments of its call.
class nurvain {
public:
    // Hardware IIR lanes: the board filters its sample stream as this many
    // interleaved first-order recurrences.
    static constexpr std::size_t kHardwareLanes = 8;

    // The step model f(x) = (A + B·exp(−x / tao))·u(x), with u(x) = 1 for
    // x ≥ 0 (x = 0 included) and 0 for x < 0. Before the step the result is
    // exactly 0 even where the exponential overflows.
    double func_exp(double x, double A, double B, double tao) const;
    // Element by element; the result has the length of `x`.
    std::vector<double> func_exp(std::span<const double> x, double A, double B, double tao) const;

    // The bilinear-transform (Tustin) discretisation, with sample period Ts,
    // of A·(tao·s + 1) / ((A + B)·tao·s + A): the inverse of the step
    // model's system scaled to unit gain at DC, so (b0 + b1) / (1 − a1) = 1.
    // With lamda = 2·A·tao + 2·B·tao + A·Ts:
    //   b0 = (2·A·tao + A·Ts) / lamda, b1 = (−2·A·tao + A·Ts) / lamda,
    //   a1 = (2·A·tao + 2·B·tao − A·Ts) / lamda.
    // Throws ValueError when an argument is not finite, when lamda is 0 (no
    // section realises that model) or when a coefficient would not be finite.
    IirCoefficients iir_coe_cal(double A, double B, double tao, double Ts) const;

    // Fits the step model to data[start_index, stop_index) against the
    // sample times tlist[start_index, stop_index), each window cut at the
    // end of its array. Unweighted, unbounded least squares by
    // Levenberg–Marquardt with the analytic Jacobian, from the guess
    // A = min, B = max − min of the window's data and tao = the window time
    // at index round-half-even(window length / 2).
    // Throws ValueError when the window holds fewer than 3 points (one per
    // parameter; stop_index ≤ start_index included), when the two windows
    // differ in length, when a windowed sample or time is not finite, when
    // the model is not finite at the initial guess, and when the fit does not
    // converge within `limits` or ends on non-finite parameters.
    StepParams exp_fit(std::span<const double> data, std::span<const double> tlist,
                       std::size_t start_index, std::size_t stop_index) const;
    StepParams exp_fit(std::span<const double> data, std::span<const double> tlist,
                       std::size_t start_index, std::size_t stop_index,
                       const FitLimits& limits) const;

    // y[n] = b0·x[n] + b1·x[n−1] + a1·y[n−1] from a zero state; the result
    // has the length of `data` (empty for empty).
    std::vector<double> first_order_IIR_filter_soft(double b0, double b1, double a1,
                                                    std::span<const double> data) const;

    // The board's filter: y[n] = (b0·x[n] + b1·x[n−8]) + a1·y[n−8], with
    // x and y taken as 0 before the start. Lane k (samples k, k+8, k+16, …)
    // is an independent first-order recurrence from a zero state; lanes never
    // mix.
    std::vector<double> first_order_IIR_filter_hard_simulation(double b0, double b1, double a1,
                                                               std::span<const double> data) const;

    // FIR equaliser taps, tap 0 (applied to the newest sample) first, one per
    // sample of `step_response_data` (a step response sampled at 2 GS/s).
    // The channel's impulse response g (the step's differences, last entry 0,
    // normalised to unit sum) convolved with the taps h should come close to
    // a unit impulse at `ideal_impulse_position` p; neighbouring taps are
    // kept alike with weight `alpha`. h minimises
    //   Σᵢ ((g ∗ h)[i] − δ[i − p])² + alpha · Σᵢ (h[i] − h[i+1])²
    // over the first N samples of the convolution, through the normal
    // equations (AᵀA)⁻¹·Aᵀ·B of the stacked system, and is then normalised to
    // unit sum (unit DC gain). Gain and offset of the recording do not matter.
    // Throws IndexError when p ≥ N; ValueError when N < 2, a sample is not
    // finite, alpha is negative or not finite, the step's differences sum to
    // zero (no step recorded), AᵀA is singular (alpha = 0 with s[1] = s[0]),
    // the taps come out all zero before normalising (p before the step's
    // response starts) or sum to zero so that no unit-gain filter results.
    std::vector<double> fir_coe_cal(std::span<const double> step_response_data, double alpha,
                                    std::size_t ideal_impulse_position) const;
};

}  // namespace ferrask::filter
