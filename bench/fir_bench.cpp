// The gain filter alone: the largest per-sample cost of the engine. Each
// output is a dot product of the reversed taps with the input history, twice
// while a crossfade runs (with a new design every hop, that is always).
#include "engine/GainFir.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
std::vector<float> randomVector(std::size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v)
        x = distribution(generator);
    return v;
}

// Arguments: filter length (the FFT size: 1024 up to 50 kHz, 2048 up to
// 100 kHz, 4096 above), outputs per call (a hop, or 1 for one-sample blocks),
// and whether both filters of a crossfade run.
void gainFir(benchmark::State& state)
{
    const auto length = static_cast<int>(state.range(0));
    const auto count = static_cast<int>(state.range(1));
    const bool pair = state.range(2) != 0;
    const auto taps = randomVector(static_cast<std::size_t>(length), 1u);
    const auto previousTaps = randomVector(static_cast<std::size_t>(length), 2u);
    const auto history = randomVector(static_cast<std::size_t>(length + count), 3u);
    std::vector<float> out(static_cast<std::size_t>(count)), previousOut(out);
    for (auto _ : state)
    {
        if (pair)
            quillane::firBlockPair(taps.data(), previousTaps.data(), history.data(), length, out.data(),
                                   previousOut.data(), count);
        else
            quillane::firBlock(taps.data(), history.data(), length, out.data(), count);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(previousOut.data());
        benchmark::ClobberMemory();
    }
    const double rate = length == 1024 ? 48000.0 : length == 2048 ? 96000.0 : 192000.0;
    const double macs = static_cast<double>(length) * count * (pair ? 2 : 1);
    state.counters["MAC/s"] = benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["samples/s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
    // CPU seconds per second of one channel's audio at the rate that uses this
    // length (printed with a unit prefix: 4.1m is 0.41 %).
    state.counters["rtf"] =
        benchmark::Counter(count / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK(gainFir)
    ->ArgNames({ "taps", "outputs", "pair" })
    ->Args({ 1024, 64, 1 })
    ->Args({ 2048, 128, 1 })
    ->Args({ 4096, 256, 1 })
    ->Args({ 1024, 64, 0 })
    ->Args({ 2048, 128, 0 })
    ->Args({ 4096, 256, 0 })
    ->Args({ 1024, 1, 1 })
    ->Args({ 4096, 1, 1 })
    ->Args({ 256, 64, 1 });
