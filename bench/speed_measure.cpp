// The plug-in's speed in one run: the real-time factor of one engine
// instance (CPU seconds per second of audio, blocks of 512) for Live,
// Ensemble, a distinct stereo microphone and 96 kHz side by side, then the
// cost of each vector kernel per hop (mono, 48 kHz: 513 bins, a 1024-tap
// filter pair over 64 samples, the 2048-point design) on every instruction
// set this processor has. Best of several runs.
#include "analysis/DesignMath.h"
#include "analysis/Gemm4xN.h"
#include "analysis/MinimumPhaseDesigner.h"
#include "analysis/SuppressionGainLaw.h"
#include "engine/GainFir.h"
#include "engine/SettingsBuilder.h"
#include "engine/VoiceEngine.h"
#include "feedback/RingPhaseKernel.h"
#include "mask/DenseLayer.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace quillane;

std::vector<float> randomVector(std::size_t n, unsigned seed, float low, float high)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> v(n);
    for (auto& x : v)
        x = value(generator);
    return v;
}

double microsecondsPerCall(const std::function<void()>& call)
{
    double best = 1e30;
    for (int run = 0; run < 7; ++run)
    {
        constexpr int calls = 200;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            call();
        const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count() / calls);
    }
    return best;
}
struct EngineCase
{
    const char* name;
    double rate;
    bool stereo;
    bool ensemble;
};

// CPU seconds per second of audio (this thread's time, so other work on the
// machine costs less accuracy than wall time would).
double realTimeFactor(const EngineCase& c)
{
    constexpr int blockSize = 512;
    auto engine = std::make_unique<VoiceEngine>();
    ParameterValues parameters;
    parameters.group = c.ensemble ? 1.0f : 0.0f;
    EngineSettings built;
    buildEngineSettings(built, parameters, 0);
    pushEngineSettings(*engine, built);
    engine->prepare(c.rate);
    auto left = randomVector(blockSize, 5, -0.5f, 0.5f);
    auto right = randomVector(blockSize, 6, -0.5f, 0.5f);
    const int blocks = static_cast<int>(2.0 * c.rate / blockSize); // two seconds
    for (int i = 0; i < blocks; ++i) // settle: the first hops skip stages
        engine->process(left.data(), blockSize, c.stereo ? right.data() : nullptr, false);
    double best = 1e30;
    for (int run = 0; run < 3; ++run)
    {
        timespec start {}, end {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        for (int i = 0; i < blocks; ++i)
            engine->process(left.data(), blockSize, c.stereo ? right.data() : nullptr, false);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
        best = std::min(best, seconds / (blocks * blockSize / c.rate));
    }
    return best;
}
} // namespace

