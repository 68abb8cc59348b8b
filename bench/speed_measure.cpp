// The plug-in's speed in one run: the real-time factor of one engine
// instance (CPU seconds per second of audio, blocks of 512) for Live,
// Ensemble, a distinct stereo microphone and 96 kHz side by side, with the
// mask in its 8-bit compute form and in float; this machine's bounds (vector
// multiply-add rate, read bandwidth by working-set size); the cost of each
// vector kernel per hop (mono, 48 kHz: 513 bins, a 1024-tap filter pair over
// 64 samples, the 2048-point design) on every instruction set this processor
// has, with its bound; and the cost of a step of each mask model against the
// bandwidth its weights need. Best of several runs.
//
// A kernel's bound is the larger of its arithmetic at the measured
// multiply-add rate and its bytes at the measured bandwidth for its working
// set. The arithmetic counts what the formula needs, not what the code does:
// a multiply-add per filter tap or weight, 10 per log, exp, sine, cosine or
// arc tangent (a short polynomial after range reduction), the stated
// elementwise operations, and 2.5 N log2 N per real transform of N points.
#include "analysis/DesignMath.h"
#include "analysis/Gemm4xN.h"
#include "analysis/MinimumPhaseDesigner.h"
#include "analysis/SuppressionGainLaw.h"
#include "engine/GainFir.h"
#include "engine/SettingsBuilder.h"
#include "engine/VoiceEngine.h"
#include "feedback/RingPhaseKernel.h"
#include "mask/DenseLayer.h"
#include "mask/MaskNetwork.h"
#include "mask/MaskPrecision.h"
#include "mask/QuantisedProduct.h"
#include "platform/VectorTarget.h"
#include "tools/maskgen/MaskTensorSet.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>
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
    // The whole gain filter pair in direct form, also where the engine would
    // take the filters' tails through the FFT (176.4 kHz and above).
    bool directGainFilter = false;
};

