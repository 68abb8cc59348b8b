/*
 * Couples a reducer to a synthetic spectrum source so that a test advances both one hop at a time.
 * The configuration is in place before prepare() runs, and both members stay public for the test
 * to shape and read.
 */
#pragma once

#include "FeedbackReducerColumns.h"
#include "SyntheticSpectrum.h"

#include "feedback/FeedbackReducer.h"

#include <cmath>
#include <vector>

namespace quillane::test
{
// A reducer at 48 kHz (fftSize 1024, hop 64) fed with exact synthetic spectra
// on a -60 dB floor.
struct ReducerBench
{
    static constexpr float rate = 48000.0f;
    static constexpr int fftSize = 1024;
    static constexpr int hopSize = 64;
    static constexpr float floorDb = -60.0f;

    explicit ReducerBench(const FeedbackReducerConfig& config = liveColumn()) : input(fftSize, hopSize, floorDb)
    {
        reducer.config = config;
        reducer.prepare(rate, fftSize, hopSize);
    }

    void hop(float allow, float f0Hz = 0.0f, float clarity = 0.0f, float strength = 1.0f)
    {
        // Must come first, since the reducer reads this hop's spectrum and power right after it.
        input.next();
        reducer.processHop(input.spectrum(), input.power(), f0Hz, clarity, nullptr, strength, allow);
    }

    float binHz() const { return rate / fftSize; }
    float hopSeconds() const { return reducer.hopSeconds; }
    // At 64 / 48000 s per hop, 0.1 s is 75 hops; truncating instead of rounding could give 74.
    int hopsFor(float seconds) const { return static_cast<int>(std::lround(seconds / reducer.hopSeconds)); }

    FeedbackReducer reducer;
    SyntheticSpectrum input;
};

inline float dbToGain(float db)
{
    return std::pow(10.0f, db / 20.0f);
}
} // namespace quillane::test
