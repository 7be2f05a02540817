/*
 * Models a step response as A + B·exp(-x/tao) and computes digital filters that undo its
 * distortion. The recursive route runs in a fixed order: exp_fit finds A, B and tao from measured
 * samples, iir_coe_cal turns them and a sample period into b0, b1 and a1, and the soft or
 * hard-simulation filter applies those to data. The other route, fir_coe_cal, fits no model and
 * solves a regularised least-squares problem on the response itself. The caller carries results
 * from one step to the next, since the methods are const and return them. Unusable input raises
 * ValueError or IndexError.
 */
#include <ferrask/filter/nurvain.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Dense>
#include <unsupported/Eigen/NonLinearOptimization>

#include <ferrask/platform/errors.hpp>

namespace ferrask::filter {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

bool allFinite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Scales `v` to unit sum. A sum no larger than the rounding error its terms
// can carry counts as zero: dividing by it would only blow up that noise.
void normaliseToUnitSum(Eigen::VectorXd& v, const char* zero_sum_message) {
    const double sum = v.sum();
    // The bound grows with the term count and the total magnitude: for 4 terms it is about 3.6e-15
    // of the sum of absolute values. Finite terms that pass are therefore scaled to at most
    // roughly 1e15 divided by the count.
    const double bound = 4.0 * static_cast<double>(v.size()) * kEpsilon * v.cwiseAbs().sum();
    if (sum == 0.0 || std::abs(sum) <= bound) throw ValueError(zero_sum_message);
    v /= sum;
}

// Residuals and Jacobian of the step model over one window, in the form the
// Levenberg–Marquardt driver calls.
class StepModelResiduals {
public:
    // Keeps a reference and two spans, not copies, so the model and both arrays must outlive the
    // fit. t and y must be equally long, which exp_fit checks first.
    StepModelResiduals(const nurvain& model, std::span<const double> t, std::span<const double> y)
        : model_(model), t_(t), y_(y) {}

    int inputs() const { return 3; }
    int values() const { return static_cast<int>(t_.size()); }

    // Fills the residuals; false when one of them is not finite.
    bool evaluate(const Eigen::VectorXd& p, Eigen::VectorXd& residuals) const {
        // The loop runs on after a non-finite residual, so the vector is filled in either case and
        // the caller decides what to do with it.
        bool finite = true;
        for (std::size_t i = 0; i < t_.size(); ++i) {
            const double r = model_.func_exp(t_[i], p[0], p[1], p[2]) - y_[i];
            residuals[static_cast<Eigen::Index>(i)] = r;
            finite = finite && std::isfinite(r);
        }
        return finite;
    }

    int operator()(const Eigen::VectorXd& p, Eigen::VectorXd& residuals) const {
        // A trial step into a region where the exponential overflows (a tao
        // of the wrong sign, say) must read as a much worse fit, so that the
        // trust region shrinks instead of NaN spreading into the parameters.
        if (!evaluate(p, residuals)) residuals.setConstant(kHugeResidual);
        // Zero tells the driver to carry on; a negative value would make it stop as if the user
        // had asked.
        return 0;
    }

