// The net gain loops as plain loops around the per-bin vector passes: the
// form the kernels take on processors without AVX2, where the one-lane
// vector target ran the vector loops several times slower than these.
#include "analysis/BinMath.h"
#include "analysis/NetGainKernels.h"

#include <algorithm>
#include <cmath>

namespace quillane::netgainkernels::plain
{
void windowMaximum(const float* power, float* largest, std::ptrdiff_t n, std::ptrdiff_t reach) noexcept
{
    // One offset at a time over every bin it reaches: passes the compiler
    // vectorises instead of a chain of dependent comparisons per bin.
    std::fill_n(largest, n, 0.0f);
    for (std::ptrdiff_t o = -reach; o <= reach; ++o)
    {
        const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, -o);
        const std::ptrdiff_t end = std::min(n, n - o);
        for (std::ptrdiff_t i = first; i < end; ++i)
            largest[i] = std::max(largest[i], power[i + o]);
    }
}

void cutValleys(const ValleyCutBins& c) noexcept
{
    const std::ptrdiff_t n = c.count;
    const std::ptrdiff_t top = std::clamp(c.below, std::ptrdiff_t { 0 }, n);
    // A chunk of bins at a time: the three logarithms of the bins below the
    // top in vector passes first, then the cuts, then the gains.
    constexpr std::ptrdiff_t chunk = 128;
    for (std::ptrdiff_t begin = 0; begin < n; begin += chunk)
    {
        const std::ptrdiff_t count = std::min(chunk, n - begin);
        const std::ptrdiff_t below = std::clamp(top - begin, std::ptrdiff_t { 0 }, count);
        float peakRatio[chunk], wienerRatio[chunk], maskLog[chunk];
        for (std::ptrdiff_t j = 0; j < below; ++j)
        {
            const std::ptrdiff_t i = begin + j;
            const float noise = std::max(c.noiseEstimate[i], c.noiseFloor[i]);
            peakRatio[j] = std::max(1e-20f, c.power[i]) / std::max(1e-20f, c.peak[i]);
            // The power is floored so digital silence gives a finite term.
            const float power = std::max(1e-20f, c.power[i]);
            wienerRatio[j] = power / (power + c.noiseWeight * (noise + c.reverbA[i]) + 1e-20f);
            maskLog[j] = std::clamp(c.mask[i], 1e-6f, 1.0f);
        }
        const auto logCount = static_cast<std::size_t>(below);
        binmath::log10Of(peakRatio, peakRatio, logCount);
        if (c.wienerWeight > 0.0f)
            binmath::log10Of(wienerRatio, wienerRatio, logCount);
        binmath::log10Of(maskLog, maskLog, logCount);

        for (std::ptrdiff_t j = 0; j < count; ++j)
        {
            const std::ptrdiff_t i = begin + j;
            float cut = 0.0f;
            if (j < below)
            {
                float r = peakRatio[j];
                const float noise = std::max(c.noiseEstimate[i], c.noiseFloor[i]);
                const float q = c.wienerWeight > 0.0f ? wienerRatio[j] : 0.0f;
                if (c.bandHistoryBlend != nullptr)
                    r = r * c.bandHistoryBlend[i] / std::max(1e-6f, c.netBlend);
                const float share = std::clamp(c.interferenceWeight * (c.reverbA[i] + c.reverbB[i] + noise)
                                                   / std::max(1e-20f, c.power[i]),
                                               0.0f, 1.0f);
                const float maskCutDb = -20.0f * maskLog[j];
                const float wienerShare = c.maskQuiet ? 1.0f : std::clamp(maskCutDb, 0.0f, 1.0f);
                cut = std::max(-c.floorDb, 10.0f * (c.netBlend * share * r + wienerShare * c.wienerWeight * q));
            }
            if (! std::isfinite(cut))
                cut = 0.0f;
            if (c.instantRise && cut > c.cutDb[i])
                c.cutDb[i] = cut;
            else
                c.cutDb[i] = (1.0f - c.fall) * cut + c.fall * c.cutDb[i];
        }

        float factor[chunk];
        binmath::fromDecibels(c.cutDb + begin, factor, static_cast<std::size_t>(count), 20.0f);
        for (std::ptrdiff_t j = 0; j < count; ++j)
            c.gain[begin + j] = std::clamp(c.gain[begin + j] * factor[j], c.gainFloor, 1.0f);
    }
}

void reshape(const ReshapeBins& c) noexcept
{
    const auto n = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, c.count));
    // The levels in one vector pass over the gains, the gains back in another.
    binmath::decibels(c.gain, c.gain, n, 20.0f, 1e-6f);
    for (std::size_t i = 0; i < n; ++i)
    {
        const float level = c.gain[i];
        c.slowDb[i] = c.slowCoefficient * c.slowDb[i] + (1.0f - c.slowCoefficient) * level;
        if (! std::isfinite(c.slowDb[i]))
            c.slowDb[i] = 0.0f;
        float out;
        if (static_cast<std::ptrdiff_t>(i) < c.lowBin)
            out = std::min(0.0f, level);
        else
        {
            const float m = std::max(-c.baseFloorDb, c.slowDb[i]);
            const float base = (-c.kneeDb < m && m < 0.0f) ? -m * m / c.kneeDb : m;
            const float d = level - m;
            float detail;
            if (d > 0.0f)
                detail = d;
            else if (-c.expandDb < d)
                detail = -d * d / c.expandDb;
            else
                detail = (d + c.expandDb) * c.expandSlope - c.expandDb;
            out = std::min(0.0f, base + detail);
        }
        c.gain[i] = out;
    }
    binmath::fromDecibels(c.gain, c.gain, n, 20.0f);
    for (std::size_t i = 0; i < n; ++i)
        c.gain[i] = std::max(c.gainFloor, c.gain[i]);
}

void smoothDeepCuts(float* gain, float* smoothDb, std::ptrdiff_t count, float a, float range) noexcept
{
    const auto n = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, count));
    // The decibels in one vector pass, the gains back in another.
    binmath::decibels(gain, gain, n, 20.0f, 1e-6f);
    for (std::size_t i = 0; i < n; ++i)
    {
        float x = gain[i];
        const float state = smoothDb[i];
        if (x <= -3.0f)
        {
            const float w = a * std::clamp((-3.0f - std::max(x, state)) / range, 0.0f, 1.0f);
            x = (1.0f - w) * x + w * state;
        }
        // A non-finite gain must not stay in the state.
        if (! std::isfinite(x))
            x = 0.0f;
        smoothDb[i] = x;
    }
    binmath::fromDecibels(smoothDb, gain, n, 20.0f);
}
} // namespace quillane::netgainkernels::plain
