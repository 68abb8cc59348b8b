#include "tools/tables/BandHistoryTables.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

// The band-history network turns per-band level histories into 28 lag
// weights w_j = exp(clamp(O_j, -16, 3) + clamp(O_28, -6, 3)), and a band's
// estimate of the engine's own returning output is the sum of w_j times its
// output power j updates back. The tables here fix the lag outputs O by the
// output biases alone:
//
// - Every weight matrix is 0, so no output depends on the input: the hidden
//   state stays 0 and the lag weights are the same for every band, hop and
//   signal. The recurrent layer's update gate gets a bias of +8 (sigmoid
//   0.9997), so its hidden state would hold its reset value even if an input
//   weight were set.
// - Zero output biases would be harmful, not neutral: every lag weight would
//   be exp(0) = 1, the estimate 28 times the output power, and the gain at its
//   floor in every bin. Instead:
// - The neutral table (shipped for all three variants until trained weights
//   exist) sets every lag output to -16 and the common level to -6, the lowest
//   values the stage admits: each lag weight is exp(-22) = 2.8e-10 and a band's
//   estimate is below 1e-8 of its output power. The gain stage subtracts
//   nothing below a ratio of 0.02 / 12, so the gain holds exactly 1.0, and the
//   ratio blends stay at 0.
// - The delay-line table gives one lag the weight powerGain (common level 0,
//   lag output ln powerGain) and the others exp(-16) = 1.1e-7: an output burst
//   returns in the estimate exactly lagUpdates updates later, scaled by
//   powerGain. It models a fixed PA return path; it is what the tests use to
//   prove the rings, the lag order and the subtraction end to end.

namespace quillane::tables
{
namespace
{
constexpr std::size_t inputs = 35;
constexpr std::size_t units = 40;
constexpr std::size_t lags = 28;
constexpr float lowestLagOutput = -16.0f;
constexpr float lowestCommonLevel = -6.0f;
constexpr float holdingUpdateGateBias = 8.0f;

std::vector<float> tableWithOutputBiases(const std::vector<float>& lagOutputs, float commonLevel)
{
    std::vector<float> t;
    auto fill = [&t](std::size_t count, float value) { t.insert(t.end(), count, value); };
    fill(units * inputs, 0.0f); // input layer
    fill(units, 0.0f);
    fill(3 * units * units, 0.0f); // recurrent layer, input side (gates r, z, n)
    fill(3 * units * units, 0.0f); // recurrent layer, hidden side
    fill(units, 0.0f);             // input biases: reset gate
    fill(units, holdingUpdateGateBias);
    fill(units, 0.0f);             // candidate
    fill(3 * units, 0.0f);         // hidden-side biases
    fill((lags + 1) * units, 0.0f); // output layer
    t.insert(t.end(), lagOutputs.begin(), lagOutputs.end());
    t.push_back(commonLevel);
    return t;
}
} // namespace

std::vector<float> neutralBandHistoryTable()
{
    return tableWithOutputBiases(std::vector<float>(lags, lowestLagOutput), lowestCommonLevel);
}

std::vector<float> delayLineBandHistoryTable(int lagUpdates, float powerGain)
{
    std::vector<float> lagOutputs(lags, lowestLagOutput);
    lagOutputs[static_cast<std::size_t>(std::clamp(lagUpdates, 0, static_cast<int>(lags) - 1))]
        = std::clamp(std::log(powerGain), lowestLagOutput, 3.0f);
    return tableWithOutputBiases(lagOutputs, 0.0f);
}
} // namespace quillane::tables
