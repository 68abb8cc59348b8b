/*
 * Runs the mask networks' output through a chain of corrections and turns it into one gain per
 * bin. On a model step the gains of the main network land in maskGains, which the later stages
 * rewrite in place, each converting to dB for its own arithmetic. The guards run first because the
 * stages after them read their quiet flag and howl timers. The smoothing states are kept in dB
 * from step to step and advance by dt per step. The hop between two steps only precomputes
 * recurrent products.
 */
#include "analysis/VoiceMaskStage.h"

#include "analysis/BinMath.h"
#include "dsp/EngineSettings.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
constexpr int bands = BandGrid::numBands;

float dbGain(float db) noexcept
{
    return std::pow(10.0f, db / 20.0f);
}

// gainDb and dbGain over a whole vector of gains in one vector pass each (the
// vector library's log and exp, within a few units in the last place of the
// scalar functions); a NaN gain counts as the 1e-4 floor, as in gainDb.
template <std::size_t Size>
void gainsDb(const std::array<float, Size>& gains, std::array<float, Size>& db) noexcept
{
    // The floor puts a gain of 0 at -80 dB rather than minus infinity, which would stay in the
    // smoothing states.
    binmath::decibels(gains.data(), db.data(), Size, 20.0f, 1e-4f);
}

template <std::size_t Size>
void dbGains(const std::array<float, Size>& db, std::array<float, Size>& gains) noexcept
{
    binmath::fromDecibels(db.data(), gains.data(), Size, 20.0f);
}

// exp(-dt / tau) for a time in milliseconds; 0 (follow at once) for none.
float coefficientMs(float dt, float ms) noexcept
{
    // A 20 ms step with 250 ms gives exp(-0.08), about 0.92, the share of the old value that is
    // kept. The test also avoids a division by zero.
    return ms > 0.0f ? std::exp(-dt / (ms / 1000.0f)) : 0.0f;
}
} // namespace

void refreshVoiceMaskConfig(VoiceMaskConfig& config, const EngineSettings& settings) noexcept
{
    config.useEnsembleModel = settings.useEnsembleModel;
    config.idlePrecomputeOn = settings.idlePrecomputeOn;
    config.maskBBlendLowDb = settings.maskBBlendLowDb;
    config.maskBBlendHighDb = settings.maskBBlendHighDb;
    config.maskBInterval = settings.maskBInterval;
    config.maskBSmoothMs = settings.maskBSmoothMs;
    config.refineHowlOnly = settings.refineHowlOnly != 0;
    config.maskReleaseMs = settings.maskReleaseMs;
    config.maskReleaseJumpDb = settings.maskReleaseJumpDb;
    config.maskQuietReleaseMs = settings.maskQuietReleaseMs;
    config.maskQuietFallRate = settings.maskQuietFallRate;
    config.maskHowlFallRate = settings.maskHowlFallRate;
    config.bandReleaseFloorDb = settings.bandReleaseFloorDb;
    config.bandReleaseHoldMs = settings.bandReleaseHoldMs;
    config.bandReleaseParam = settings.bandReleaseParam;
    config.bandReleaseInQuiet = settings.bandReleaseInQuiet != 0;
    config.noiseWeight1 = settings.noiseWeight1;
    config.noiseWeight2 = settings.noiseWeight2;
}

// Only the address of the grid is kept, so the grid must outlive the stage.
void VoiceMaskStage::prepare(const BandGrid& grid, int speechFirstBin, int speechEndBin, float stepSeconds) noexcept
{
    bandGrid = &grid;
    dt = stepSeconds;
    guards.prepare(grid, speechFirstBin, speechEndBin, stepSeconds);
    reset();
}

void VoiceMaskStage::reset() noexcept
{
    guards.reset();
    maskGains.fill(1.0f);
    refineGains.fill(1.0f);
    refineStepCounter = 0;
    refineDeltaDb.fill(0.0f);
    maskReleaseDb.fill(0.0f);
    // -200 dB is the level holdOnsets computes for a band without power, so silence after a reset
    // does not count as an onset.
    bandOnsetFloorDb.fill(-200.0f);
    bandOnsetTimer.fill(0.0f);
    bandMask.fill(1.0f);
    maskMidMeanDb = 0.0f;
}

