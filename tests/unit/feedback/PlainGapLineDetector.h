#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
struct EngineSettings;
}

namespace quillane::plain
{
using quillane::EngineSettings;

// Watches the talker's pauses for a feedback loop that rings on by itself.
// A gap is a hop whose broadband level (without its strongest peak) lies well
// under its recent held level; a line qualifies in a gap when it stays near
// its own held level, stands 20 dB over the noise floor, 12 dB over its
// neighbourhood and has no harmonic family near its level (a voice has one).
// Seen for six qualifying hops it is counted once per gap; counted in a
// second gap 1 to `gapLineWindowSec` seconds after the first (also one bin
// off, a drifting loop), it raises `gapLineArmed`, which the reducer's
// arming takes and clears.
//
// Held by value in the engine; prepare() sizes, reset() and processHop()
// never allocate.
// The stage as it was written before its loops were reworked for speed,
// kept as the plain form the reworked one must match.
class PlainGapLineDetector
{
public:
    static constexpr float emptyDb = -200.0f;
    static constexpr double neverCounted = -1e9;

    void prepare(int bins, double sampleRate, int fftSize);
    void reset() noexcept;

    // One hop: the hop's bin powers and the noise floor (numBins each). Runs
    // only while gapLineCount and engineActive are above 0; otherwise every
    // member keeps its value.
    void processHop(std::span<const float> power, std::span<const float> noiseFloor, const EngineSettings& settings,
                    float hopSeconds) noexcept;

    // The detector's clock in seconds: the hops it has run times the hop
    // length. Counted in whole hops, so that it keeps advancing however long
    // the engine runs (a float sum stops growing after some hours).
    double clockSeconds() const noexcept { return static_cast<double>(clockHops) * clockHopSeconds; }

    // Band of the test: bins lo .. hi-1.
    int lo = 0;
    int hi = 0;
    int numBins = 0;

    float gapHeldDb = emptyDb;
    int64_t clockHops = 0;
    double clockHopSeconds = 0.0;
    bool inGap = false;
    int32_t gapIndex = 0;
    bool gapLineArmed = false;

    std::vector<float> gapHeldLevelDb;
    std::vector<float> gapRunHops;
    std::vector<float> lineHits;
    std::vector<double> lineCountTime;
    std::vector<int32_t> lineGapId;
    std::vector<float> gapLevelDb; // scratch of the hop

private:
    // A local peak that passed the level tests: prominent over its
    // neighbourhood and without a harmonic family.
    bool isIsolatedLine(std::span<const float> power, int k, const EngineSettings& settings) const noexcept;
    void count(int k, const EngineSettings& settings) noexcept;
};
} // namespace quillane::plain