    // Only ever called at accepted points, whose residuals are finite.
    int df(const Eigen::VectorXd& p, Eigen::MatrixXd& jacobian) const {
        const double B = p[1];
        const double tao = p[2];
        for (std::size_t i = 0; i < t_.size(); ++i) {
            const auto row = static_cast<Eigen::Index>(i);
            const double x = t_[i];
            if (x < 0.0) {
                // Before the step the model is the constant 0, so no parameter moves it. Using the
                // exponential here would contradict func_exp and mislead the fit.
                jacobian.row(row).setZero();
                continue;
            }
            const double decay = std::exp(-x / tao);
            // Columns follow the parameter order A, B, tao of p. The last is the derivative of
            // B·exp(-x/tao) by tao, which is B·exp(-x/tao)·x/tao².
            jacobian(row, 0) = 1.0;
            jacobian(row, 1) = decay;
            jacobian(row, 2) = B * decay * x / (tao * tao);
        }
        return 0;
    }

private:
    // Large enough to lose against a realistic fit, yet its square, 1e200, stays well within
    // double range, so the residual norm remains finite.
    static constexpr double kHugeResidual = 1e100;
    const nurvain& model_;
    std::span<const double> t_;
    std::span<const double> y_;
};

std::string fitStatusText(Eigen::LevenbergMarquardtSpace::Status status) {
    using namespace Eigen::LevenbergMarquardtSpace;
    switch (status) {
        case TooManyFunctionEvaluation:
            return "the evaluation limit was reached";
        case ImproperInputParameters:
            return "the fit limits are invalid";
        default:
            return "the fitter stopped with status " + std::to_string(static_cast<int>(status));
    }
}

// Decides which driver results exp_fit accepts. The first four are the ordinary stopping tests on
// residual, step and gradient; whatever is not listed, the evaluation limit included, counts as
// failure.
bool fitConverged(Eigen::LevenbergMarquardtSpace::Status status) {
    using namespace Eigen::LevenbergMarquardtSpace;
    switch (status) {
        case RelativeReductionTooSmall:
        case RelativeErrorTooSmall:
        case RelativeErrorAndReductionTooSmall:
        case CosinusTooSmall:
        // The next three say the tolerances asked for are finer than double
        // precision can resolve here: no step improves the fit any more, so
        // the point reached is the best one the arithmetic admits.
        case FtolTooSmall:
        case XtolTooSmall:
        case GtolTooSmall:
            return true;
        default:
            return false;
    }
}

}  // namespace

double nurvain::func_exp(double x, double A, double B, double tao) const {
    // Before the step the model is 0 by definition; evaluating the
    // exponential there first could turn an overflow into inf·0 = NaN.
    if (x < 0.0) return 0.0;
    // At x = 0 this gives A + B, and with a positive tao it settles to A.
    return A + B * std::exp(-x / tao);
}

std::vector<double> nurvain::func_exp(std::span<const double> x, double A, double B,
                                      double tao) const {
    std::vector<double> out(x.size());
    std::transform(x.begin(), x.end(), out.begin(),
                   [&](double xi) { return func_exp(xi, A, B, tao); });
    return out;
}

IirCoefficients nurvain::iir_coe_cal(double A, double B, double tao, double Ts) const {
    if (!(std::isfinite(A) && std::isfinite(B) && std::isfinite(tao) && std::isfinite(Ts))) {
        throw ValueError("iir_coe_cal: A, B, tao and Ts must be finite");
    }
    // The common denominator after applying the bilinear transform with period Ts to the inverse
    // of the step model. For A = 1, B = -0.5, tao = 10, Ts = 1 it is 20 - 10 + 1 = 11.
    const double lamda = 2 * A * tao + 2 * B * tao + A * Ts;
    if (lamda == 0.0) {
        throw ValueError(
            "iir_coe_cal: 2·A·tao + 2·B·tao + A·Ts is zero, no first-order IIR section "
            "realises this step model");
    }
    IirCoefficients c;
    // a1 is the factor added to the previous output, the sign both filters expect; a conventional
    // denominator polynomial holds it negated. The example gives a1 = 9/11, b0 = 21/11 and b1 =
    // -19/11. Then b0 + b1 equals 1 - a1, so a constant input keeps its level.
    c.a1 = (2 * A * tao + 2 * B * tao - A * Ts) / lamda;
    c.b0 = (2 * A * tao + A * Ts) / lamda;
    c.b1 = (-2 * A * tao + A * Ts) / lamda;
    // Finite inputs can still overflow in the products, or in the division by a tiny denominator.
    if (!(std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.a1))) {
        throw ValueError("iir_coe_cal: the coefficients overflow for this step model");
    }
    return c;
}

StepParams nurvain::exp_fit(std::span<const double> data, std::span<const double> tlist,
                            std::size_t start_index, std::size_t stop_index) const {
    return exp_fit(data, tlist, start_index, stop_index, FitLimits{});
}