void VoiceMaskStage::runModelStep(const VoiceMaskConfig& config, const MaskGuardConfig& guardConfig,
                                  MaskNetworks networks, const MaskFeatures& features,
                                  std::span<const float, BandGrid::numBands> lastBandPower,
                                  const MaskGuardInputs& guardInputs, int liveLinkedMics,
                                  std::span<float> binMask) noexcept
{
    // A switch of algorithm starts the incoming network from a clean state;
    // the other keeps its state until it is chosen again.
    const uint8_t sel = config.useEnsembleModel == 1 ? 1 : 0;
    MaskNetwork& main = sel == 1 ? networks.ensemble : networks.live;
    if (sel != ensembleActive)
    {
        main.reset();
        ensembleActive = sel;
    }
    main.forward(features, maskGains);

    guards.update(guardConfig, maskGains, guardInputs);

    if (config.maskBBlendLowDb >= 0.0f)
        refine(config, networks.refine, features);
    // While a stage is switched off its state stands still, and it resumes from that old value
    // when switched on again.
    if (config.maskReleaseMs > 0.0f)
        release(config, liveLinkedMics);
    if (config.bandReleaseFloorDb > 0.0f)
        holdOnsets(config, lastBandPower);
    combine(config, binMask);

    std::array<float, 17> midDb;
    binmath::decibels(maskGains.data() + 5, midDb.data(), midDb.size(), 20.0f, 1e-4f);
    float sum = 0.0f;
    for (const float db : midDb)
        sum += db;
    maskMidMeanDb = sum / 17.0f;
}

// The network is chosen by ensembleActive, not by the setting: a change of setting since the last
// step takes effect only in runModelStep, which resets the incoming network first.
void VoiceMaskStage::runOffHop(const VoiceMaskConfig& config, MaskNetworks networks) noexcept
{
    if (config.idlePrecomputeOn == 0)
        return;
    (ensembleActive == 1 ? networks.ensemble : networks.live).precomputeRecurrent();
    if (config.maskBBlendLowDb >= 0.0f)
        networks.refine.precomputeRecurrent();
}

void VoiceMaskStage::refine(const VoiceMaskConfig& config, MaskNetwork& network, const MaskFeatures& features) noexcept
{
    // The counter moves on every step; the network runs when it is tested at
    // a multiple of the interval, so the first step after a reset runs it.
    if (refineStepCounter % std::max(1, config.maskBInterval) == 0)
        network.forward(features, refineGains);
    refineStepCounter = refineStepCounter < 1'000'000'000 ? refineStepCounter + 1 : 0;

    const float c = coefficientMs(dt, config.maskBSmoothMs);
    // The lower limit keeps the division below defined when both ends of the ramp coincide.
    const float width = std::max(0.001f, config.maskBBlendHighDb - config.maskBBlendLowDb);
    MaskGains mainDb;
    MaskGains refineDb;
    gainsDb(maskGains, mainDb);
    gainsDb(refineGains, refineDb);
    for (int k = 0; k < maskOutputCount; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        const float m = mainDb[i];
        const float b = refineDb[i];
        // The weight follows the main mask's own attenuation: with a ramp from 0 to 0.01 dB, a
        // gain of -0.005 dB gets 0.5 and anything from -0.01 dB down gets 1.
        const float w = std::clamp((-m - config.maskBBlendLowDb) / width, 0.0f, 1.0f);
        // The refinement can only deepen the mask: -10 dB against a refined -16 dB gives -6,
        // against -4 dB it gives 0.
        float d = std::min(b - m, 0.0f) * w;
        // The outputs lie group after group, so the remainder gives the band and all groups of a
        // band share its howl timer.
        if (config.refineHowlOnly && ! guards.maskQuiet && guards.bandHowlTimer[i % bands] <= 0.0f)
            d = 0.0f;
        // Withdrawn at once, deepened smoothly.
        refineDeltaDb[i] = d > refineDeltaDb[i] ? d : c * refineDeltaDb[i] + (1.0f - c) * d;
        mainDb[i] = m + refineDeltaDb[i];
    }
    dbGains(mainDb, maskGains);
}

