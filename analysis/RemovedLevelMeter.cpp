/*
 * Averages the linear net gains between 250 Hz and 5 kHz and gives the mean in decibels, to which
 * the automix gain can be added.
 */
#include "analysis/RemovedLevelMeter.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
SpeechBand speechBandBins(double sampleRate, int fftSize) noexcept
{
    const int numBins = fftSize / 2 + 1;
    const double binHz = sampleRate / static_cast<double>(fftSize);
    double first = std::ceil(250.0 / binHz);
    // At 50 Hz per bin, bin 5 lies exactly on 250 Hz and is left out: the band is 6 to 99.
    if (!(first * binHz > 250.0))
        first += 1.0;
    const double end = std::ceil(5000.0 / binHz);

    SpeechBand band;
    band.endBin = static_cast<int>(std::clamp(end, 0.0, static_cast<double>(numBins)));
    band.firstBin = static_cast<int>(std::clamp(first, 0.0, static_cast<double>(band.endBin)));
    return band;
}

float RemovedLevelMeter::measure(std::span<const float> netGain) const noexcept
{
    const int end = std::min(band.endBin, static_cast<int>(netGain.size()));
    float sum = 0.0f;
    for (int k = band.firstBin; k < end; ++k)
        sum += netGain[k];
    const int count = std::max(1, band.endBin - band.firstBin);
    // A zero sum gives -180 dB, not minus infinity.
    return 20.0f * std::log10(sum / static_cast<float>(count) + 1e-9f);
}

float addAutomixRemoval(float removedDb, float automixGain) noexcept
{
    // Gains multiply, so their decibels add; the floor keeps a zero gain finite.
    return removedDb + 20.0f * std::log10(std::max(RemovedLevelMeter::automixGainFloor, automixGain));
}
} // namespace quillane
