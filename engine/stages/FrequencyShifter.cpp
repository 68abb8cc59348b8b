/*
 * Shifts one or two channels upward in frequency by single-sideband modulation: two all-pass
 * chains form an analytic signal, a complex oscillator rotates it, and the real part is blended
 * with the dry sample. reset derives the coefficients from the sample rate and clears the running
 * state, so it comes before processing. processChunk cuts the chunk at hop boundaries and hands
 * processPiece the shift that targetShift picks for each piece. Both channels share the
 * oscillator, wet level and control counter, which carry on across pieces and chunks.
 */
#include "engine/stages/FrequencyShifter.h"

#include "dsp/EngineSettings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace quillane
{
namespace
{
// Pole factors of the two all-pass chains; chain 1 runs 90 degrees behind
// chain 0 from about 90 Hz to 18.5 kHz.
constexpr std::array<std::array<double, FrequencyShifter::sectionCount>, 2> hilbertFactors { {
    { 0.06550964303168005, 0.32173850052451697, 1.4239879153596702, 6.449435625436931, 53.64156559746947 },
    { 0.018304665262184376, 0.15044870325992887, 0.6776490896260161, 3.0040168994427607, 14.905145714192948 },
} };

constexpr int controlInterval = 16;
constexpr float restingWet = 1e-5f;
} // namespace

void refreshFrequencyShifterConfig(FrequencyShifterConfig& config, const EngineSettings& settings) noexcept
{
    config.engineActive = settings.engineActive;
    config.freqShiftHz = settings.freqShiftHz;
    config.sceneAdaptOn = settings.sceneAdaptOn;
    config.sceneShiftHz = settings.sceneShiftHz;
    config.sceneShiftFlaggedHz = settings.sceneShiftFlaggedHz;
}

void FrequencyShifter::reset(double sampleRate) noexcept
{
    rate = static_cast<float>(sampleRate);
    const double fs = rate;
    const double t1 = std::tan(282.7433388230814 / fs); // tan(2 pi 45 / fs)
    // The 0.42 fs cap keeps the tangent's argument below pi/2 at low rates: 48 kHz gives 18,500
    // Hz, 32 kHz gives 13,440 Hz.
    const double t2 = std::tan(std::numbers::pi * std::min(0.42 * fs, 18500.0) / fs);
    const double c = std::sqrt(t1 * t2);
    for (int chain = 0; chain < 2; ++chain)
        for (int k = 0; k < sectionCount; ++k)
        {
            const double kc = hilbertFactors[chain][k] * c;
            // kc is positive, so the coefficient lies between -1 and 1 and the all-pass stays
            // stable.
            coef[chain][k] = static_cast<float>((kc - 1.0) / (kc + 1.0));
        }
    state = {};
    oscRe = 1.0f;
    oscIm = 0.0f;
    shiftHz = 0.0f;
    wet = 0.0f;
    rotRe = 1.0f;
    rotIm = 0.0f;
    counter = 0;
    // The shift glides once per control interval, hence the 16 samples in the exponent; wet moves
    // every sample.
    shiftCoef = 1.0f - std::exp(-static_cast<float>(controlInterval) / (0.3f * rate));
    wetCoef = 1.0f - std::exp(-1.0f / (0.05f * rate));
    lastHopMarked = 0;
}

float FrequencyShifter::targetShift(const FrequencyShifterConfig& config, bool marked) const noexcept
{
    if (!(config.engineActive > 0.0f))
        return 0.0f;
    float target = config.freqShiftHz;
    if (config.sceneAdaptOn != 0)
    {
        // Scene values can only raise the shift: 2 Hz with scene 4 and flagged 6 gives 4, or 6
        // when marked.
        target = std::max(target, config.sceneShiftHz);
        if (marked)
            target = std::max(target, config.sceneShiftFlaggedHz);
    }
    return target;
}

void FrequencyShifter::processPiece(float* ch0, float* ch1, int count, float target) noexcept
{
    const float wetGoal = target > 0.0f ? 1.0f : 0.0f;
    float* channels[2] = { ch0, ch1 };
    for (int i = 0; i < count; ++i)
    {
        if (counter == 0)
        {
            // Once faded out, the rest of the piece stays dry and the counter stays 0, so the next
            // piece tests again at its first sample. From wet 1 the fade takes about 0.58 s (0.05
            // s times ln 100,000).
            if (target <= 0.0f && wet < restingWet)
            {
                state = {};
                oscRe = 1.0f;
                oscIm = 0.0f;
                return;
            }
            shiftHz += shiftCoef * (target - shiftHz);
            const float a = shiftHz * 2.0f * std::numbers::pi_v<float> / rate;
            // Small-angle cosine and sine have a magnitude slightly above 1, so the oscillator
            // would slowly grow without the Newton step towards unit length below.
            rotRe = 1.0f - a * a / 2.0f;
            rotIm = a;
            const float norm = 1.5f - 0.5f * (oscRe * oscRe + oscIm * oscIm);
            oscRe *= norm;
            oscIm *= norm;
        }
        const float re = oscRe * rotRe - oscIm * rotIm;
        oscIm = oscRe * rotIm + oscIm * rotRe;
        oscRe = re;
        wet += wetCoef * (wetGoal - wet);

        for (int c = 0; c < 2; ++c)
        {
            float* samples = channels[c];
            if (samples == nullptr)
                continue;
            const float x = samples[i];
            float part[2];
            for (int chain = 0; chain < 2; ++chain)
            {
                float v = x;
                for (int k = 0; k < sectionCount; ++k)
                {
                    float& s = state[c][chain][k];
                    const float y = coef[chain][k] * v + s;
                    s = v - coef[chain][k] * y;
                    v = y;
                }
                part[chain] = v;
            }
            samples[i] = x + wet * (part[0] * oscRe - part[1] * oscIm - x);
        }
        counter = counter + 1 == controlInterval ? 0 : counter + 1;
    }
}

void FrequencyShifter::processChunk(float* ch0, float* ch1, int count, bool channelsIdentical,
                                    const FrequencyShifterConfig& config, const FrequencyShifterHops& hops) noexcept
{
    if (!runs(config))
        return;
    float* second = channelsIdentical ? nullptr : ch1;
    const int hopSize = std::max(1, hops.hopSize);
    const int logged = hops.holdLog != nullptr ? std::clamp(hops.holdCount, 0, holdLogCapacity) : 0;

    int start = 0;
    // With hopSize 128 and 100 samples already filled, a 256-sample chunk splits into 28, 128 and
    // 100.
    int first = hopSize - hops.hopFillAtEntry;
    if (first <= 0 || first > hopSize)
        first = hopSize;
    for (int piece = 0; start < count; ++piece)
    {
        const int length = std::min(count - start, piece == 0 ? first : hopSize);
        // The mark of the hop analysed just before this piece.
        bool marked = lastHopMarked != 0;
        // Piece 1 takes log entry 0, piece 2 entry 1; piece 0 uses the mark carried over from the
        // previous chunk.
        if (piece > 0 && logged > 0)
            marked = hops.holdLog[std::min(piece - 1, logged - 1)] != 0;
        processPiece(ch0 + start, second != nullptr ? second + start : nullptr, length, targetShift(config, marked));
        start += length;
    }
    if (logged > 0)
        lastHopMarked = hops.holdLog[logged - 1];

    if (channelsIdentical && ch1 != nullptr && count > 0)
        std::memcpy(ch1, ch0, static_cast<std::size_t>(count) * sizeof(float));
}
} // namespace quillane
