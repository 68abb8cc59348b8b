// The per-hop cost of the analysis frame's own work: the spectrum (window,
// transform, power, smoothing) with the pitch comb on every fourth hop, and
// the minimum-phase design of the hop's gain curve, at 48 and 96 kHz. The
// budget is one hop: 1333 us at either rate, shared with every other stage.

#include "analysis/MinimumPhaseDesigner.h"
#include "analysis/PitchEstimator.h"
#include "analysis/SpectrumAnalysis.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using namespace quillane;

struct Geometry
{
    double rate;
    int fftSize;
    int hopSize;
};

Geometry geometryFor(int rate)
{
    const double r = rate;
    return { r, r > 100000.0 ? 4096 : r > 50000.0 ? 2048 : 1024, static_cast<int>(std::lround(64.0 * r / 48000.0)) };
}

std::vector<float> noise(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& x : v)
        x = sample(generator);
    return v;
}

// A smooth gain curve between -20 and 0 dB, as the stages leave it.
std::vector<float> gainCurve(int numBins)
{
    std::vector<float> curve(static_cast<std::size_t>(numBins));
    for (int k = 0; k < numBins; ++k)
        curve[k] = std::pow(10.0f, -10.0f * (1.0f + std::sin(0.03f * static_cast<float>(k))) / 20.0f);
    return curve;
}

// Eight hops of input, cycled, so the spectrum sees moving material.
struct HopSource
{
    explicit HopSource(int hopSize) : hop(hopSize), samples(noise(static_cast<std::size_t>(8 * hopSize), 1)) {}
    std::span<const float> next()
    {
        const std::span<const float> s(samples.data() + position * hop, static_cast<std::size_t>(hop));
        position = (position + 1) % 8;
        return s;
    }
    int hop;
    int position = 0;
    std::vector<float> samples;
};

void spectrumAndPitch(benchmark::State& state)
{
    const auto g = geometryFor(static_cast<int>(state.range(0)));
    SpectrumAnalysis spectrum;
    spectrum.prepare(g.fftSize, g.hopSize, g.rate);
    PitchEstimator pitch;
    pitch.prepare(g.fftSize, g.rate);
    HopSource source(g.hopSize);
    for (auto _ : state)
    {
        spectrum.processHop(source.next());
        // The pitch reads the 6 ms power; the smoothed power stands in for it here.
        pitch.advanceHop(spectrum.smoothedPower());
        benchmark::DoNotOptimize(pitch.pitchHz());
    }
}

void pitchEstimateOnly(benchmark::State& state)
{
    const auto g = geometryFor(static_cast<int>(state.range(0)));
    SpectrumAnalysis spectrum;
    spectrum.prepare(g.fftSize, g.hopSize, g.rate);
    HopSource source(g.hopSize);
    for (int i = 0; i < g.fftSize / g.hopSize + 1; ++i)
        spectrum.processHop(source.next());
    PitchEstimator pitch;
    pitch.prepare(g.fftSize, g.rate);
    for (auto _ : state)
    {
        pitch.estimatePitch(spectrum.powerSpectrum());
        benchmark::DoNotOptimize(pitch.pitchHz());
    }
}

void gainFilterDesign(benchmark::State& state)
{
    const auto g = geometryFor(static_cast<int>(state.range(0)));
    MinimumPhaseDesigner designer;
    designer.prepare(g.fftSize);
    const auto curve = gainCurve(g.fftSize / 2 + 1);
    std::vector<float> firTaps(static_cast<std::size_t>(g.fftSize)), previousFirTaps(firTaps.size());
    int firCrossfadePos = 0;
    for (auto _ : state)
    {
        designGainFir(designer, curve, firTaps, previousFirTaps, firCrossfadePos);
        benchmark::DoNotOptimize(firTaps.data());
        benchmark::ClobberMemory();
    }
}

// What one hop of the frame costs before any stage is filled in.
void frameHop(benchmark::State& state)
{
    const auto g = geometryFor(static_cast<int>(state.range(0)));
    SpectrumAnalysis spectrum;
    spectrum.prepare(g.fftSize, g.hopSize, g.rate);
    PitchEstimator pitch;
    pitch.prepare(g.fftSize, g.rate);
    MinimumPhaseDesigner designer;
    designer.prepare(g.fftSize);
    const auto curve = gainCurve(g.fftSize / 2 + 1);
    std::vector<float> firTaps(static_cast<std::size_t>(g.fftSize)), previousFirTaps(firTaps.size());
    int firCrossfadePos = 0;
    HopSource source(g.hopSize);
    for (auto _ : state)
    {
        spectrum.processHop(source.next());
        pitch.advanceHop(spectrum.smoothedPower());
        designGainFir(designer, curve, firTaps, previousFirTaps, firCrossfadePos);
        benchmark::DoNotOptimize(firTaps.data());
        benchmark::ClobberMemory();
    }
}
} // namespace

BENCHMARK(spectrumAndPitch)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);
BENCHMARK(pitchEstimateOnly)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);
BENCHMARK(gainFilterDesign)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);
BENCHMARK(frameHop)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);
