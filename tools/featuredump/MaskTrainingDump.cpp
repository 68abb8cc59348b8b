/*
 * Turns a clean and a degraded signal into training steps and writes them as binary sequences.
 * dumpPair feeds the degraded signal to the engine hop by hop while two separate analyses sum
 * clean and degraded band power over the same samples; when a step's hops are complete, the
 * engine's features and the gains from those sums are stored together and the sums start again.
 * The write functions stream the result: the header goes out once, before the first sequence.
 */
#include "tools/featuredump/MaskTrainingDump.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ostream>

namespace quillane::featuredump
{
// Words and floats are written below as they lie in memory, so a big-endian build would reverse
// their bytes in the file.
static_assert(std::endian::native == std::endian::little, "the dump is little-endian");

// Powers give a ratio of squares, so the root turns it into an amplitude gain: clean 1 over
// degraded 4 gives 0.5, while clean 4 over degraded 1 gives 2 and is clamped to 1.
float idealBandGain(double cleanPower, double degradedPower) noexcept
{
    // The negated comparison also catches NaN, which "degradedPower <= 0.0" would let through.
    if (!(degradedPower > 0.0))
        return 1.0f;
    const double gain = std::sqrt(std::max(0.0, cleanPower) / degradedPower);
    return static_cast<float>(std::clamp(gain, 0.0, 1.0));
}

namespace
{
// The features as the mask stage leaves them: held by the engine's feature
// stage where it has one, else by the engine itself.
template <typename Engine>
const MaskFeatures& engineMaskFeatures(const Engine& engine) noexcept
{
    // Decided at compile time for the engine type; the branch not taken is discarded, so the
    // member it names need not exist.
    if constexpr (requires { engine.maskFeatureStage.features; })
        return engine.maskFeatureStage.features;
    else
        return engine.maskFeatures;
}

// Adds to sums without clearing them, so several hops can share one total. Band k takes the bins
// from edges[k] up to but not including edges[k + 1], so neighbouring bands share no bin.
void addBandPowers(const SpectrumAnalysis& analysis, const BandGrid& grid,
                   std::array<double, BandGrid::numBands>& sums) noexcept
{
    const auto power = analysis.powerSpectrum();
    const auto& edges = grid.edges();
    for (int k = 0; k < BandGrid::numBands; ++k)
        for (int bin = edges[static_cast<std::size_t>(k)]; bin < edges[static_cast<std::size_t>(k) + 1]; ++bin)
            sums[static_cast<std::size_t>(k)] += power[static_cast<std::size_t>(bin)];
}
} // namespace

std::vector<MaskTrainingStep> dumpPair(VoiceEngine& engine, std::span<const float> clean,
                                       std::span<const float> degraded)
{
    engine.reset();
    const int hop = engine.hopSize;
    SpectrumAnalysis cleanAnalysis;
    SpectrumAnalysis degradedAnalysis;
    cleanAnalysis.prepare(engine.fftSize, hop, engine.sampleRate);
    degradedAnalysis.prepare(engine.fftSize, hop, engine.sampleRate);
    BandGrid grid;
    grid.prepare(engine.sampleRate, engine.fftSize);

    const std::size_t length = std::min(clean.size(), degraded.size());
    // Integer division drops the part hop: 1000 samples at a hop of 480 give 2 hops and leave 40
    // samples unused.
    const std::size_t hops = length / static_cast<std::size_t>(hop);
    std::vector<MaskTrainingStep> steps;
    steps.reserve(hops / hopsPerMaskStep);
    std::vector<float> block(static_cast<std::size_t>(hop));
    std::array<double, BandGrid::numBands> cleanSums {};
    std::array<double, BandGrid::numBands> degradedSums {};

    for (std::size_t h = 0; h < hops; ++h)
    {
        const auto start = h * static_cast<std::size_t>(hop);
        const auto cleanHop = clean.subspan(start, static_cast<std::size_t>(hop));
        const auto degradedHop = degraded.subspan(start, static_cast<std::size_t>(hop));
        cleanAnalysis.processHop(cleanHop);
        degradedAnalysis.processHop(degradedHop);
        addBandPowers(cleanAnalysis, grid, cleanSums);
        addBandPowers(degradedAnalysis, grid, degradedSums);

        // The engine works in place: it gets a copy, and each call is exactly
        // one hop so that the step falls at the end of a call.
        std::copy(degradedHop.begin(), degradedHop.end(), block.begin());
        engine.process(block.data(), hop, nullptr, false);

        // With two hops per step, h = 1, 3, 5 get past this test. An odd hop at the end still runs
        // through the engine but yields no step.
        if ((h + 1) % hopsPerMaskStep != 0)
            continue;
        MaskTrainingStep& step = steps.emplace_back();
        // Must be read before the next process call, which moves the engine on.
        step.features = engineMaskFeatures(engine);
        for (std::size_t k = 0; k < step.targets.size(); ++k)
            step.targets[k] = idealBandGain(cleanSums[k], degradedSums[k]);
        cleanSums.fill(0.0);
        degradedSums.fill(0.0);
    }
    return steps;
}

namespace
{
void writeWord(std::ostream& out, std::uint32_t word)
{
    out.write(reinterpret_cast<const char*>(&word), sizeof(word));
}
} // namespace

void writeDumpHeader(std::ostream& out)
{
    out.write("QMFD", 4);
    writeWord(out, 1);
    writeWord(out, static_cast<std::uint32_t>(maskFeatureCount));
    writeWord(out, static_cast<std::uint32_t>(BandGrid::numBands));
}

void writeDumpSequence(std::ostream& out, std::span<const MaskTrainingStep> steps)
{
    // The count goes first so a reader knows where the sequence ends; an empty sequence is just a
    // zero word.
    writeWord(out, static_cast<std::uint32_t>(steps.size()));
    for (const MaskTrainingStep& step : steps)
    {
        out.write(reinterpret_cast<const char*>(step.features.data()),
                  static_cast<std::streamsize>(step.features.size() * sizeof(float)));
        out.write(reinterpret_cast<const char*>(step.targets.data()),
                  static_cast<std::streamsize>(step.targets.size() * sizeof(float)));
    }
}
} // namespace quillane::featuredump