void VoiceMaskStage::release(const VoiceMaskConfig& config, int liveLinkedMics) noexcept
{
    const float c = guards.maskQuiet ? coefficientMs(dt, config.maskQuietReleaseMs)
                                     : coefficientMs(dt, config.maskReleaseMs);
    MaskGains db;
    gainsDb(maskGains, db);
    for (int k = 0; k < maskOutputCount; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        const bool howl = guards.bandHowlTimer[i % bands] > 0.0f;
        const float m = db[i];
        const float s = maskReleaseDb[i];
        const float a = howl ? 0.0f : c;
        // With a jump threshold of 0 any rise is taken at once and only falls are smoothed.
        float next = m > s + config.maskReleaseJumpDb ? m : (1.0f - a) * m + a * s;
        if (liveLinkedMics < 2)
        {
            const float rate = howl ? config.maskHowlFallRate : (guards.maskQuiet ? config.maskQuietFallRate : 0.0f);
            // The limit counts from the previous output: from 0 dB at 120 dB per second, a 20 ms
            // step reaches -2.4 dB at the lowest. It also bounds falls whose coefficient is 0, as
            // in howling bands.
            if (rate > 0.0f)
                next = std::max(next, s - dt * rate);
        }
        maskReleaseDb[i] = next;
    }
    dbGains(maskReleaseDb, maskGains);
}

void VoiceMaskStage::holdOnsets(const VoiceMaskConfig& config,
                                std::span<const float, BandGrid::numBands> lastBandPower) noexcept
{
    const float c = std::exp(-dt / 0.08f);
    const float f = dbGain(-config.bandReleaseParam);
    std::array<float, bands> levels;
    for (int k = 0; k < bands; ++k)
        levels[static_cast<std::size_t>(k)] = lastBandPower[static_cast<std::size_t>(k)] + 1e-20f;
    binmath::log10Of(levels.data(), levels.data(), levels.size());
    for (int k = 0; k < bands; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        const float level = 10.0f * levels[i];
        const float floorDb = bandOnsetFloorDb[i];
        // The level is compared with the floor before this step moves it. A steady level stops
        // retriggering as the floor catches up: a 15 dB step against a threshold of 10 dB lasts
        // about 80 ms x ln 1.5, or 32 ms.
        if (level - floorDb > config.bandReleaseFloorDb)
            bandOnsetTimer[i] = config.bandReleaseHoldMs / 1000.0f;
        else
            bandOnsetTimer[i] = std::max(0.0f, bandOnsetTimer[i] - dt);
        // Falls at once, rises with 80 ms.
        bandOnsetFloorDb[i] = level < floorDb ? level : (1.0f - c) * level + c * floorDb;
        // Only maskGains is raised, not maskReleaseDb, so the release carries on underneath and
        // its value returns once the timer runs out.
        if (bandOnsetTimer[i] > 0.0f && guards.bandInSpeechRange(k) && (config.bandReleaseInQuiet || ! guards.maskQuiet))
            for (int group = 0; group < maskOutputGroupCount; ++group)
            {
                float& g = maskGains[static_cast<std::size_t>(group * bands + k)];
                g = std::max(g, f);
            }
    }
}

void VoiceMaskStage::combine(const VoiceMaskConfig& config, std::span<float> binMask) noexcept
{
    MaskGains db;
    gainsDb(maskGains, db);
    std::array<float, bands> bandDb;
    for (int k = 0; k < bands; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        const float g0 = db[i];
        const float g1 = db[i + bands];
        const float g2 = db[i + 2 * bands];
        // The voice gain counts in full, the other groups only by their weight beyond 1: -10, -5
        // and -5 dB with weights of 1.2 give -12 dB. Weights below 1 lift the result, and the
        // minimum stops it at 0 dB.
        bandDb[i] = std::min(0.0f, g0 + (config.noiseWeight1 - 1.0f) * g1 + (config.noiseWeight2 - 1.0f) * g2);
    }
    dbGains(bandDb, bandMask);
    // Before prepare there is no grid, and binMask is left as it was.
    if (bandGrid != nullptr)
        bandGrid->expand(bandMask, binMask);
}
} // namespace quillane
