/*
 * Checks loopNotchSpectrumStep against a scalar loop written out in the test, on each vector
 * target the sweep supplies, with minimum tracking off and on. The expected arrays begin as copies
 * of the same random state the kernel receives, so all five outputs can be compared bin by bin
 * after one step. The kernel is then run on spectra holding one infinite value and must return
 * false for them.
 */
#include "feedback/LoopNotchSpectrumKernel.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
TEST(LoopNotchSpectrumKernel, FollowsThePlainLoopAndRefusesANonFiniteSpectrumOnEveryVectorTarget)
{
    constexpr int32_t bins = 60;
    // Both ends are inclusive, so 45 bins are processed. Bins 0 to 2 and 48 to 59 act as guards:
    // the comparison covers them too, and they must keep their starting values.
    constexpr int32_t first = 3, last = 47; // an odd run off the vector grid
    const LoopNotchPhaseScale scale { 0.9f, 0.318f, 11.7f };
    std::mt19937 generator(19u);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        for (bool tracksMinima : { false, true })
        {
            std::vector<float> spectrum(2 * bins);
            for (auto& x : spectrum)
                x = value(generator);
            // With power 0 the 1e-20 term gives 10 * log10(1e-20) = -200 dB instead of minus
            // infinity.
            spectrum[2 * 5] = spectrum[2 * 5 + 1] = 0.0f; // a silent bin
            std::vector<float> level(bins, -200.0f), phase(bins), hz(bins), smooth(bins), minimum(bins);
            for (int32_t k = 0; k < bins; ++k)
            {
                phase[k] = value(generator);
                smooth[k] = std::abs(value(generator));
                minimum[k] = 10.0f * value(generator);
            }
            auto expectedLevel = level, expectedPhase = phase, expectedHz = hz, expectedSmooth = smooth,
                 expectedMinimum = minimum;
            for (int32_t k = first; k <= last; ++k)
            {
                const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
                const float power = re * re + im * im;
                expectedLevel[k] = 10.0f * std::log10(power + 1e-20f);
                const float p = std::atan2(im, re);
                float d = p - expectedPhase[k] - scale.advancePerBin * static_cast<float>(k);
                // Wraps the deviation into -pi to pi. For d = 4, (4 + 3.1416) / 6.2832 is 1.14,
                // its floor is 1, and d becomes -2.28.
                d = d - 6.28318531f * std::floor((d + 3.14159265f) / 6.28318531f);
                // Stored only now, because the deviation above needs the phase of the hop before.
                expectedPhase[k] = p;
                expectedHz[k] = (static_cast<float>(k) + d * scale.phaseToBins) * scale.binHz;
                expectedSmooth[k] = 0.8f * expectedSmooth[k] + 0.2f * power;
                if (tracksMinima)
                    expectedMinimum[k] = std::min(expectedMinimum[k], 10.0f * std::log10(expectedSmooth[k] + 1e-20f));
            }
            ASSERT_TRUE(loopNotchSpectrumStep(spectrum.data(), first, last, scale, tracksMinima,
                                              { level.data(), phase.data(), hz.data(), smooth.data(), minimum.data() }));
            for (int32_t k = 0; k < bins; ++k)
            {
                ASSERT_NEAR(level[k], expectedLevel[k], 1e-4f) << k;
                ASSERT_NEAR(phase[k], expectedPhase[k], 1e-6f) << k;
                ASSERT_NEAR(hz[k], expectedHz[k], 1e-3f) << k;
                ASSERT_NEAR(smooth[k], expectedSmooth[k], 1e-5f) << k;
                ASSERT_NEAR(minimum[k], expectedMinimum[k], 1e-4f) << k;
            }

            // One overflowing bin anywhere in the run, the last included.
            for (int32_t bad : { first, 20, last })
            {
                auto broken = spectrum;
                broken[2 * bad] = std::numeric_limits<float>::infinity();
                EXPECT_FALSE(loopNotchSpectrumStep(broken.data(), first, last, scale, tracksMinima,
                                                   { level.data(), phase.data(), hz.data(), smooth.data(),
                                                     minimum.data() }))
                    << bad;
            }
        }
    });
}
} // namespace quillane