int main()
{
    const EngineCase cases[] = { { "Live", 48000.0, false, false },
                                 { "Ensemble", 48000.0, false, true },
                                 { "stereo", 48000.0, true, false },
                                 { "96 kHz", 96000.0, false, false } };
    std::printf("real-time factor per instance (%s)\n", vectorTargetName(activeVectorTarget()));
    for (const auto& c : cases)
        std::printf("%12s", c.name);
    std::printf("\n");
    for (const auto& c : cases)
        std::printf("%12.4f", realTimeFactor(c));
    std::printf("\n\n");

    constexpr int bins = 513;
    constexpr int taps = 1024;
    constexpr int hop = 64;
    const auto tapSet = randomVector(taps, 1, -0.1f, 0.1f);
    const auto previousTaps = randomVector(taps, 2, -0.1f, 0.1f);
    const auto history = randomVector(hop + taps - 1, 3, -1.0f, 1.0f);
    std::vector<float> out(hop), previousOut(hop);

    const auto reverb = randomVector(bins, 4, 1e-6f, 1e-2f);
    const auto noise = randomVector(bins, 5, 1e-6f, 1e-2f);
    const auto floor = randomVector(bins, 6, 1e-6f, 1e-2f);
    const auto spread = randomVector(bins, 7, 1e-6f, 1e-1f);
    std::vector<float> gain(bins);

    const auto spectrum = randomVector(2 * bins, 8, -1.0f, 1.0f);
    const auto power = randomVector(bins, 9, 0.0f, 1.0f);
    const auto advance = randomVector(bins, 10, -3.0f, 3.0f);
    std::vector<float> phase(bins), prevPhase(bins), smoothed(bins), deviation(bins);

    MinimumPhaseDesigner designer;
    designer.prepare(1024);
    const auto curve = randomVector(static_cast<std::size_t>(designer.numBins()), 11, 0.03f, 1.0f);
    std::vector<float> design(static_cast<std::size_t>(designer.firLength()));
    auto logs = randomVector(1025, 12, 0.001f, 1.0f);
    auto polar = randomVector(2 * 1025, 13, -1.0f, 1.0f);

    // One recurrent layer of the live mask (input part, transposed copy).
    constexpr int rows = 3 * 384;
    constexpr int columns = 384;
    const auto weights = randomVector(std::size_t { rows } * columns, 14, -0.1f, 0.1f);
    const auto bias = randomVector(rows, 15, -0.1f, 0.1f);
    const auto input = randomVector(columns, 16, -1.0f, 1.0f);
    std::vector<float> dense(rows);

    // One slice of the band-history network: 4 x 40 by 40 x 40.
    const auto a = randomVector(4 * 40, 17, -1.0f, 1.0f);
    const auto b = randomVector(40 * 40, 18, -1.0f, 1.0f);
    std::vector<float> c(4 * 40);

    const std::vector<std::pair<std::string, std::function<void()>>> kernels {
        { "gain filter pair (64 x 1024 taps)",
          [&] { firBlockPair(tapSet.data(), previousTaps.data(), history.data(), taps, out.data(), previousOut.data(), hop); } },
        { "suppression gain law (513 bins)",
          [&] { suppressionGainLaw({ reverb.data(), noise.data(), floor.data(), spread.data() }, 1.0f, 1.0f, 30.0f,
                                   gain.data(), bins); } },
        { "ring-detector phase (513 bins)",
          [&] { ringPhaseStep(spectrum.data(), power.data(), advance.data(), 0.8f, 100.0f,
                              { phase.data(), prevPhase.data(), smoothed.data(), deviation.data() }, bins); } },
        { "design: log (1025 points)", [&] { std::fill(logs.begin(), logs.end(), 0.5f); naturalLogInPlace(logs.data(), 1025); } },
        { "design: exp, cos, sin (1025)", [&] { std::fill(polar.begin(), polar.end(), 0.25f); polarFromLogInPlace(polar.data(), 1025); } },
        { "minimum-phase design (whole)", [&] { designer.design(curve, design); } },
        { "mask dense layer (1152 x 384)",
          [&] { denseLayer(weights.data(), bias.data(), input.data(), rows, columns, dense.data(), weights.data()); } },
        { "band-history slice (4x40x40)",
          [&] { std::fill(c.begin(), c.end(), 0.0f); gemm4xN(c.data(), 40, a.data(), b.data(), 40, 40, 40); } },
    };

    const VectorTarget chosen = activeVectorTarget();
    std::vector<VectorTarget> targets;
    for (VectorTarget t : { VectorTarget::baseline, VectorTarget::avx2, VectorTarget::avx512 })
        if (vectorTargetAvailable(t))
            targets.push_back(t);

    std::printf("%-36s", "us per hop");
    for (VectorTarget t : targets)
        std::printf("%12s", vectorTargetName(t));
    std::printf("\n");
    for (const auto& [name, call] : kernels)
    {
        std::printf("%-36s", name.c_str());
        for (VectorTarget t : targets)
        {
            setVectorTargetForTest(t);
            std::printf("%12.2f", microsecondsPerCall(call));
        }
        std::printf("\n");
    }
    setVectorTargetForTest(chosen);
    std::printf("(a hop at 48 kHz lasts 1333 us; chosen at load here: %s)\n", vectorTargetName(chosen));
    return 0;
}