// CPU seconds per second of audio (this thread's time, so other work on the
// machine costs less accuracy than wall time would), the best of many short
// runs: on a shared machine a long run always meets a neighbour on the same
// core or in the same cache, a short one now and then does not.
double realTimeFactor(const EngineCase& c)
{
    constexpr int blockSize = 512;
    auto engine = std::make_unique<VoiceEngine>();
    ParameterValues parameters;
    parameters.group = c.ensemble ? 1.0f : 0.0f;
    EngineSettings built;
    buildEngineSettings(built, parameters, 0);
    pushEngineSettings(*engine, built);
    engine->allowGainFilterTail = ! c.directGainFilter;
    engine->prepare(c.rate);
    auto left = randomVector(blockSize, 5, -0.5f, 0.5f);
    auto right = randomVector(blockSize, 6, -0.5f, 0.5f);
    const int settle = static_cast<int>(2.0 * c.rate / blockSize); // two seconds
    for (int i = 0; i < settle; ++i) // settle: the first hops skip stages
        engine->process(left.data(), blockSize, c.stereo ? right.data() : nullptr, false);
    const int blocks = static_cast<int>(0.25 * c.rate / blockSize); // a quarter of a second: 94 model steps at 48 kHz
    double best = 1e30;
    for (int run = 0; run < 24; ++run)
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
// Multiply-adds per second on the widest vectors of the active target: many
// independent chains, so the rate is the units' and not one chain's latency.
__attribute__((target("avx2,fma"))) double multiplyAddRateAvx2()
{
    __m256 acc[10];
    for (int i = 0; i < 10; ++i)
        acc[i] = _mm256_set1_ps(static_cast<float>(i));
    const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-4f);
    constexpr int loops = 200000;
    timespec start {}, end {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (int n = 0; n < loops; ++n)
        for (auto& x : acc)
            x = _mm256_fmadd_ps(x, a, b);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    float sink = 0.0f;
    for (auto& x : acc)
        sink += _mm256_cvtss_f32(x);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
    return sink == 12345.0f ? 0.0 : 10.0 * 8.0 * loops / seconds;
}

__attribute__((target("avx512f"))) double multiplyAddRateAvx512()
{
    __m512 acc[12];
    for (int i = 0; i < 12; ++i)
        acc[i] = _mm512_set1_ps(static_cast<float>(i));
    const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(1e-4f);
    constexpr int loops = 200000;
    timespec start {}, end {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (int n = 0; n < loops; ++n)
        for (auto& x : acc)
            x = _mm512_fmadd_ps(x, a, b);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    float sink = 0.0f;
    for (auto& x : acc)
        sink += _mm512_cvtss_f32(x);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
    return sink == 12345.0f ? 0.0 : 12.0 * 16.0 * loops / seconds;
}

double multiplyAddRate(VectorTarget target)
{
    double best = 0.0;
    for (int run = 0; run < 5; ++run)
        best = std::max(best, target == VectorTarget::avx512 ? multiplyAddRateAvx512()
                              : target == VectorTarget::avx2   ? multiplyAddRateAvx2()
                                                               : 0.0);
    return best;
}

// Bytes per second read from a working set of the given size, already in
// cache as far as it fits (the way a kernel finds its tables hop after hop).
__attribute__((target("avx2"))) double readBandwidth(std::size_t bytes)
{
    const std::size_t count = bytes / sizeof(__m256i);
    auto* data = static_cast<__m256i*>(::operator new(count * sizeof(__m256i), std::align_val_t { 64 }));
    for (std::size_t i = 0; i < count; ++i)
        data[i] = _mm256_set1_epi32(static_cast<int>(i));
    double best = 0.0;
    const int passes = static_cast<int>(std::max<std::size_t>(1, (64u << 20) / bytes));
    for (int run = 0; run < 5; ++run)
    {
        __m256i sum[4] = { _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256() };
        timespec start {}, end {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        for (int p = 0; p < passes; ++p)
            for (std::size_t i = 0; i + 4 <= count; i += 4)
                for (int k = 0; k < 4; ++k)
                    sum[k] = _mm256_add_epi32(sum[k], _mm256_load_si256(data + i + static_cast<std::size_t>(k)));
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
        const __m256i total = _mm256_add_epi32(_mm256_add_epi32(sum[0], sum[1]), _mm256_add_epi32(sum[2], sum[3]));
        if (_mm256_extract_epi32(total, 0) == 0x7fffffff)
            std::printf(" ");
        best = std::max(best, static_cast<double>(bytes) * passes / seconds);
    }
    ::operator delete(data, std::align_val_t { 64 });
    return best;
}

// Microseconds of one call after the caches were filled with other data (a
// 64 MB read), as a mask step finds its weights when the rest of the hop and
// other instances have run in between. Best of several.
double coldMicroseconds(const std::function<void()>& call)
{
    static std::vector<std::uint64_t> other((64u << 20) / sizeof(std::uint64_t), 1);
    double best = 1e30;
    for (int run = 0; run < 15; ++run)
    {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < other.size(); i += 8)
            sum += other[i];
        if (sum == 0)
            std::printf(" ");
        const auto start = std::chrono::steady_clock::now();
        call();
        const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

struct MachineBounds
{
    double multiplyAdds = 0.0; // per second
    std::vector<std::pair<std::size_t, double>> bandwidth; // working set, bytes per second

    double bandwidthFor(std::size_t bytes) const
    {
        for (const auto& [size, rate] : bandwidth)
            if (bytes <= size)
                return rate;
        return bandwidth.back().second;
    }
    // Microseconds the arithmetic or the bytes need, whichever is more.
    double boundMicroseconds(double multiplyAddCount, std::size_t bytes) const
    {
        return 1e6 * std::max(multiplyAddCount / multiplyAdds, static_cast<double>(bytes) / bandwidthFor(bytes));
    }
};

// Weights of a live-sized model as training leaves them (evenly spread,
// about 1 / sqrt(fan-in)), so every matrix holds in 8 bits: the figures the
// trained tables will give.
maskgen::MaskTensorSet trainedLikeTensors(int hiddenSize)
{
    maskgen::MaskTensorSet tensors(hiddenSize);
    std::mt19937 random(21);
    auto fill = [&](MaskTensor which, float deviation) {
        std::normal_distribution<float> value(0.0f, deviation);
        for (float& v : tensors.tensor(which))
            v = value(random);
    };
    const float h = static_cast<float>(hiddenSize);
    fill(MaskTensor::inputWeights, 1.0f / std::sqrt(static_cast<float>(maskFeatureCount)));
    for (auto which : { MaskTensor::gru1InputWeights, MaskTensor::gru1HiddenWeights, MaskTensor::gru2InputWeights,
                        MaskTensor::gru2HiddenWeights })
        fill(which, 1.0f / std::sqrt(h));
    fill(MaskTensor::outputWeights, 1.0f / std::sqrt(2.0f * h));
    for (auto which : { MaskTensor::inputBias, MaskTensor::gru1InputBias, MaskTensor::gru1HiddenBias,
                        MaskTensor::gru2InputBias, MaskTensor::gru2HiddenBias, MaskTensor::outputBias })
        fill(which, 0.1f);
    for (float& v : tensors.tensor(MaskTensor::inputStd))
        v = 1.0f;
    return tensors;
}

// Bytes of weights one whole model step reads (the forward and the hidden
// products the engine computes on the hop between), in the active precision.
std::size_t stepWeightBytes(const MaskModel& model)
{
    const bool eightBit = activeMaskPrecision() == MaskPrecision::int8;
    std::size_t bytes = 0;
    for (MaskTensor which : { MaskTensor::inputWeights, MaskTensor::gru1InputWeights, MaskTensor::gru1HiddenWeights,
                              MaskTensor::gru2InputWeights, MaskTensor::gru2HiddenWeights, MaskTensor::outputWeights })
    {
        const auto& quantised = model.quantised(which);
        const auto& sparse = model.sparse(which);
        if (eightBit && !sparse.empty())
        {
            // Each nonzero weight with its column, each listed row and its start.
            bytes += 8 * sparse.nonzeros() + 8 * sparse.listed;
            continue;
        }
        if (which == MaskTensor::inputWeights && eightBit && model.inputColumnLevels() != nullptr)
        {
            bytes += model.tensor(which).size(); // one byte a weight, its input in float
            continue;
        }
        bytes += eightBit && !quantised.empty()
                     ? (quantised.zero ? 0 : (quantised.hasFinePart() ? 2 : 1) * quantisedTileBytes(quantised.rows, quantised.columns))
                           + quantised.floatRowCount * quantised.columns * sizeof(float)
                     : model.tensor(which).size_bytes();
    }
    return bytes;
}
} // namespace

int main()
{
    const EngineCase cases[] = { { "Live", 48000.0, false, false },
                                 { "Ensemble", 48000.0, false, true },
                                 { "stereo", 48000.0, true, false },
                                 { "96 kHz", 96000.0, false, false },
                                 { "192 kHz", 192000.0, false, false },
                                 { "192, direct", 192000.0, false, false, true } };
    std::printf("real-time factor per instance (%s)\n%-14s", vectorTargetName(activeVectorTarget()), "mask");
    for (const auto& c : cases)
        std::printf("%12s", c.name);
    std::printf("\n");
    const MaskPrecision loadedPrecision = activeMaskPrecision();
    for (MaskPrecision precision : { MaskPrecision::int8, MaskPrecision::float32 })
    {
        setMaskPrecisionForTest(precision);
        std::printf("%-14s", maskPrecisionName(precision));
        for (const auto& c : cases)
            std::printf("%12.4f", realTimeFactor(c));
        std::printf("\n");
    }
    setMaskPrecisionForTest(loadedPrecision);
    std::printf("\n");

    MachineBounds bounds;
    bounds.multiplyAdds = multiplyAddRate(activeVectorTarget());
    for (std::size_t kilobytes : { 16, 256, 768, 2048, 4096, 8192, 16384, 32768 })
        bounds.bandwidth.emplace_back(kilobytes << 10, readBandwidth(kilobytes << 10));
    if (bounds.multiplyAdds <= 0.0)
        bounds.multiplyAdds = 1e9; // the baseline: one lane, about one a cycle
    std::printf("bounds here (%s): %.1f G multiply-adds/s; read bandwidth", vectorTargetName(activeVectorTarget()),
                1e-9 * bounds.multiplyAdds);
    for (const auto& [size, rate] : bounds.bandwidth)
        std::printf("  %zu KB: %.0f GB/s", size >> 10, 1e-9 * rate);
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

    // The 8-bit form of the same layer.
    std::vector<std::int8_t> tiles(quantisedTileBytes(rows, columns) + 64);
    auto* alignedTiles = reinterpret_cast<std::int8_t*>((reinterpret_cast<std::uintptr_t>(tiles.data()) + 63) & ~std::uintptr_t { 63 });
    std::vector<float> rowScales(rows);
    std::vector<std::int32_t> offsetSums(rows), floatRows(rows);
    const std::size_t floatRowCount = quantiseMatrix(weights.data(), rows, columns, alignedTiles, rowScales.data(),
                                                     offsetSums.data(), floatRows.data());
    const QuantisedMatrix quantised { alignedTiles, rowScales.data(), offsetSums.data(), rows, columns,
                                      floatRows.data(), floatRowCount };
    std::vector<std::int16_t> inputValues(quantisedVectorValues(columns));
    std::vector<std::uint8_t> inputLow(inputValues.size()), inputHigh(inputValues.size());
    const QuantisedVector quantisedInput { inputValues.data(), inputLow.data(), inputHigh.data() };
    std::vector<std::int32_t> sums(rows);

    struct Kernel
    {
        std::string name;
        std::function<void()> call;
        double multiplyAdds;
        std::size_t bytes;
    };
    const std::vector<Kernel> kernels {
        { "gain filter pair (64 x 1024 taps)",
          [&] { firBlockPair(tapSet.data(), previousTaps.data(), history.data(), taps, out.data(), previousOut.data(), hop); },
          2.0 * hop * taps, (2 * taps + hop + taps + 2 * hop) * sizeof(float) },
        { "suppression gain law (513 bins)",
          [&] { suppressionGainLaw({ reverb.data(), noise.data(), floor.data(), spread.data() }, 1.0f, 1.0f, 30.0f,
                                   gain.data(), bins); },
          bins * 30.0, 5 * bins * sizeof(float) }, // a log and an exp, ten more operations
        { "ring-detector phase (513 bins)",
          [&] { ringPhaseStep(spectrum.data(), power.data(), advance.data(), 0.8f, 100.0f,
                              { phase.data(), prevPhase.data(), smoothed.data(), deviation.data() }, bins); },
          bins * 20.0, 9 * bins * sizeof(float) }, // an arc tangent, ten more operations
        { "design: log (1025 points)", [&] { std::fill(logs.begin(), logs.end(), 0.5f); naturalLogInPlace(logs.data(), 1025); },
          1025 * 10.0, 2 * 1025 * sizeof(float) },
        { "design: exp, cos, sin (1025)", [&] { std::fill(polar.begin(), polar.end(), 0.25f); polarFromLogInPlace(polar.data(), 1025); },
          1025 * 32.0, 4 * 1025 * sizeof(float) },
        // Three real 2048-point transforms, the log and the polar step.
        { "minimum-phase design (whole)", [&] { designer.design(curve, design); },
          3 * 2.5 * 2048 * 11 / 2.0 + 1025 * 42.0, 6 * 2048 * sizeof(float) },
        { "mask dense layer (1152 x 384)",
          [&] { denseLayer(weights.data(), bias.data(), input.data(), rows, columns, dense.data(), weights.data()); },
          double { rows } * columns, std::size_t { rows } * columns * sizeof(float) },
        { "the same layer in 8 bits",
          [&] {
              const float scale = quantiseVector(input.data(), columns, quantised.inputLevels(), quantisedInput);
              quantisedProduct(quantised, quantisedInput, sums.data());
              finishQuantisedProduct(sums.data(), quantised, scale, bias.data(), dense.data());
          },
          double { rows } * columns / 4.0, std::size_t { rows } * columns }, // 8-bit dot products: four a lane
        { "band-history slice (4x40x40)",
          [&] { std::fill(c.begin(), c.end(), 0.0f); gemm4xN(c.data(), 40, a.data(), b.data(), 40, 40, 40); },
          4.0 * 40 * 40, (4 * 40 * 2 + 40 * 40) * sizeof(float) },
    };

    const VectorTarget chosen = activeVectorTarget();
    std::vector<VectorTarget> targets;
    for (VectorTarget t : { VectorTarget::baseline, VectorTarget::avx2, VectorTarget::avx512 })
        if (vectorTargetAvailable(t))
            targets.push_back(t);

    std::printf("%-36s", "us per hop");
    for (VectorTarget t : targets)
        std::printf("%12s", vectorTargetName(t));
    std::printf("%12s%10s\n", "bound", "x bound");
    for (const Kernel& kernel : kernels)
    {
        std::printf("%-36s", kernel.name.c_str());
        double chosenCost = 0.0;
        for (VectorTarget t : targets)
        {
            setVectorTargetForTest(t);
            const double cost = microsecondsPerCall(kernel.call);
            if (t == chosen)
                chosenCost = cost;
            std::printf("%12.2f", cost);
        }
        const double bound = bounds.boundMicroseconds(kernel.multiplyAdds, kernel.bytes);
        std::printf("%12.2f%10.1f\n", bound, chosenCost / bound);
    }
    setVectorTargetForTest(chosen);
    std::printf("(a hop at 48 kHz lasts 1333 us; chosen at load here: %s, 8-bit products: %s;\n"
                " bound and x bound for the chosen target)\n\n",
                vectorTargetName(chosen), quantisedKernelName(activeQuantisedKernel()));

    // One whole step of each model (forward without the cache, plus the
    // hidden products of the hop between), against its weights' bandwidth.
    const maskgen::MaskTensorSet trainedLike = trainedLikeTensors(maskModelShape(MaskModelKind::live).hiddenSize);
    const auto trainedLikeTable = maskgen::scrambleTable(trainedLike, 1);
    MaskModel trainedLikeModel(trainedLike.hiddenSize(), trainedLikeTable, 1);
    trainedLikeModel.ensureLoaded();
    struct StepCase
    {
        const char* name;
        const MaskModel* model;
    };
    const StepCase steps[] = { { "live (embedded)", liveModel() },
                               { "refine (embedded)", refineModel() },
                               { "ensemble (embedded)", ensembleModel() },
                               { "live-sized, trained-like", &trainedLikeModel } };
    std::printf("%-28s%10s%10s%10s%10s%12s%10s\n", "mask step, us", "precision", "step", "MB read", "bound", "x bound",
                "cold");
    std::mt19937 random(4);
    std::uniform_real_distribution<float> featureValue(-1.0f, 1.0f);
    MaskFeatures features {};
    for (float& f : features)
        f = featureValue(random);
    for (const StepCase& step : steps)
    {
        if (step.model == nullptr || !step.model->isLoaded())
            continue;
        MaskNetwork network;
        network.bind(*step.model);
        for (MaskPrecision precision : { MaskPrecision::float32, MaskPrecision::int8 })
        {
            setMaskPrecisionForTest(precision);
            MaskGains gains {};
            const double cost = microsecondsPerCall([&] {
                network.precomputeRecurrent();
                network.forward(features, gains);
            });
            const double cold = coldMicroseconds([&] {
                network.precomputeRecurrent();
                network.forward(features, gains);
            });
            const std::size_t bytes = stepWeightBytes(*step.model);
            const double bound = 1e6 * static_cast<double>(bytes) / bounds.bandwidthFor(bytes);
            std::printf("%-28s%10s%10.1f%10.2f%10.1f%12.1f%10.1f\n", step.name, maskPrecisionName(precision), cost,
                        1e-6 * static_cast<double>(bytes), bound, cost / bound, cold);
        }
    }
    setMaskPrecisionForTest(loadedPrecision);
    std::printf("(Live steps the live model every second hop and the refinement every fourth step;\n"
                " rows that do not hold in 8 bits are computed in float; cold: after a 64 MB read)\n");
    return 0;
}
