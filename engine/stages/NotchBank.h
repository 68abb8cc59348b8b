#pragma once

#include <array>
#include <cstdint>

namespace quillane
{
struct EngineSettings;

// The chunk processor's copy of the bank's settings.
struct NotchBankConfig
{
    float engineActive = 0.0f;
    float minQ = 0.0f;           // notchBankMinQ; 0 or less keeps the bank off
    float bandwidthHz = 60.0f;   // notchBankBandwidthHz
    uint8_t useResidual = 0;     // notchBankAlt non-zero: the ring detector's residual cuts
    float ringNotchSource = 0.0f; // above 0: its ring-out depths as well
};

void refreshNotchBankConfig(NotchBankConfig& config, const EngineSettings& settings) noexcept;

// The ring detector's per-bin cuts the bank may take over (dB, 0 or more), with
// their frequency estimates in Hz; numBins entries each. Pointers may be null
// when that kind is not offered.
struct NotchBankCandidates
{
    const float* residualDepth = nullptr;
    const float* howlHz = nullptr;
    const float* ringoutDepth = nullptr;
    const float* ringoutHz = nullptr;
    float maxRingoutDepth = 0.0f;
    int numBins = 0;
};

struct NotchSlot
{
    float frequency = 0.0f;
    float depth = 0.0f;       // current depth, dB
    float targetDepth = 0.0f; // dB
    uint8_t active = 0;
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    std::array<std::array<double, 2>, 2> state {}; // per channel: s1, s2
};

// Sixteen peaking cuts that take over the deepest ring-detector cuts as narrow
// notches, each following its cut's depth at up to 30 dB per second. Dormant:
// the settings builder leaves notchBankMinQ at 0.
class NotchBank
{
public:
    static constexpr int slotCount = 16;

    // True when the bank runs: notchBankMinQ > 0 and a source is offered.
    static bool isOn(const NotchBankConfig& config) noexcept
    {
        return config.minQ > 0.0f && (config.ringNotchSource > 0.0f || config.useResidual != 0);
    }

    // Every slot inactive at 0 Hz and 0 dB with pass-through coefficients and
    // cleared states. Allocation-free.
    void reset() noexcept;

    // Audio thread, once per chunk after the loop notches: targets from the
    // candidates, matching, ramps and coefficients, then the notches on ch0
    // and on ch1 when present. Leaves the samples untouched when the bank is
    // off (isOn false).
    void processChunk(float* ch0, float* ch1, int count, double sampleRate, const NotchBankConfig& config,
                      const NotchBankCandidates& candidates) noexcept;

    const std::array<NotchSlot, slotCount>& slots() const noexcept { return slot; }

private:
    struct Candidate
    {
        float frequency;
        float depth;
    };

    int collectCandidates(std::array<Candidate, slotCount>& found, const NotchBankConfig& config,
                          const NotchBankCandidates& candidates) const noexcept;
    void assign(const Candidate& candidate) noexcept;
    static void design(NotchSlot& s, double sampleRate, const NotchBankConfig& config) noexcept;

    std::array<NotchSlot, slotCount> slot {};
};
} // namespace quillane
