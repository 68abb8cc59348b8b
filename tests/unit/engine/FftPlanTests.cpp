/*
 * Checks the in-place real FFT against a direct DFT, signals with known spectra and its own round
 * trip. Buffers hold 2N floats: forward takes N samples from the lower half and leaves N/2 + 1
 * interleaved complex bins in the first N + 2 elements, and inverse turns those back into N
 * samples scaled by 1/N. The parameterised tests repeat this for sizes 16 to 8192, while the plain
 * ones cover invalid orders, moves and plans built on several threads.
 */
#include "dsp/FftPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace quillane
{
namespace
{
// Returns 2n elements with the samples in the lower half and zeros above, as the in-place
// transforms need room for n + 2 values. The same seed gives the same signal, so failures repeat.
std::vector<float> randomSignal(int n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> signal(static_cast<std::size_t>(2 * n), 0.0f);
    for (int i = 0; i < n; ++i)
        signal[i] = distribution(generator);
    return signal;
}

// The layout computed by the definition, in double precision.
std::vector<double> naiveSpectrum(const std::vector<float>& signal, int n)
{
    // One period of each function is enough, because the phase k * t is reduced modulo n below.
    // With n = 16, k = 3 and t = 7, 21 becomes 5, the same angle less one full turn.
    std::vector<double> cosine(n), sine(n);
    for (int i = 0; i < n; ++i)
    {
        cosine[i] = std::cos(2.0 * std::numbers::pi * i / n);
        sine[i] = std::sin(2.0 * std::numbers::pi * i / n);
    }
    std::vector<double> spectrum(static_cast<std::size_t>(n + 2), 0.0);
    for (int k = 0; k <= n / 2; ++k)
    {
        double re = 0.0, im = 0.0;
        for (int t = 0; t < n; ++t)
        {
            const auto phase = static_cast<std::size_t>((static_cast<long long>(k) * t) % n);
            re += signal[t] * cosine[phase];
            im -= signal[t] * sine[phase];
        }
        spectrum[2 * k] = re;
        // The sine terms of DC and Nyquist vanish for real input, but the computed table holds
        // tiny residues at half a turn, so the zero is set outright.
        spectrum[2 * k + 1] = (k == 0 || k == n / 2) ? 0.0 : im;
    }
    return spectrum;
}

class FftPlanSizes : public ::testing::TestWithParam<int>
{
protected:
    int order() const { return GetParam(); }
    int size() const { return 1 << GetParam(); }
};

TEST_P(FftPlanSizes, ForwardMatchesNaiveDft)
{
    FftPlan plan(order());
    ASSERT_TRUE(plan.isValid());
    ASSERT_EQ(plan.getSize(), size());

    const int n = size();
    auto buffer = randomSignal(n, 1234u + static_cast<unsigned>(n));
    const auto expected = naiveSpectrum(buffer, n);
    plan.forward(buffer.data());

    // Float rounding grows with the spectrum's magnitude (about sqrt(N/3) here)
    // and slowly with the number of stages.
    const double tolerance = 1e-7 * std::sqrt(static_cast<double>(n)) * order();
    // For N = 1024 the tolerance is 1e-7 * 32 * 10 = 3.2e-5.
    for (int i = 0; i < n + 2; ++i)
        ASSERT_NEAR(buffer[i], expected[i], tolerance) << "element " << i << " of " << n;
    // These two must be exactly zero, which the loop's tolerance alone would not prove.
    EXPECT_EQ(buffer[1], 0.0f);
    EXPECT_EQ(buffer[n + 1], 0.0f);
}

TEST_P(FftPlanSizes, RoundTripRestoresSignalAndClearsUpperHalf)
{
    FftPlan plan(order());
    const int n = size();
    const auto original = randomSignal(n, 99u + static_cast<unsigned>(n));
    auto buffer = original;
    std::fill(buffer.begin() + n, buffer.end(), 7.0f); // scribble the spare half

    plan.forward(buffer.data());
    plan.inverse(buffer.data());

    for (int i = 0; i < n; ++i)
        ASSERT_NEAR(buffer[i], original[i], 2e-6f) << "sample " << i << " of " << n;
    // Exact comparison, since inverse must clear the upper half itself: neither the 7s written
    // there nor the bins left by forward may remain.
    for (int i = n; i < 2 * n; ++i)
        ASSERT_EQ(buffer[i], 0.0f) << "element " << i << " of " << n;
}

TEST_P(FftPlanSizes, ImpulseGivesUnitRealPartsAndExactZeroPadding)
{
    FftPlan plan(order());
    const int n = size();
    std::vector<float> buffer(static_cast<std::size_t>(2 * n), 0.0f);
    // An impulse at time zero has phase 0 at every frequency, so each bin is 1 + 0i at any size.
    buffer[0] = 1.0f;
    buffer[n + 1] = 5.0f; // must be overwritten

    plan.forward(buffer.data());

    for (int k = 0; k <= n / 2; ++k)
    {
        ASSERT_NEAR(buffer[2 * k], 1.0f, 1e-6f) << "bin " << k;
        ASSERT_NEAR(buffer[2 * k + 1], 0.0f, 1e-6f) << "bin " << k;
    }
    EXPECT_EQ(buffer[1], 0.0f);
    EXPECT_EQ(buffer[n + 1], 0.0f);
}

// One bin of amplitude N/2 is a unit cosine; DC and Nyquist carry N. Values in
// elements 1 and N + 1 must be ignored.
TEST_P(FftPlanSizes, InverseScalesByOneOverN)
{
    FftPlan plan(order());
    const int n = size();
    // Even the smallest size, 16, gives bin 2, which stays clear of DC and Nyquist. Its real part
    // then sits in element 4 and the Nyquist value in element 16.
    const int k = n / 8;

    std::vector<float> buffer(static_cast<std::size_t>(2 * n), 0.0f);
    buffer[0] = 0.5f * static_cast<float>(n);
    buffer[1] = 123.0f;
    buffer[2 * k] = 0.5f * static_cast<float>(n);
    buffer[n] = 0.25f * static_cast<float>(n);
    buffer[n + 1] = -321.0f;

    plan.inverse(buffer.data());

    for (int t = 0; t < n; ++t)
    {
        // DC and Nyquist count once, giving 0.5 and an alternating 0.25, while the middle bin
        // counts twice with its mirror image, giving amplitude 1. For N = 16, sample 0 is 1.75 and
        // sample 1 is 0.5 + 0.7071 - 0.25 = 0.9571.
        const double expected = 0.5 + std::cos(2.0 * std::numbers::pi * k * t / n) + 0.25 * (t % 2 == 0 ? 1.0 : -1.0);
        ASSERT_NEAR(buffer[t], expected, 2e-6) << "sample " << t << " of " << n;
    }
}

// The upper end of Range is exclusive, so orders 4 to 13 run, named 16Points to 8192Points.
INSTANTIATE_TEST_SUITE_P(EverySizeTheEngineUses, FftPlanSizes, ::testing::Range(4, 14),
                         [](const ::testing::TestParamInfo<int>& sizeInfo) { return std::to_string(1 << sizeInfo.param) + "Points"; });

TEST(FftPlan, OrderOutsideRangeGivesInvalidPlanThatOutputsZeros)
{
    for (int order : { 0, -3, FftPlan::maxOrder + 1 })
    {
        FftPlan plan(order);
        EXPECT_FALSE(plan.isValid()) << "order " << order;
    }

    // A moved-from plan is invalid too, and must stay safe to call.
    FftPlan source(4);
    FftPlan moved(std::move(source));
    ASSERT_TRUE(moved.isValid());
    EXPECT_FALSE(source.isValid()); // NOLINT(bugprone-use-after-move)
    // Starting from ones shows that the invalid plan writes zeros rather than returning early with
    // the buffer unchanged.
    std::vector<float> buffer(32, 1.0f);
    source.forward(buffer.data()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(buffer[0], 0.0f);
    EXPECT_EQ(buffer[1], 0.0f);
}

TEST(FftPlan, MoveAssignmentTakesOverThePlan)
{
    FftPlan plan(5);
    // The target already holds a 32-point plan, so the assignment has to replace a live plan, not
    // fill an empty one.
    plan = FftPlan(6);
    ASSERT_TRUE(plan.isValid());
    EXPECT_EQ(plan.getOrder(), 6);
    EXPECT_EQ(plan.getSize(), 64);

    std::vector<float> buffer(128, 0.0f);
    std::fill_n(buffer.begin(), 64, 2.0f);
    plan.forward(buffer.data());
    // The 64 samples of 2 add up to 128 in the DC bin and cancel in the others, whose last element
    // is 65.
    EXPECT_NEAR(buffer[0], 128.0f, 1e-4f);
    for (int i = 2; i < 66; ++i)
        EXPECT_NEAR(buffer[i], 0.0f, 1e-4f) << "element " << i;
}

// Plans are built by the preparation of many engines, possibly on several host
// threads at once; the planner must be serialised.
TEST(FftPlan, PlansBuiltOnSeveralThreadsAtOnceAllWork)
{
    constexpr int threadCount = 8;
    // Sized before the threads start and never resized, so each thread can count in its own
    // element without a lock.
    std::vector<int> failures(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([t, &failures] {
            for (int order = 4; order <= 12; ++order)
            {
                // Odd threads run one order higher, 5 to 13 instead of 4 to 12, so different sizes
                // are built side by side. A new plan each round also mixes construction and
                // destruction with transforms on other threads.
                FftPlan plan(order + (t % 2));
                const int n = plan.getSize();
                auto buffer = randomSignal(n, static_cast<unsigned>(t * 100 + order));
                const auto original = buffer;
                plan.forward(buffer.data());
                plan.inverse(buffer.data());
                for (int i = 0; i < n; ++i)
                    if (std::abs(buffer[i] - original[i]) > 2e-6f)
                        ++failures[t];
            }
        });
    // Joining first makes the counts complete and visible here before they are read.
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}
} // namespace
} // namespace quillane