StepParams nurvain::exp_fit(std::span<const double> data, std::span<const double> tlist,
                            std::size_t start_index, std::size_t stop_index,
                            const FitLimits& limits) const {
    // Cuts the half-open range from start_index to stop_index, clamped to the array. With 10
    // samples, 4 and 50 select samples 4 to 9; a stop before the start selects nothing, which the
    // size check then refuses.
    const auto window = [&](std::span<const double> all) {
        const std::size_t first = std::min(start_index, all.size());
        const std::size_t last = std::clamp(stop_index, first, all.size());
        return all.subspan(first, last - first);
    };
    const std::span<const double> data_fit = window(data);
    const std::span<const double> tlist_fit = window(tlist);

    if (data_fit.size() < 3) {
        throw ValueError("exp_fit: the window holds " + std::to_string(data_fit.size()) +
                         " samples, fewer than the 3 parameters to fit");
    }
    // Each array is clamped to its own length, so arrays of different length pass as long as their
    // windows match.
    if (tlist_fit.size() != data_fit.size()) {
        throw ValueError("exp_fit: the windows of data (" + std::to_string(data_fit.size()) +
                         " samples) and tlist (" + std::to_string(tlist_fit.size()) +
                         " times) differ in length");
    }
    if (!allFinite(data_fit) || !allFinite(tlist_fit)) {
        throw ValueError("exp_fit: the window holds a sample or time that is not finite");
    }

    const auto [lo, hi] = std::minmax_element(data_fit.begin(), data_fit.end());
    // The middle of the window, halves to the even index.
    const auto mid = static_cast<std::size_t>(
        std::nearbyint(static_cast<double>(data_fit.size()) / 2.0));
    Eigen::VectorXd p(3);
    // Starting guess: A is the smallest sample, B the spread, tao the time at mid. Windows of 3, 4
    // and 5 samples all give mid = 2, which is in range. A middle time of 0 is refused below,
    // because that sample evaluates 0/0.
    p << *lo, *hi - *lo, tlist_fit[mid];

    StepModelResiduals residuals(*this, tlist_fit, data_fit);
    {
        Eigen::VectorXd r(residuals.values());
        // Uses evaluate directly because the call operator would replace a non-finite start with
        // the huge constant, and the driver would begin from a meaningless flat fit.
        if (!residuals.evaluate(p, r)) {
            throw ValueError(
                "exp_fit: the step model is not finite at the initial guess (tao = " +
                std::to_string(p[2]) + ")");
        }
    }

    Eigen::LevenbergMarquardt<StepModelResiduals> lm(residuals);
    lm.parameters.ftol = limits.ftol;
    lm.parameters.xtol = limits.xtol;
    lm.parameters.gtol = limits.gtol;
    lm.parameters.maxfev = limits.max_evaluations;
    // Overwrites p, the starting guess, with the fitted parameters.
    const auto status = lm.minimize(p);
    if (!fitConverged(status)) {
        throw ValueError("exp_fit: the fit did not converge (" + fitStatusText(status) + ")");
    }
    if (!p.allFinite()) {
        throw ValueError("exp_fit: the fit ended on parameters that are not finite");
    }
    return StepParams{p[0], p[1], p[2]};
}

std::vector<double> nurvain::first_order_IIR_filter_soft(double b0, double b1, double a1,
                                                         std::span<const double> data) const {
    std::vector<double> y(data.size());
    double x_prev = 0.0;
    double y_prev = 0.0;
    // Samples before the start count as zero, so the first output is b0·data[0].
    for (std::size_t n = 0; n < data.size(); ++n) {
        // Grouped as a transposed direct-form filter carries its state, so
        // results match such filters to the last bit.
        y[n] = b0 * data[n] + (b1 * x_prev + a1 * y_prev);
        x_prev = data[n];
        y_prev = y[n];
    }
    return y;
}

std::vector<double> nurvain::first_order_IIR_filter_hard_simulation(
    double b0, double b1, double a1, std::span<const double> data) const {
    std::vector<double> y(data.size(), 0.0);
    for (std::size_t n = 0; n < data.size(); ++n) {
        double xn1 = 0.0;
        double yn1 = 0.0;
        // Feeds back from kHardwareLanes samples earlier instead of one, so samples that far apart
        // form independent interleaved recursions. The first kHardwareLanes outputs have no
        // history and use zeros; the test also keeps the unsigned index from wrapping.
        if (n >= kHardwareLanes) {
            xn1 = data[n - kHardwareLanes];
            yn1 = y[n - kHardwareLanes];
        }
        // The sum is grouped differently from the soft filter, so the last bits may differ even
        // for equal terms.
        y[n] = (b0 * data[n] + b1 * xn1) + a1 * yn1;
    }
    return y;
}

