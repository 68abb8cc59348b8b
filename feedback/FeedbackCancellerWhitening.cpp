// Pre-whitening of the feedback canceller: the short-term linear predictor and
// the long-term pitch predictor, both estimated on the canceller's own error
// in double precision, and the filter that applies them.
#include "feedback/FeedbackCanceller.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quillane
{
namespace
{
constexpr double pi = 3.14159265358979323846;
// Sizes the stack arrays of the recursion, so predictorOrderL must not exceed it.
constexpr int32_t maxOrder = 64;

inline std::size_t at(int32_t index) noexcept
{
    return static_cast<std::size_t>(index);
}

// Normalised cross-correlation of a target with a delayed copy of a signal.
double normalisedCorrelation(const float* target, const float* delayed, int32_t length, double targetEnergy) noexcept
{
    double cross = 0.0;
    double energy = 0.0;
    for (int32_t i = 0; i < length; ++i)
    {
        cross += static_cast<double>(target[i]) * delayed[i];
        energy += static_cast<double>(delayed[i]) * delayed[i];
    }
    // Lies between -1 and 1 whatever the gain: a delayed copy at half the level still scores 1.
    // The small addend makes silence score 0 instead of dividing by zero.
    return cross / std::sqrt(targetEnergy * energy + 1e-30);
}

double energyOf(const float* values, int32_t length) noexcept
{
    double sum = 0.0;
    for (int32_t i = 0; i < length; ++i)
        sum += static_cast<double>(values[i]) * values[i];
    return sum;
}
} // namespace

// Fits the short-term predictor to the newest lpcWindowW error samples by the autocorrelation
// method. The long-term step comes last because it filters the error with the coefficients just
// stored.
void FeedbackCanceller::updatePredictors(const CancellerConfig& config) noexcept
{
    const int32_t w = lpcWindowW;
    const int32_t order = predictorOrderL;
    const float* recent = errorHistory.data() + (historySizeH - w);
    for (int32_t i = 0; i < w; ++i)
    {
        // A Hann window sampled at half steps, so it is symmetric and no sample is weighted
        // exactly zero. For w = 4 the weights are about 0.146, 0.854, 0.854, 0.146.
        const double window = 0.5 - 0.5 * std::cos(2.0 * pi * (i + 0.5) / w);
        windowedBlock[at(i)] = static_cast<float>(recent[i] * window);
    }

    std::array<double, maxOrder + 1> r {};
    for (int32_t lag = 0; lag <= order; ++lag)
    {
        double sum = 0.0;
        for (int32_t i = lag; i < w; ++i)
            sum += static_cast<double>(windowedBlock[at(i)]) * windowedBlock[at(i - lag)];
        r[at(lag)] = sum;
    }
    // Written as a negation so that a NaN energy also returns here.
    if (!(r[0] >= 1e-14))
        return; // a silent window keeps both predictors

    // Slight white-noise correction and lag window keep the recursion well
    // conditioned.
    r[0] *= 1.001;
    for (int32_t lag = 1; lag <= order; ++lag)
    {
        // The Gaussian taper grows with lag: at lag 64 it scales the correlation by about 0.945.
        const double x = 0.005235987755983333 * lag;
        r[at(lag)] *= std::exp(-0.5 * x * x);
    }

    // Levinson-Durbin on the prediction-error filter 1 + a1 z^-1 + ... .
    std::array<double, maxOrder + 1> a {};
    std::array<double, maxOrder + 1> previous {};
    a[0] = 1.0;
    double error = r[0];
    for (int32_t m = 1; m <= order; ++m)
    {
        double acc = r[at(m)];
        for (int32_t i = 1; i < m; ++i)
            acc += a[at(i)] * r[at(m - i)];
        // With r[0] = 1 and r[1] = 0.5, the first step gives -0.5, so a[1] = -0.5 and the error
        // drops to 0.75.
        const double reflection = -acc / error;
        // A magnitude below one keeps the error positive and the inverse filter stable. Breaking
        // before a is touched leaves the valid lower-order solution, with the higher coefficients
        // still zero.
        if (!std::isfinite(reflection) || std::fabs(reflection) >= 1.0)
            break;
        // The update pairs coefficient i with m - i, so it needs the old values of both; working
        // in place would mix old and new.
        previous = a;
        for (int32_t i = 1; i < m; ++i)
            a[at(i)] = previous[at(i)] + reflection * previous[at(m - i)];
        a[at(m)] = reflection;
        error *= 1.0 - reflection * reflection;
    }
    for (int32_t i = 0; i <= order; ++i)
        lpcCoefficients[at(i)] = static_cast<float>(a[at(i)]);

    if (config.afcPitchTaps > 0)
        updateLongTermPredictor(config);
}

// Searches for the pitch lag coarsely, then finely, and solves for one or three taps. It
// overwrites residual, which whiten() also uses as scratch.
void FeedbackCanceller::updateLongTermPredictor(const CancellerConfig& config) noexcept
{
    // Cleared first so that every early return switches the pitch predictor off. The old taps may
    // remain, as whiten() ignores them at lag 0.
    pitchLag = 0;
    const int32_t w = lpcWindowW;
    const int32_t order = predictorOrderL;
    // The window plus the longest reach: the fine search stops at maxPitchLag - 1, so the lag + 1
    // tap looks back at most maxPitchLag samples and stays inside the residual.
    const int32_t m = w + maxPitchLag + 2;

    // Short-term residual of the last m error samples.
    const float* history = errorHistory.data();
    const int32_t start = historySizeH - m;
    for (int32_t n = 0; n < m; ++n)
    {
        double s = 0.0;
        // Reads up to order samples before start, so the history must hold at least m + order
        // samples.
        for (int32_t k = 0; k <= order; ++k)
            s += static_cast<double>(lpcCoefficients[at(k)]) * history[start + n - k];
        residual[at(n)] = static_cast<float>(s);
    }

    // Coarse search on the residual decimated by 4 (sums of four samples).
    const int32_t offset = m % 4;
    const int32_t q = m / 4;
    for (int32_t j = 0; j < q; ++j)
    {
        const float* r = residual.data() + offset + 4 * j;
        decimatedResidual[at(j)] = r[0] + r[1] + r[2] + r[3];
    }
    const int32_t coarseLength = w / 4;
    const float* coarseTarget = decimatedResidual.data() + (q - coarseLength);
    const double coarseEnergy = energyOf(coarseTarget, coarseLength);
    if (!(coarseEnergy > 1e-20))
        return;
    double best = 0.0;
    int32_t bestTau = 0;
    // The second limit keeps the delayed copy from starting before the decimated buffer.
    for (int32_t tau = minPitchLag / 4; tau <= std::min(maxPitchLag / 4, q - coarseLength); ++tau)
    {
        const double ncc = normalisedCorrelation(coarseTarget, coarseTarget - tau, coarseLength, coarseEnergy);
        // The strict comparison gives ties to the shorter lag, and starting from zero ignores
        // negative correlations.
        if (ncc > best)
        {
            best = ncc;
            bestTau = tau;
        }
    }
    if (best < 0.3)
        return;

    // Fine search on the full-rate residual around four times the coarse lag.
    const float* target = residual.data() + (m - w);
    const double targetEnergy = energyOf(target, w);
    best = 0.0;
    int32_t lag = 0;
    // Covers one coarse step either way: a coarse lag of 25 tries 96 to 104, within the pitch
    // limits.
    for (int32_t candidate = std::max(minPitchLag, 4 * bestTau - 4); candidate <= std::min(maxPitchLag - 1, 4 * bestTau + 4); ++candidate)
    {
        const double ncc = normalisedCorrelation(target, target - candidate, w, targetEnergy);
        if (ncc > best)
        {
            best = ncc;
            lag = candidate;
        }
    }
    // A lag of 1 would make the lag - 1 tap read the very sample being predicted.
    if (best < 0.3 || lag <= 1)
        return;

    if (config.afcPitchTaps == 1)
    {
        const float* y = target - lag;
        double cross = 0.0;
        for (int32_t i = 0; i < w; ++i)
            cross += static_cast<double>(target[i]) * y[i];
        // The least-squares gain, capped just below one. It sits in the middle slot with zero
        // neighbours, so whiten() needs no separate one-tap path.
        pitchTaps = { 0.0f, static_cast<float>(std::min(0.98, cross / (energyOf(y, w) + 1e-30))), 0.0f };
        pitchLag = lag;
        return;
    }

    // Three taps at lag - 1, lag and lag + 1: normal equations by Cramer's rule.
    const float* y[3] = { target - (lag - 1), target - lag, target - (lag + 1) };
    double rr[3][3] {};
    double c[3] {};
    for (int32_t i = 0; i < w; ++i)
    {
        for (int32_t j = 0; j < 3; ++j)
        {
            c[j] += static_cast<double>(target[i]) * y[j][i];
            for (int32_t l = j; l < 3; ++l)
                rr[j][l] += static_cast<double>(y[j][i]) * y[l][i];
        }
    }
    rr[1][0] = rr[0][1];
    rr[2][0] = rr[0][2];
    rr[2][1] = rr[1][2];
    // Neighbouring delays of a smooth signal are nearly identical, which makes the matrix almost
    // singular. A diagonal load relative to its trace steadies the solution at any signal level.
    const double load = 1e-6 * (rr[0][0] + rr[1][1] + rr[2][2]) + 1e-20;
    for (int32_t j = 0; j < 3; ++j)
        rr[j][j] += load;

    auto det3 = [](const double (&mm)[3][3]) noexcept {
        return mm[0][0] * (mm[1][1] * mm[2][2] - mm[1][2] * mm[2][1]) - mm[0][1] * (mm[1][0] * mm[2][2] - mm[1][2] * mm[2][0])
               + mm[0][2] * (mm[1][0] * mm[2][1] - mm[1][1] * mm[2][0]);
    };
    const double det = det3(rr);
    if (!(std::fabs(det) >= 1e-30))
        return;
    double taps[3];
    for (int32_t j = 0; j < 3; ++j)
    {
        double replaced[3][3];
        // Column j is replaced by the right-hand side, as Cramer's rule requires for tap j.
        for (int32_t row = 0; row < 3; ++row)
            for (int32_t col = 0; col < 3; ++col)
                replaced[row][col] = col == j ? c[row] : rr[row][col];
        taps[j] = det3(replaced) / det;
    }
    // Limits the total gain while keeping the ratios between taps: 0.9, 0.6, -0.1 sum to 1.6 in
    // magnitude and become 0.675, 0.45, -0.075.
    const double sum = std::fabs(taps[0]) + std::fabs(taps[1]) + std::fabs(taps[2]);
    if (sum > 1.2)
        for (double& tap : taps)
            tap *= 1.2 / sum;
    // The lag is set only together with finite taps; otherwise the predictor stays off.
    if (std::isfinite(taps[0]) && std::isfinite(taps[1]) && std::isfinite(taps[2]))
    {
        pitchTaps = { static_cast<float>(taps[0]), static_cast<float>(taps[1]), static_cast<float>(taps[2]) };
        pitchLag = lag;
    }
}

// Both stages are feed-forward: the pitch taps act on the short-term residual, not on earlier
// output, so no state carries over between calls.
void FeedbackCanceller::whiten(const float* history, float* out) noexcept
{
    const int32_t b = blockSizeB;
    const int32_t order = predictorOrderL;
    const int32_t lag = pitchLag;
    // Short-term residual from the oldest sample the pitch predictor reaches.
    const int32_t reach = lag > 0 ? lag + 1 : 0;
    // The history must also hold order samples before this index, because the filter looks back
    // from it.
    const int32_t first = historySizeH - b - reach;
    float* s = residual.data();
    for (int32_t n = 0; n < b + reach; ++n)
    {
        float sum = 0.0f;
        const float* x = history + first + n;
        for (int32_t k = 0; k <= order; ++k)
            sum += lpcCoefficients[at(k)] * x[-k];
        s[n] = sum;
    }
    for (int32_t i = 0; i < b; ++i)
    {
        const int32_t n = reach + i;
        float value = s[n];
        // With lag 100, reach is 101, so the first output reads s[2], s[1] and s[0]: the oldest
        // tap lands exactly on the start of the buffer.
        if (lag > 0)
            value -= pitchTaps[0] * s[n - lag + 1] + pitchTaps[1] * s[n - lag] + pitchTaps[2] * s[n - lag - 1];
        // A non-finite sample becomes zero, so it cannot spread to every bin of a later transform.
        out[i] = std::isfinite(value) ? value : 0.0f;
    }
}
} // namespace quillane
