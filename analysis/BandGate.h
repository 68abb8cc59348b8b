#pragma once

#include "analysis/BandGrid.h"
#include "dsp/EngineSettings.h"

#include <array>
#include <span>
#include <vector>

namespace quillane
{
// The band gate: a 32-band downward expander on the bands centred above
// 5 kHz, Live only. It learns each band's residual noise while the voice mask
// says nobody is speaking, turns a band down (up to the gate depth) while its
// level stays near that noise and opens it as soon as the level rises well
// above it. Everything below the lowest gated band is left at exactly 1.0, so
// the body of the voice is never touched; while the feedback stages act the
// gate relaxes completely, so it never fights a loop cut for the same bands.

// The gate's settings, converted once per hop.
struct BandGateConfig
{
    float amountDb = 0.0f;    // gate depth; > 0 runs the gate
    float closedDb = 3.0f;    // peak over threshold at or below which a band is closed
    float openDb = 9.0f;      // ... at or above which it is open
    float lowHz = 5000.0f;    // bands centred at or below are not gated
    float fullHz = 6500.0f;   // the depth fades in up to this centre
    float closeSec = 0.15f;
    float openSec = 0.02f;
    float fastOpenDb = 8.0f;  // this far above open: opens in the same hop
    float noiseSec = 0.3f;
    float absentDb = 10.0f;   // voice absent while the mask mean is below -this
    float warmupSec = 0.15f;
    float thresholdDb = 4.0f; // threshold at most this far above the noise
    float peakSec = 0.004f;
    float broadbandWeight = 1.0f;
    float spread = 0.65f;
    float floorDb = 18.0f;
    float relaxWeight = 1.0f; // weight of the feedback relaxation
};

void refreshBandGateConfig(BandGateConfig& config, const EngineSettings& settings) noexcept;

// The gate runs on a hop only with a positive depth, the mask on and a valid
// mask; otherwise the total gain takes the voice gain alone.
bool bandGateRuns(const EngineSettings& settings, bool maskValid) noexcept;

// The power of each band from first up (0 below), summed in double in bin
// order over the bins the band covers within the spectrum.
std::array<float, BandGrid::numBands> sumBandPowers(std::span<const float> power,
                                                    const std::array<int, BandGrid::numEdges>& edges,
                                                    int first) noexcept;

class BandGate
{
public:
    static constexpr int numBands = BandGrid::numBands;

    // Sizes the per-bin curve (1.0) and resets.
    void prepare(int numBins);
    // Audio thread. Every member back to its prepared value.
    void reset() noexcept;

    // Audio thread, once per hop while the gate runs. feedbackLevel is 0 when
    // the engine is inactive, else max(allowFactor, FeedbackReducer::armLevel);
    // maskMeanDb is the mask's mean band mask over the broadband voice range.
    // Writes every member below, bandGateCurve last.
    void update(const BandGateConfig& config, std::span<const float> powerSpectrum, const BandGrid& grid,
                float maskMeanDb, float binHz, float hopSeconds, float feedbackLevel) noexcept;

    std::span<const float> curve() const noexcept { return bandGateCurve; }

    // Per band: learned noise power, its peak during absence (1.5 s decay),
    // the slow (0.5 s) and fast-peak (4 ms fall) band powers, the smoothed
    // gate gain in dB and the hop's output gain.
    std::array<float, numBands> bandGateNoise {};
    std::array<float, numBands> bandGateNoisePeak {};
    std::array<float, numBands> bandGateSlow {};
    std::array<float, numBands> bandGatePeak {};
    std::array<float, numBands> bandGateDb {};
    std::array<float, numBands> bandGateGains {};
    std::vector<float> bandGateCurve;
    float voiceQuietTime = 0.0f;  // s the mask has said "absent" without a break
    float voiceAbsentTime = 0.0f; // total absent time since the reset, capped at 1e6 s
    float gateActivity = 0.0f;    // smoothed feedback activity 0..1
};
} // namespace quillane
