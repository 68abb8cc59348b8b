// Forward and inverse real transforms at the engine's analysis sizes, each
// including the copies through the plan's aligned work buffers.

#include "dsp/FftPlan.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
std::vector<float> noise(int n)
{
    std::mt19937 generator(42);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> buffer(static_cast<std::size_t>(2 * n), 0.0f);
    for (int i = 0; i < n; ++i)
        buffer[i] = distribution(generator);
    return buffer;
}

int orderOf(int size)
{
    int order = 0;
    while ((1 << order) < size)
        ++order;
    return order;
}

void forwardTransform(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    quillane::FftPlan plan(orderOf(n));
    const auto input = noise(n);
    auto buffer = input;
    for (auto _ : state)
    {
        // Refill the input so every iteration transforms the same signal.
        std::copy_n(input.begin(), n, buffer.begin());
        plan.forward(buffer.data());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void inverseTransform(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    quillane::FftPlan plan(orderOf(n));
    auto spectrum = noise(n);
    plan.forward(spectrum.data());
    auto buffer = spectrum;
    for (auto _ : state)
    {
        std::copy_n(spectrum.begin(), n + 2, buffer.begin());
        plan.inverse(buffer.data());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The refill copy alone, to read the transforms' own cost off the figures above.
void refillOnly(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto input = noise(n);
    auto buffer = input;
    for (auto _ : state)
    {
        std::copy_n(input.begin(), n + 2, buffer.begin());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
}
} // namespace

BENCHMARK(forwardTransform)->Arg(1024)->Arg(2048)->Arg(4096);
BENCHMARK(inverseTransform)->Arg(1024)->Arg(2048)->Arg(4096);
BENCHMARK(refillOnly)->Arg(1024)->Arg(2048)->Arg(4096);
