// Mask network step time per model, next to the time it takes to read that
// model's weights once. A step reads every weight it uses exactly once (the
// five transposed copies and the output layer), so it is memory-bound: its time
// should stay within 1.5 times the plain streaming read of the same buffers.
//
//   Step/<model>        one full model step, no precomputed half
//   SplitStep/<model>   the hop-between precompute, then the step that uses it
//   WeightRead/<model>  a vectorised sum over the same buffers, same run
//
// Each model is timed alone, so its weights sit in the cache levels they fit
// in, as for an engine that steps one main network and the refinement.

#include "mask/MaskNetwork.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <random>
#include <span>
#include <string>

namespace
{
using namespace quillane;

constexpr MaskModelKind kinds[] = { MaskModelKind::live, MaskModelKind::refine, MaskModelKind::lookahead,
                                    MaskModelKind::ensemble };

MaskFeatures someFeatures()
{
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-20.0f, 30.0f);
    MaskFeatures f {};
    for (float& v : f)
        v = value(random);
    return f;
}

// The bytes a step streams through: the five transposed copies and the output
// layer (the biases and normalisation are a few kilobytes more).
std::size_t stepWeightBytes(const MaskModel& model)
{
    return model.transposedStorage().size_bytes() + model.outputWeights().size_bytes();
}

__attribute__((target("avx2"))) float streamSum(std::span<const float> data)
{
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t i = 0;
    for (; i + 32 <= data.size(); i += 32)
    {
        a0 = _mm256_add_ps(a0, _mm256_loadu_ps(data.data() + i));
        a1 = _mm256_add_ps(a1, _mm256_loadu_ps(data.data() + i + 8));
        a2 = _mm256_add_ps(a2, _mm256_loadu_ps(data.data() + i + 16));
        a3 = _mm256_add_ps(a3, _mm256_loadu_ps(data.data() + i + 24));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    float sum = 0.0f;
    for (float v : lanes)
        sum += v;
    for (; i < data.size(); ++i)
        sum += data[i];
    return sum;
}

void stepBench(benchmark::State& state, MaskModelKind kind)
{
    const MaskModel* model = maskModel(kind);
    MaskNetwork network;
    if (model == nullptr || !network.bind(*model))
    {
        state.SkipWithError("model not loaded");
        return;
    }
    const MaskFeatures features = someFeatures();
    MaskGains gains {};
    for (auto _ : state)
    {
        network.forward(features, gains);
        benchmark::DoNotOptimize(gains.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stepWeightBytes(*model)));
}

void splitStepBench(benchmark::State& state, MaskModelKind kind)
{
    const MaskModel* model = maskModel(kind);
    MaskNetwork network;
    if (model == nullptr || !network.bind(*model))
    {
        state.SkipWithError("model not loaded");
        return;
    }
    const MaskFeatures features = someFeatures();
    MaskGains gains {};
    for (auto _ : state)
    {
        network.precomputeRecurrent();
        network.forward(features, gains);
        benchmark::DoNotOptimize(gains.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stepWeightBytes(*model)));
}

void weightReadBench(benchmark::State& state, MaskModelKind kind)
{
    const MaskModel* model = maskModel(kind);
    if (model == nullptr)
    {
        state.SkipWithError("model not loaded");
        return;
    }
    for (auto _ : state)
    {
        float sum = streamSum(model->transposedStorage()) + streamSum(model->outputWeights());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stepWeightBytes(*model)));
}

[[maybe_unused]] const bool registered = [] {
    for (auto kind : kinds)
    {
        const std::string name(maskModelShape(kind).name);
        const auto unit = benchmark::kMicrosecond;
        benchmark::RegisterBenchmark(("Step/" + name).c_str(), stepBench, kind)->Unit(unit);
        benchmark::RegisterBenchmark(("SplitStep/" + name).c_str(), splitStepBench, kind)->Unit(unit);
        benchmark::RegisterBenchmark(("WeightRead/" + name).c_str(), weightReadBench, kind)->Unit(unit);
    }
    return true;
}();
} // namespace
