#pragma once

#include <vector>

namespace quillane
{
struct EngineSettings;

// The look-ahead length in samples: hopSize x min(48, 2 x max(0, lookaheadHops
// + lookaheadExtraHops)) when lookaheadHops >= 1 on a main engine, else 0.
int lookaheadLength(const EngineSettings& settings, int hopSize, bool isLookaheadChild) noexcept;

// (The child's settings come from copyChildEngineSettings, engine/SettingsPush.h.)

// The delay rings of the look-ahead path: each channel passes a ring of the
// look-ahead length (one write position shared by both), so that the main
// engine processes the signal that the child analysed that many samples
// earlier. Dormant: the settings builder leaves lookaheadHops at 0.
class LookaheadDelay
{
public:
    static constexpr int maxHops = 48;

    // Two rings of 48 hops and the mono mix of one hop, all 0. Allocates.
    void prepare(int hopSize);

    // Rings 0, position and length 0; the mix buffer is left. Allocation-free.
    void reset() noexcept;

    int length() const noexcept { return ringLength; }
    int capacity() const noexcept { return static_cast<int>(ring[0].size()); }

    // Stores a new length (limited to the capacity) and restarts the rings at
    // position 0. The engine fully resets first when the length changes.
    void setLength(int samples) noexcept;

    // Audio thread: the piece's mono signal for the child, (ch0 + ch1) x 0.5 for
    // distinct stereo (count <= hopSize), else ch0 itself.
    const float* monoMix(const float* ch0, const float* ch1, int count, bool distinct) noexcept;

    // Audio thread: delays ch0 and, when present, ch1 by length() samples in
    // place. A length of 0 leaves them untouched.
    void delay(float* ch0, float* ch1, int count) noexcept;

private:
    std::vector<float> ring[2];
    std::vector<float> mix;
    int position = 0;
    int ringLength = 0;
};
} // namespace quillane
