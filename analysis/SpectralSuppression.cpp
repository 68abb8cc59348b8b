/*
 * Turns the interference estimates into two gains per bin and hop: one from fixed values, one from
 * the configured weights and depths. spectralSuppressionGain() computes either, going from the
 * gain law through smoothing across bins and a held release to a broadband factor. What lasts
 * between hops sits in the SuppressionState passed in, one for each gain, while the scratch vector
 * is shared, so the two passes must run one after the other. prepare() must come first; it sizes
 * the scratch but not the states, whose gain vectors must already hold numBins values.
 */
#include "analysis/SpectralSuppression.h"

#include "analysis/InterferenceTiming.h"
#include "analysis/RemovedLevelMeter.h"
#include "analysis/SuppressionGainLaw.h"
#include "dsp/EngineSettings.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
void SuppressionState::reset() noexcept
{
    // Starts fully open, so after a reset the gains fall with the release times instead of jumping
    // down.
    std::fill(gain.begin(), gain.end(), 1.0f);
    broadband = 1.0f;
}

void refreshSuppressionConfig(SuppressionConfig& config, const EngineSettings& settings) noexcept
{
    config.noiseWeight1 = settings.noiseWeight1;
    config.noiseWeight2 = settings.noiseWeight2;
    config.noiseDepthDb = settings.noiseDepthDb;
    // Used below as the broadband depth in dB, not as a smoothing time.
    config.noiseSmoothing = settings.noiseSmoothing;
    // Any value other than 1 counts as off.
    config.maskOn = settings.maskOn == 1;
}

void SpectralSuppression::prepare(double sampleRate, int32_t fftSize, int32_t hopSize)
{
    numBins = fftSize / 2 + 1;
    const SpeechBand band = speechBandBins(sampleRate, fftSize);
    broadbandFirstBin = band.firstBin;
    broadbandEndBin = band.endBin;
    const auto hopSeconds = static_cast<float>(hopSize / sampleRate);
    gainRelease = onePole(hopSeconds, 0.020f);
    broadbandRelease = onePole(hopSeconds, 0.12f);
    scratch.assign(static_cast<std::size_t>(numBins), 0.0f);
}

void SpectralSuppression::spectralSuppressionGain(const InterferenceView& view, float reverbWeight, float noiseWeight,
                                                  float depthDb, float broadbandDepthDb, SuppressionState& state,
                                                  std::span<float> out) noexcept
{
    const int32_t n = numBins;
    // 30 dB gives 0.0316, the lowest gain this pass can put out.
    const float floor = std::pow(10.0f, -depthDb / 20.0f);
    float* v = scratch.data();

    // The per-bin gain law (a 6 dB knee), then the broadband sums.
    suppressionGainLaw({ view.reverbEstimateA.data(), view.noiseEstimate.data(), view.noiseFloor.data(),
                         view.fastPowerSpread.data() },
                       reverbWeight, noiseWeight, depthDb, v, n);
    // An empty band leaves both sums at 0, which the broadband term below reads as a very low
    // ratio and answers with full depth.
    const int32_t sumFirst = std::max(0, broadbandFirstBin);
    const int32_t sumEnd = std::min(broadbandEndBin, n);
    float interferenceSum = 0.0f;
    float powerSum = 0.0f;
    for (int32_t k = sumFirst; k < sumEnd; ++k)
    {
        interferenceSum +=
            reverbWeight * view.reverbEstimateA[k] + noiseWeight * std::max(view.noiseEstimate[k], view.noiseFloor[k]);
        powerSum += view.smoothedPower[k];
    }

    // 1-2-3-2-1 / 9 across bins, edges clamped, then the held gain: a rise is
    // taken at once, a fall follows the 20 ms release, never below the floor.
    const float h = gainRelease;
    // The clamped edges apart, the inner bins read straight through and
    // vectorise; every bin is summed the same way.
    auto at = [v, n](int32_t i) { return v[std::clamp(i, 0, n - 1)]; };
    float* held = state.gain.data();
    // With h = 0.6 and a held gain of 1, s = 0.5 gives 0.8; with a held gain of 0.5, s = 1 gives 1
    // at once.
    auto hold = [held, h, floor](int32_t k, float s) { held[k] = std::max(floor, std::max(s, h * held[k] + (1.0f - h) * s)); };
    auto smoothEdge = [&](int32_t k) {
        hold(k, 0.11111111f * at(k - 2) + 0.22222222f * at(k - 1) + 0.33333334f * at(k) + 0.22222222f * at(k + 1) +
                    0.11111111f * at(k + 2));
    };
    // The three loops visit each bin exactly once, also for small n; a second visit would advance
    // that bin's release twice in one hop. Reading from v and writing to held keeps smoothed
    // values out of their neighbours' sums.
    const int32_t innerEnd = std::max(2, n - 2);
    for (int32_t k = 0; k < std::min(2, n); ++k)
        smoothEdge(k);
    for (int32_t k = 2; k < innerEnd; ++k)
        hold(k, 0.11111111f * v[k - 2] + 0.22222222f * v[k - 1] + 0.33333334f * v[k] + 0.22222222f * v[k + 1] +
                    0.11111111f * v[k + 2]);
    for (int32_t k = std::max(innerEnd, 2); k < n; ++k)
        smoothEdge(k);

    // Broadband term: full depth at a speech-band ratio of -3 dB or less,
    // none at +3 dB or more; falls with 0.12 s, recovers at once.
    const float m = 10.0f * std::log10(powerSum / std::max(1e-12f, interferenceSum) + 1e-20f) / 6.0f + 0.5f;
    const float t = 1.0f - std::clamp(m, 0.0f, 1.0f);
    const float o = std::pow(10.0f, -t * broadbandDepthDb / 20.0f);
    if (o > state.broadband)
        state.broadband = o;
    else
        state.broadband = (1.0f - broadbandRelease) * o + broadbandRelease * state.broadband;

    const float broadband = state.broadband;
    // The broadband factor goes into out only, so it does not compound in the held gains from hop
    // to hop. The floor applies again: at 30 dB, 0.05 x 0.5 = 0.025 is raised to 0.0316.
    for (int32_t k = 0; k < n; ++k)
        out[k] = std::max(floor, held[k] * broadband);
}

void SpectralSuppression::suppressAndSeed(const InterferenceView& view, const SuppressionConfig& config,
                                          bool maskValid, SuppressionState& suppressionState,
                                          SuppressionState& netSuppressionState, std::span<float> suppressionGain,
                                          std::span<float> netGain) noexcept
{
    // Runs on every call, whatever the settings, so suppressionGain and its state do not depend on
    // the configuration.
    spectralSuppressionGain(view, 1.0f, 1.0f, 30.0f, 10.0f, suppressionState, suppressionGain);

    // Exact comparison with the values passed above: when all four match, the copy saves a second
    // pass.
    const bool fixedValues = config.noiseWeight1 == 1.0f && config.noiseWeight2 == 1.0f &&
                             config.noiseDepthDb == 30.0f && config.noiseSmoothing == 10.0f;
    // While the copy is taken, netSuppressionState stands still; a later second pass releases from
    // the gains it held last. netGain must be at least as long as suppressionGain.
    if (fixedValues || (config.maskOn && maskValid))
        std::copy(suppressionGain.begin(), suppressionGain.end(), netGain.begin());
    else
        spectralSuppressionGain(view, config.noiseWeight1, config.noiseWeight2, config.noiseDepthDb,
                                config.noiseSmoothing, netSuppressionState, netGain);
}
} // namespace quillane
