#include "engine/stages/BandShifter.h"

#include "dsp/EngineSettings.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillane
{
namespace
{
constexpr double pi = std::numbers::pi;

// The eight pole constants of the Hilbert pair, as two chains of four whose
// phase responses stay 90 degrees apart over the shifted band. (Grouped as
// 0.18, 0.73, 0.38, 1.37 against the rest, the two chains would be no
// Hilbert pair at all: their phase difference swings far from 90 degrees.)
constexpr std::array<std::array<double, 4>, 2> hilbertPoles { {
    { 0.18156652184706168, 0.7287551395735749, 2.6289634249446494, 18.667202575389734 },
    { 0.38037806119548834, 1.3722030334803499, 0.05356989106002318, 5.507623315316906 },
} };

constexpr std::array<double, 4> linkwitzRiley8Q { 0.5411961, 1.30656296, 0.5411961, 1.30656296 };
constexpr std::array<double, 4> butterworth8Q { 0.50979558, 0.60134489, 0.89997622, 2.56291545 };
constexpr std::array<double, 4> butterworth4Q { 0.5411961, 1.30656296, 0.0, 0.0 };
constexpr std::array<double, 4> linkwitzRiley4Q { 0.70710678, 0.70710678, 0.0, 0.0 };
} // namespace

void refreshBandShifterConfig(BandShifterConfig& config, const EngineSettings& settings) noexcept
{
    config.shiftHz = settings.bandShiftHz;
    config.splitHz = settings.bandShiftSplitHz;
    config.order = settings.bandShiftOrder;
    config.gate = settings.bandShiftGate;
}

void BandShifter::reset() noexcept
{
    built = 0;
    lastShiftHz = -1.0f;
}

void BandShifter::refresh(const BandShifterConfig& config, double sampleRate) noexcept
{
    if (built && config.shiftHz == lastShiftHz && config.splitHz == lastSplitHz && config.order == lastOrder)
        return;
    built = 1;
    lastShiftHz = config.shiftHz;
    lastSplitHz = config.splitHz;
    lastOrder = config.order;

    const double fs = sampleRate;
    const double r = std::sqrt(std::tan(2.0 * pi * 600.0 / fs) * std::tan(pi * std::min(0.45 * fs, 17000.0) / fs));
    for (int chain = 0; chain < 2; ++chain)
        for (int i = 0; i < allPassCount; ++i)
        {
            const double pr = hilbertPoles[chain][i] * r;
            allPassCoef[chain][i] = (1.0 - pr) / (1.0 + pr);
        }

    const std::array<double, 4>* qs = &linkwitzRiley4Q;
    crossoverSections = 2;
    if (config.order == 8)
    {
        qs = &linkwitzRiley8Q;
        crossoverSections = 4;
    }
    else if (config.order == -8)
    {
        qs = &butterworth8Q;
        crossoverSections = 4;
    }
    else if (config.order == -4)
    {
        qs = &butterworth4Q;
    }

    // A split at or below 0 Hz would make the sections marginally stable; keep
    // it inside the audio band.
    const double split = std::clamp(static_cast<double>(config.splitHz), 20.0, 0.45 * fs);
    const double w0 = 2.0 * pi * split / fs;
    const double cosW = std::cos(w0);
    for (int i = 0; i < crossoverSections; ++i)
    {
        const double alpha = std::sin(w0) / (2.0 * (*qs)[i]);
        const double a0 = 1.0 + alpha;
        Section& lp = lowPass[i];
        lp.b0 = (1.0 - cosW) / 2.0 / a0;
        lp.b1 = (1.0 - cosW) / a0;
        lp.b2 = lp.b0;
        lp.a1 = -2.0 * cosW / a0;
        lp.a2 = (1.0 - alpha) / a0;
        Section& hp = highPass[i];
        hp.b0 = (1.0 + cosW) / 2.0 / a0;
        hp.b1 = -(1.0 + cosW) / a0;
        hp.b2 = hp.b0;
        hp.a1 = lp.a1;
        hp.a2 = lp.a2;
    }

    phaseIncrement = 2.0 * pi * config.shiftHz / fs;
    phase = 0.0;
    allPassState = {};
    lowState = {};
    highRealState = {};
    highImagState = {};
    wet = 1.0f;
    wetTarget = 1.0f;
    wetCoef = static_cast<float>(1.0 - std::exp(-1.0 / (0.03 * fs)));
}

double BandShifter::runCascade(const std::array<Section, maxCrossoverSections>& sections, int count,
                               std::array<SectionState, maxCrossoverSections>& states, double x) noexcept
{
    for (int i = 0; i < count; ++i)
    {
        const Section& c = sections[i];
        SectionState& s = states[i];
        const double y = c.b0 * x + s.s1;
        s.s1 = c.b1 * x - c.a1 * y + s.s2;
        s.s2 = c.b2 * x - c.a2 * y;
        x = y;
    }
    return x;
}

void BandShifter::processChunk(float* ch0, int count, const BandShifterConfig& config, float ringingDepthMax) noexcept
{
    if (config.shiftHz == 0.0f)
        return;
    if (config.gate > 0.0f)
        wetTarget = config.gate > ringingDepthMax ? 1.0f : 0.0f;

    for (int i = 0; i < count; ++i)
    {
        // Analytic signal: each first-order all-pass (a - z^-1) / (1 - a z^-1).
        std::array<double, 2> part {};
        for (int chain = 0; chain < 2; ++chain)
        {
            double x = ch0[i];
            for (int k = 0; k < allPassCount; ++k)
            {
                const double a = allPassCoef[chain][k];
                double& s = allPassState[chain][k];
                const double y = a * x + s;
                s = a * y - x;
                x = y;
            }
            part[chain] = x;
        }

        // The lower band's imaginary part is never rotated, so only its real
        // part passes the low-pass side.
        const double low = runCascade(lowPass, crossoverSections, lowState, part[0]);
        const double highReal = runCascade(highPass, crossoverSections, highRealState, part[0]);
        const double highImag = runCascade(highPass, crossoverSections, highImagState, part[1]);

        wet += wetCoef * (wetTarget - wet);
        phase += phaseIncrement * wet;
        // Wrapped both ways, so that a downward shift keeps its precision too.
        if (phase > pi)
            phase -= 2.0 * pi;
        else if (phase < -pi)
            phase += 2.0 * pi;
        ch0[i] = static_cast<float>(low + highReal * std::cos(phase) - highImag * std::sin(phase));
    }
}
} // namespace quillane