std::vector<double> nurvain::fir_coe_cal(std::span<const double> step_response_data, double alpha,
                                         std::size_t ideal_impulse_position) const {
    using Eigen::Index;
    using Eigen::MatrixXd;
    using Eigen::VectorXd;

    const std::size_t n_samples = step_response_data.size();
    if (n_samples < 2) {
        throw ValueError("fir_coe_cal: the step response needs at least 2 samples, got " +
                         std::to_string(n_samples));
    }
    if (!allFinite(step_response_data)) {
        throw ValueError("fir_coe_cal: the step response holds a sample that is not finite");
    }
    if (!std::isfinite(alpha) || alpha < 0.0) {
        throw ValueError("fir_coe_cal: alpha must be finite and 0 or more");
    }
    if (ideal_impulse_position >= n_samples) {
        throw IndexError("fir_coe_cal: ideal_impulse_position " +
                         std::to_string(ideal_impulse_position) +
                         " is past the last sample of the step response (" +
                         std::to_string(n_samples - 1) + ")");
    }
    const auto N = static_cast<Index>(n_samples);

    // Impulse response: the step's differences, one slot short, padded to N.
    VectorXd g = VectorXd::Zero(N);
    for (Index i = 0; i + 1 < N; ++i) {
        g[i] = step_response_data[static_cast<std::size_t>(i + 1)] -
               step_response_data[static_cast<std::size_t>(i)];
    }
    // The differences add up to the last sample minus the first, so this rescales the step to a
    // height of 1, whatever its amplitude or offset.
    normaliseToUnitSum(g,
                       "fir_coe_cal: the step response ends where it starts (its differences "
                       "sum to zero), so it records no step to equalise");

    // Lower-triangular Toeplitz convolution matrix: H·h is the first N
    // samples of g ∗ h.
    MatrixXd H = MatrixXd::Zero(N, N);
    for (Index i = 0; i < N; ++i) {
        for (Index j = 0; j <= i; ++j) H(i, j) = g[i - j];
    }
    // Each row takes the difference of two neighbouring coefficients. Scaled by the root of alpha,
    // the squared rows add alpha times the sum of squared differences to the error, so a larger
    // alpha gives smoother coefficients.
    MatrixXd D = MatrixXd::Zero(N - 1, N);
    for (Index i = 0; i + 1 < N; ++i) {
        D(i, i) = 1.0;
        D(i, i + 1) = -1.0;
    }
    D *= std::sqrt(alpha);

    MatrixXd A(2 * N - 1, N);
    A << H, D;
    VectorXd B = VectorXd::Zero(2 * N - 1);
    // The first N rows ask the equalised impulse response to be a single 1 at this position; the
    // remaining N - 1 zeros ask neighbouring coefficients to be equal.
    B[static_cast<Index>(ideal_impulse_position)] = 1.0;

    const MatrixXd ATA = A.transpose() * A;
    const Eigen::FullPivLU<MatrixXd> lu(ATA);
    if (!lu.isInvertible()) {
        throw ValueError(
            "fir_coe_cal: singular matrix, the normal equations have no unique solution "
            "(with alpha = 0 the step response must change between its first two samples)");
    }
    const MatrixXd ATA_inv = lu.inverse();
    // Least-squares solution through the normal equations. For the response 0, 1 with position 0,
    // H is the identity: alpha = 0 gives 1, 0, while alpha = 1 gives 2/3, 1/3.
    VectorXd h_inv = (ATA_inv * A.transpose()) * B;

    if (!h_inv.allFinite()) {
        throw ValueError("fir_coe_cal: the solution is not finite");
    }
    // The right-hand side holds only g[0] up to g[ideal_impulse_position], so it vanishes if the
    // response is flat that far. Testing this before normalising gives the caller the specific
    // cause instead of the zero-sum message.
    if (h_inv.isZero(0.0)) {
        throw ValueError(
            "fir_coe_cal: every coefficient is zero, the ideal impulse position lies before "
            "the step response starts to rise");
    }
    normaliseToUnitSum(h_inv,
                       "fir_coe_cal: the coefficients sum to zero, so they cannot be scaled to "
                       "unit gain at DC");
    if (!h_inv.allFinite()) {
        throw ValueError("fir_coe_cal: the normalised coefficients are not finite");
    }
    return std::vector<double>(h_inv.data(), h_inv.data() + h_inv.size());
}

}  // namespace ferrask::filter
