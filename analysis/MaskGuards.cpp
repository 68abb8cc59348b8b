#include "analysis/MaskGuards.h"

#include "analysis/BinMath.h"
#include "dsp/EngineSettings.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
constexpr int bands = BandGrid::numBands;

// Whether any of values[first .. end - 1] is above (below) the limit; a NaN
// is neither.
bool anyAbove(const float* values, int first, int end, float limit) noexcept
{
    unsigned any = 0;
    for (int i = first; i < end; ++i)
        any |= values[i] > limit ? 1u : 0u;
    return any != 0;
}

bool anyBelow(const float* values, int first, int end, float limit) noexcept
{
    unsigned any = 0;
    for (int i = first; i < end; ++i)
        any |= values[i] < limit ? 1u : 0u;
    return any != 0;
}
} // namespace

void refreshMaskGuardConfig(MaskGuardConfig& config, const EngineSettings& settings) noexcept
{
    config.maskQuietDb = settings.maskQuietDb;
    config.maskQuietMs = settings.maskQuietMs;
    config.maskMeanReleaseSec = settings.maskMeanReleaseSec;
    config.maskQuietOffsetDb = settings.maskQuietOffsetDb;
    config.howlLevelDb = settings.howlLevelDb;
    config.bandHowlHoldSec = settings.bandHowlHoldSec;
    config.howlBandSpread = settings.howlBandSpread;
}

void MaskGuards::prepare(const BandGrid& grid, int speechFirstBin, int speechEndBin, float stepSeconds) noexcept
{
    edges = grid.edges();
    for (int k = 0; k < bands; ++k)
        inSpeech[static_cast<std::size_t>(k)] = edges[k] >= speechFirstBin && edges[k + 1] <= speechEndBin ? 1 : 0;
    dt = stepSeconds;
    reset();
}

void MaskGuards::reset() noexcept
{
    maskBandDb.fill(0.0f);
    maskMeanDb = 0.0f;
    maskMeanSmoothedDb = 0.0f;
    maskQuietTimer = 0.0f;
    maskQuiet = false;
    bandHowlTimer.fill(0.0f);
}

void MaskGuards::update(const MaskGuardConfig& config, const MaskGains& rawGains, const MaskGuardInputs& in) noexcept
{
    // 20 log10 of each band's gain, floored at 1e-4 (a NaN as the floor), in
    // one vector pass.
    binmath::decibels(rawGains.data(), maskBandDb.data(), static_cast<std::size_t>(bands), 20.0f, 1e-4f);
    float sum = 0.0f;
    int count = 0;
    for (int k = 0; k < bands; ++k)
    {
        if (bandInSpeechRange(k))
        {
            sum += maskBandDb[static_cast<std::size_t>(k)];
            ++count;
        }
    }
    maskMeanDb = count > 0 ? sum / static_cast<float>(count) : 0.0f;

    if (config.maskQuietDb > 0.0f)
        updateQuietState(config);
    updateHowlTimers(config, in);
}

void MaskGuards::updateQuietState(const MaskGuardConfig& config) noexcept
{
    const float m = maskMeanDb;
    const bool relative = config.maskMeanReleaseSec > 0.0f;
    // The smoothed mean is frozen while quiet, so the threshold stays where it
    // was when the quiet state began.
    if (! maskQuiet)
    {
        const float tau = m > maskMeanSmoothedDb ? 0.05f : std::max(1e-3f, config.maskMeanReleaseSec);
        maskMeanSmoothedDb += (m - maskMeanSmoothedDb) * (1.0f - std::exp(-dt / tau));
    }
    const float x = relative ? std::min(maskMeanSmoothedDb - config.maskQuietOffsetDb, -config.maskQuietDb)
                             : -config.maskQuietDb;
    if (x > m)
        maskQuietTimer += dt;
    else
        maskQuietTimer = 0.0f;
    // Compared with a little slack, so that a step that brings the summed
    // time to the limit counts even where the float sum falls a hair short.
    maskQuiet = maskQuietTimer >= config.maskQuietMs / 1000.0f - 1e-6f;
}

void MaskGuards::updateHowlTimers(const MaskGuardConfig& config, const MaskGuardInputs& in) noexcept
{
    if (! (config.howlLevelDb > 0.0f))
    {
        bandHowlTimer.fill(0.0f);
        return;
    }
    const float a = std::pow(10.0f, -config.howlLevelDb / 20.0f);
    const bool global = in.broadbandGain < a;
    const bool reducerHold = in.reducerStrength > 0.0f && in.reducerEventHold > 0.0f
                             && ! (in.maxHowlDepthDb > config.howlLevelDb || global);
    const bool reducerTest = in.reducerStrength > 0.0f && ! reducerHold;

    // A band is flagged when any of its bins holds a howl cut beyond the
    // level or (testing the reducer) a reducer gain below it: each test is
    // a straight pass over the band's bins that the vectors hold.
    std::array<uint8_t, bands> flagged {};
    const auto howlBins = static_cast<int>(std::min<std::size_t>(in.howlDepth.size(), static_cast<std::size_t>(edges[bands])));
    const auto reducerBins
        = static_cast<int>(std::min<std::size_t>(in.reducerGain.size(), static_cast<std::size_t>(edges[bands])));
    for (int k = 0; k < bands; ++k)
    {
        bool flag = global;
        if (! flag)
            flag = anyAbove(in.howlDepth.data(), edges[k], std::min(edges[k + 1], howlBins), config.howlLevelDb);
        if (! flag && reducerTest)
            flag = anyBelow(in.reducerGain.data(), edges[k], std::min(edges[k + 1], reducerBins), a);
        flagged[static_cast<std::size_t>(k)] = flag ? 1 : 0;
    }

    const int spread = std::clamp(config.howlBandSpread, 0, bands);
    for (int k = 0; k < bands; ++k)
    {
        bool near = false;
        for (int j = std::max(0, k - spread); j <= std::min(bands - 1, k + spread); ++j)
            near = near || flagged[static_cast<std::size_t>(j)] != 0;
        float& timer = bandHowlTimer[static_cast<std::size_t>(k)];
        if (near)
            timer = config.bandHowlHoldSec;
        else if (reducerHold)
            timer = 0.0f;
        else
            timer = std::max(0.0f, timer - dt);
    }
}
} // namespace quillane
