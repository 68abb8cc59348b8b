#pragma once

#include <span>

namespace quillane
{
// The speech band over which the removed level is measured: the first bin
// strictly above 250 Hz up to ceil(5000 / binHz), end exclusive. Both ends are
// clamped to the spectrum, so at low rates (8 kHz puts 5000 Hz above the top
// bin) the band stops at the top bin instead of running past it.
struct SpeechBand
{
    int firstBin = 0; // broadbandFirstBin
    int endBin = 0;   // broadbandEndBin, exclusive
};

SpeechBand speechBandBins(double sampleRate, int fftSize) noexcept;

// What the engine takes away from the voice, for the "removed" meter: the
// level of the mean voice gain over the speech band, in dB (0 = nothing
// removed). Only the voice gain enters; the ring, feedback, shelf and band
// stages that multiply the total gain afterwards do not.
class RemovedLevelMeter
{
public:
    static constexpr float automixGainFloor = 1e-6f;

    void prepare(double sampleRate, int fftSize) noexcept { band = speechBandBins(sampleRate, fftSize); }

    // Audio thread. 20 log10(mean of netGain over the band + 1e-9); a gain
    // vector shorter than the band is read only as far as it goes.
    float measure(std::span<const float> netGain) const noexcept;

    int broadbandFirstBin() const noexcept { return band.firstBin; }
    int broadbandEndBin() const noexcept { return band.endBin; }

private:
    SpeechBand band;
};

// Audio thread. The removed level after the Automix exchange multiplied the
// final gain by its broadband gain g: g = 0 counts as 1e-6 (-120 dB).
float addAutomixRemoval(float removedDb, float automixGain) noexcept;
} // namespace quillane
