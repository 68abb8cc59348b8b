/*
 * Runs the noise, reverberation, suppression and room-decay estimates of one hop over vectors the
 * caller owns. observeHop sets the one flag that makes estimate and updateRoomDecay skip a hop, so
 * it has to come first. Measured decay times reach the reverberation estimate only once
 * refreshDecayCurve has rebuilt decayCurve from them.
 */
#include "analysis/InterferenceStage.h"

namespace quillane
{
void InterferenceStage::prepare(double sampleRate, int32_t fftSize, int32_t hopSize)
{
    const int32_t numBins = fftSize / 2 + 1;
    const auto hopSeconds = static_cast<float>(hopSize / sampleRate);
    const float binHz = static_cast<float>(sampleRate) / static_cast<float>(fftSize);

    noiseFloorTracker.prepare(numBins, hopSeconds);
    reverbEstimator.prepare(numBins, hopSeconds);
    suppression.prepare(sampleRate, fftSize, hopSize);
    suppressionState.prepare(numBins);
    netSuppressionState.prepare(numBins);
    roomDecayEstimator.prepare(sampleRate, fftSize, hopSize);
    // Follows reverbEstimator.prepare because the curve is sized with that estimator's delay hops.
    decayCurve.prepare(numBins, binHz, hopSeconds, reverbEstimator.getLateDelayHops(),
                       reverbEstimator.getEarlyDelayHops());
    reset(DecayCurveConfig {}, nullptr);
}

void InterferenceStage::reset(const DecayCurveConfig& config, const InterferenceView* view) noexcept
{
    noiseFloorTracker.reset();
    reverbEstimator.reset();
    if (view != nullptr)
        ReverbEstimator::resetView(*view);
    suppressionState.reset();
    netSuppressionState.reset();
    hopHeld = false;
    // Precedes the refresh below, which builds the curve from these band decay times.
    roomDecayEstimator.reset(config.strengthAmount > 0.0f ? config.strengthAmount : 1.0f);
    refreshDecayCurve(config);
}

void InterferenceStage::observeHop(bool powersFinite, bool held, const DecayCurveConfig& config,
                                   const InterferenceView& view) noexcept
{
    if (! powersFinite)
        reset(config, &view);
    // Set after the reset, which clears the flag; set earlier, a non-finite hop would still be
    // estimated.
    hopHeld = held || ! powersFinite;
}

void InterferenceStage::estimate(const InterferenceView& view, const SuppressionConfig& config, bool maskValid,
                                 std::span<float> suppressionGain, std::span<float> netGain) noexcept
{
    if (hopHeld)
        return;
    noiseFloorTracker.update(view.smoothedPower, view.noiseFloor);
    reverbEstimator.estimate(view, decayCurve);
    suppression.suppressAndSeed(view, config, maskValid, suppressionState, netSuppressionState, suppressionGain,
                                netGain);
    // Comes last because it takes the suppressionGain handed to suppressAndSeed for this same hop.
    reverbEstimator.learnDecayRatio(view, suppressionGain);
}

void InterferenceStage::updateRoomDecay(std::span<const float> powerSpectrum, const DecayCurveConfig& config) noexcept
{
    // A strength of exactly 0 still measures the room; 0.4 leaves the band times as they are.
    if (config.strengthAmount <= 0.0f && ! hopHeld)
        roomDecayEstimator.update(powerSpectrum.data());
}

void InterferenceStage::refreshDecayCurve(const DecayCurveConfig& config) noexcept
{
    updateDecayCurve(decayCurve, roomDecayEstimator.bandDecaySeconds, config);
}
} // namespace quillane
