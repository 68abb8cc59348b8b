#pragma once

#include "AutomixSignals.h"
#include "EngineFixtures.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillane::test
{
// Linked engines side by side, as instances in one host process: every hop,
// each engine takes one hop of its own microphone signal, in a fixed order.
struct AutomixRig
{
    std::vector<std::unique_ptr<VoiceEngine>> engines;

    explicit AutomixRig(int count, int32_t group = 1)
    {
        for (int i = 0; i < count; ++i)
        {
            engines.push_back(builtEngine(48000.0));
            engines.back()->settings.linkGroup = group;
        }
    }

    // The decision with its score fixed: a network of no cells.
    void fixScore(float score)
    {
        std::vector<float> table(AutomixNetwork::tableLength(0), 0.0f);
        table[1] = 32.0f;
        table[2] = 24.0f;
        table.back() = score;
        for (auto& engine : engines)
            engine->automixNetwork.loadWeights(table);
    }

    // One hop of every engine; mics[i] holds at least 64 samples at offset.
    void hop(const std::vector<std::vector<float>>& mics, std::size_t offset)
    {
        std::vector<float> block(64);
        for (std::size_t i = 0; i < engines.size(); ++i)
        {
            for (std::size_t n = 0; n < block.size(); ++n)
                block[n] = offset + n < mics[i].size() ? mics[i][offset + n] : 0.0f;
            engines[i]->process(block.data(), static_cast<int>(block.size()), nullptr, false);
        }
    }

    float gainDb(std::size_t i) const { return 20.0f * std::log10(std::max(engines[i]->automixGain, 1e-9f)); }
};

} // namespace quillane::test
