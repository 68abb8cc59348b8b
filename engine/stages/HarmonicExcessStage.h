#pragma once

#include "dsp/FftPlan.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillane
{
// A per-bin guard against excess harmonic energy, analysed on its own 4096-point
// frames. Dormant: no settings value enables it, so it is prepared and reset
// with the engine but never runs, and its output guardGain stays 1.0.
class HarmonicExcessStage
{
public:
    static constexpr int frameSize = 4096;
    static constexpr int harmonicCount = 65;

    // Its own 4096-point plan (whatever the rate), buffers and Hann window,
    // guardGain = 1.0 over numBins. Allocates.
    void prepare(double sampleRate, int numBins);

    // Work vectors 0, guardGain 1.0, counter and value pair 0 (the soft part).
    void softReset() noexcept;

    // Full reset: the soft part and the stage's running value 0.
    void reset() noexcept;

    std::vector<float> guardGain;

    double sampleRate = 48000.0;
    int numBins = 0;
    float blockSeconds = 0.0f; // 1024 / fs
    float blockDecay = 0.0f;   // exp(-blockSeconds / 10)

private:
    std::unique_ptr<FftPlan> plan;
    std::vector<float> frame;         // 4096 samples
    std::vector<float> window;        // periodic Hann, 4096
    std::vector<float> transformA;    // 8192
    std::vector<float> transformB;    // 8192
    std::vector<float> levelDb;       // 2049, -200
    std::array<std::vector<float>, 4> harmonics; // 65 each
    std::array<uint8_t, 2> flags {};
    int counter = 0;
    std::array<float, 2> pair {};
    float runningValue = 0.0f;
};
} // namespace quillane
