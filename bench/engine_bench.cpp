// Real-time factor of one engine instance: CPU time per second of audio for
// blocks of 512 samples, with the settings the builder writes for Live and
// Ensemble, for a mono and a distinct stereo microphone at 48 and 96 kHz.
// Stages that are not in place yet rest at unity; the gain filter runs its
// full crossfade every hop, as in the steady state.
#include "engine/SettingsBuilder.h"
#include "engine/VoiceEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr int blockSize = 512;

void engineBlock(benchmark::State& state)
{
    const auto rate = static_cast<double>(state.range(0));
    const bool stereo = state.range(1) != 0;
    const bool ensemble = state.range(2) != 0;

    auto engine = std::make_unique<quillane::VoiceEngine>();
    quillane::ParameterValues parameters;
    parameters.group = ensemble ? 1.0f : 0.0f;
    quillane::EngineSettings built;
    quillane::buildEngineSettings(built, parameters, 0);
    quillane::pushEngineSettings(*engine, built);
    engine->prepare(rate);

    std::mt19937 generator(5u);
    std::uniform_real_distribution<float> distribution(-0.5f, 0.5f);
    std::vector<float> left(blockSize), right(blockSize);
    for (int i = 0; i < blockSize; ++i)
    {
        left[static_cast<std::size_t>(i)] = distribution(generator);
        right[static_cast<std::size_t>(i)] = distribution(generator);
    }
    for (auto _ : state)
    {
        engine->process(left.data(), blockSize, stereo ? right.data() : nullptr, false);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    // CPU seconds per second of audio (printed with a unit prefix: 4m is 0.4 %).
    state.counters["rtf"] = benchmark::Counter(blockSize / rate, benchmark::Counter::kIsIterationInvariantRate
                                                                     | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK(engineBlock)
    ->ArgNames({ "rate", "stereo", "ensemble" })
    ->ArgsProduct({ { 48000, 96000 }, { 0, 1 }, { 0, 1 } })
    ->Unit(benchmark::kMicrosecond);
