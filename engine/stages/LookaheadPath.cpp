/*
 * Turns the look-ahead setting into a sample count and delays one or two channels by that count in
 * place. The length set by setLength() is the point where the shared position wraps, so a stored
 * sample comes back exactly one lap later.
 */
#include "engine/stages/LookaheadPath.h"

#include "dsp/EngineSettings.h"

#include <algorithm>

namespace quillane
{
int lookaheadLength(const EngineSettings& settings, int hopSize, bool isLookaheadChild) noexcept
{
    if (isLookaheadChild || settings.lookaheadHops < 1)
        return 0;
    // Widened before adding so that the sum cannot overflow an int. With hops of 64, 3 + 2 hops
    // double to 10 and give 640 samples; 30 hops double to 60, are capped at 48 and give 3072.
    const long long hops = static_cast<long long>(settings.lookaheadHops) + settings.lookaheadExtraHops;
    const long long doubled = 2 * std::max(0LL, hops);
    return hopSize * static_cast<int>(std::min<long long>(LookaheadDelay::maxHops, doubled));
}

void LookaheadDelay::prepare(int hopSize)
{
    const auto samples = static_cast<std::size_t>(maxHops) * static_cast<std::size_t>(std::max(1, hopSize));
    ring[0].assign(samples, 0.0f);
    ring[1].assign(samples, 0.0f);
    mix.assign(static_cast<std::size_t>(std::max(1, hopSize)), 0.0f);
    position = 0;
    ringLength = 0;
}

void LookaheadDelay::reset() noexcept
{
    std::fill(ring[0].begin(), ring[0].end(), 0.0f);
    std::fill(ring[1].begin(), ring[1].end(), 0.0f);
    position = 0;
    ringLength = 0;
}

// The rings' contents stay, so the first lap plays back whatever they hold: silence only after
// prepare() or reset().
void LookaheadDelay::setLength(int samples) noexcept
{
    ringLength = std::clamp(samples, 0, capacity());
    position = 0;
}

const float* LookaheadDelay::monoMix(const float* ch0, const float* ch1, int count, bool distinct) noexcept
{
    if (!distinct || ch1 == nullptr)
        return ch0;
    count = std::min(count, static_cast<int>(mix.size()));
    for (int i = 0; i < count; ++i)
        mix[i] = (ch0[i] + ch1[i]) * 0.5f;
    return mix.data();
}

void LookaheadDelay::delay(float* ch0, float* ch1, int count) noexcept
{
    if (ringLength <= 0)
        return;
    float* first = ring[0].data();
    float* second = ring[1].data();
    int w = position;
    for (int i = 0; i < count; ++i)
    {
        // Read before write: the slot still holds the sample of one lap ago.
        const float delayed0 = first[w];
        first[w] = ch0[i];
        ch0[i] = delayed0;
        if (ch1 != nullptr)
        {
            const float delayed1 = second[w];
            second[w] = ch1[i];
            ch1[i] = delayed1;
        }
        w = w + 1 == ringLength ? 0 : w + 1;
    }
    position = w;
}
} // namespace quillane
