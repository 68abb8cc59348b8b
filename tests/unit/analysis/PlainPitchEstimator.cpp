#include "PlainPitchEstimator.h"

#include "analysis/BinMath.h"
#include "analysis/HopCounter.h"

namespace quillane::plain
{
using quillane::advanceHopCounter;
}

#include <algorithm>
#include <cmath>

namespace quillane::plain
{
void PlainPitchEstimator::prepare(int fftSize, double sampleRate)
{
    const auto rate = static_cast<float>(sampleRate);
    binHz = rate / static_cast<float>(fftSize);
    half = fftSize / 2;
    fmax = std::min(0.45f * rate, 4000.0f);
    limit = static_cast<int>((350.0f + fmax) / binHz) + 4;
    count = limit <= half ? limit : half + 1;
    logPower.assign(static_cast<std::size_t>(half + 1), 0.0f);

    candidateCount = 0;
    for (float f = lowestCandidateHz; f <= highestCandidateHz && candidateCount < maxCandidates; f *= candidateRatio)
        candidateHz[candidateCount++] = f;

    reset();
}

void PlainPitchEstimator::reset() noexcept
{
    pitchCounter = 0;
    pitch = 0.0f;
    clarity = 0.0f;
}

void PlainPitchEstimator::advanceHop(std::span<const float> fastPower) noexcept
{
    pitchCounter = advanceHopCounter(pitchCounter);
    if (pitchCounter % hopsPerEstimate == 0)
        estimatePitch(fastPower);
}

void PlainPitchEstimator::estimatePitch(std::span<const float> fastPower) noexcept
{
    float* const lp = logPower.data();
    for (int k = 0; k < count; ++k)
        lp[k] = std::log10(std::max(1e-20f, fastPower[k]));
    if (limit <= half)
        lp[half] = std::log10(std::max(1e-20f, fastPower[half]));
    // The tests' switch: the log powers as the engine's estimator takes them,
    // so that the comb alone is compared.
    if (vectorLog)
    {
        binmath::decibels(fastPower.data(), lp, static_cast<std::size_t>(count), 1.0f, 1e-20f);
        if (limit <= half)
            binmath::decibels(fastPower.data() + half, lp + half, 1, 1.0f, 1e-20f);
    }

    float best = 0.0f;
    int chosen = -1;
    for (int c = 0; c < candidateCount; ++c)
    {
        const float s = score(candidateHz[c]);
        scores[static_cast<std::size_t>(c)] = s;
        // A score that is not a number never compares greater, so it is never chosen.
        if (s > best)
        {
            best = s;
            chosen = c;
        }
    }

    // An odd multiple of the pitch scores about as well as the pitch itself
    // (its harmonics still sit on peaks and its midpoints in troughs), and on
    // the candidate grid a low pitch lines up less well with its upper
    // harmonics than such a multiple does. So a candidate near chosen/k that
    // still holds half of the best contrast is the pitch; a sub-octave of the
    // true pitch puts every other harmonic in a trough and never qualifies.
    if (chosen >= 0)
    {
        const float stepsPerLog = 1.0f / std::log(candidateRatio);
        for (int k = maxSubharmonic; k >= 2; --k)
        {
            const int centre = chosen - static_cast<int>(std::lround(std::log(static_cast<float>(k)) * stepsPerLog));
            int found = -1;
            for (int c = std::max(0, centre - 1); c <= std::min(candidateCount - 1, centre + 1); ++c)
                if (scores[static_cast<std::size_t>(c)] >= subharmonicShare * best
                    && (found < 0 || scores[static_cast<std::size_t>(c)] > scores[static_cast<std::size_t>(found)]))
                    found = c;
            if (found >= 0)
            {
                chosen = found;
                best = scores[static_cast<std::size_t>(found)];
                break;
            }
        }
    }
    pitch = chosen >= 0 ? candidateHz[static_cast<std::size_t>(chosen)] : 0.0f;
    clarity = std::min(1.0f, std::max(0.0f, best));
}

float PlainPitchEstimator::interpolatedLogPower(float x) const noexcept
{
    const int i = static_cast<int>(x);
    if (i + 1 > half)
        return logPower[half];
    return logPower[i] + (logPower[i + 1] - logPower[i]) * (x - static_cast<float>(i));
}

float PlainPitchEstimator::score(float f) const noexcept
{
    if (fmax <= f)
        return 0.0f;
    // Every harmonic read lies below fmax + 350 Hz, inside the bins filled above.
    float sum = 0.0f;
    int harmonics = 0;
    const float halfStep = 0.5f * f;
    for (float m = f;; m += f)
    {
        const float peak = interpolatedLogPower(m / binHz);
        const float below = interpolatedLogPower((m - halfStep) / binHz);
        const float above = interpolatedLogPower((m + halfStep) / binHz);
        sum += peak - 0.5f * (below + above);
        ++harmonics;
        if (!(m + f < fmax) || harmonics >= maxHarmonics)
            break;
    }
    return sum / static_cast<float>(harmonics);
}
} // namespace quillane::plain
