// The gain filter alone: the largest per-sample cost of the engine. Each
// output is a dot product of the reversed taps with the input history, twice
// while a crossfade runs (with a new design every hop, that is always).
#include "engine/GainFir.h"
#include "engine/stages/GainFilterTail.h"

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
    const double rate = length == 1024 ? 48000.0 : length == 2048 ? 96000.0 : count == 235 ? 176400.0 : 192000.0;
    const double macs = static_cast<double>(length) * count * (pair ? 2 : 1);
    state.counters["MAC/s"] = benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["samples/s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
    // CPU seconds per second of one channel's audio at the rate that uses this
    // length (printed with a unit prefix: 4.1m is 0.41 %).
    state.counters["rtf"] =
        benchmark::Counter(count / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One hop of the gain filter pair as the engine runs it at 176.4 kHz and
// above: a new design's tail transformed, the input transformed, both tails
// through the inverse transform, and the head of both filters (the hop
// rounded up to a multiple of 8 taps) in direct form, once for the whole hop.
// Arguments: filter length and hop.
void gainFilterTailHop(benchmark::State& state)
{
    const auto length = static_cast<int>(state.range(0));
    const auto hop = static_cast<int>(state.range(1));
    const auto taps = randomVector(static_cast<std::size_t>(length), 1u);
    const auto previousTaps = randomVector(static_cast<std::size_t>(length), 2u);
    const auto history = randomVector(static_cast<std::size_t>(length + hop), 3u);
    std::vector<float> out(static_cast<std::size_t>(hop)), previousOut(out);
    quillane::GainFilterTail tail;
    tail.prepare(length, hop, true);
    tail.filtersReset(taps.data(), previousTaps.data());
    const int head = tail.headLength();
    const int skip = length - head;
    for (auto _ : state)
    {
        tail.designed(taps.data());
        tail.ensureTails(history.data(), nullptr, 0, true, false);
        quillane::firBlockPair(taps.data() + skip, previousTaps.data() + skip, history.data() + skip, head, out.data(),
                               previousOut.data(), hop);
        const float* current = tail.tail(0, false);
        const float* previous = tail.tail(0, true);
        for (int i = 0; i < hop; ++i)
        {
            out[static_cast<std::size_t>(i)] += current[i];
            previousOut[static_cast<std::size_t>(i)] += previous[i];
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(previousOut.data());
        benchmark::ClobberMemory();
    }
    const double rate = hop == 256 ? 192000.0 : 176400.0;
    state.counters["samples/s"] = benchmark::Counter(hop, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rtf"] =
        benchmark::Counter(hop / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK(gainFilterTailHop)->ArgNames({ "taps", "hop" })->Args({ 4096, 256 })->Args({ 4096, 235 });

BENCHMARK(gainFir)
    ->ArgNames({ "taps", "outputs", "pair" })
    ->Args({ 1024, 64, 1 })
    ->Args({ 2048, 128, 1 })
    ->Args({ 4096, 256, 1 })
    ->Args({ 4096, 235, 1 })
    ->Args({ 1024, 64, 0 })
    ->Args({ 2048, 128, 0 })
    ->Args({ 4096, 256, 0 })
    ->Args({ 1024, 1, 1 })
    ->Args({ 4096, 1, 1 })
    ->Args({ 256, 64, 1 });
