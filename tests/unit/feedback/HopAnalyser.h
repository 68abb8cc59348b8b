/*
 * Turns a stream of hops into the spectrum, bin powers and pitch that a test can hand to the
 * reducer. Each analyse() call slides the sample history, windows and transforms it, and updates
 * the smoothed power that later pitch estimates read. The accessors return the state after the
 * latest call, and the next call overwrites the data behind the pointers.
 */
#pragma once

#include "dsp/FftPlan.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quillane::test
{
// The engine's hop analysis as the reducer sees it: the newest fftSize samples
// under the asymmetric square-root Hann window, an unscaled real FFT, bin
// powers, and the harmonic-comb pitch estimate every fourth hop on the 6 ms
// smoothed power of the previous hop.
class HopAnalyser
{
public:
    HopAnalyser(float sampleRate, int fftOrder, int hopSize)
        : rate(sampleRate), n(1 << fftOrder), hop(hopSize), bins(n / 2 + 1), plan(fftOrder),
          history(static_cast<std::size_t>(n), 0.0f), window(static_cast<std::size_t>(n)),
          buffer(static_cast<std::size_t>(2 * n), 0.0f), spectrumData(static_cast<std::size_t>(n + 2), 0.0f),
          powerData(static_cast<std::size_t>(bins), 0.0f), fastPower(static_cast<std::size_t>(bins), 0.0f),
          logPower(static_cast<std::size_t>(bins), 0.0f)
    {
        const double pi = std::numbers::pi;
        const int m = n - hop;
        // A sine rise over the older n - hop samples, then a cosine fall over the newest hop: with
        // n = 1024 and hop = 64, 960 samples up and 64 down.
        for (int i = 0; i < m; ++i)
            window[i] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * pi * i / (2.0 * m))));
        for (int j = 0; j < hop; ++j)
            window[m + j] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * pi * (hop + j) / (2.0 * hop))));
        fastKeep = std::exp(-(static_cast<float>(hop) / rate) / 0.006f);
    }

    // Takes the hop's `hop` new samples and analyses the window.
    void analyse(const float* samples)
    {
        std::move(history.begin() + hop, history.end(), history.begin());
        std::copy(samples, samples + hop, history.end() - hop);
        for (int i = 0; i < n; ++i)
            buffer[i] = history[i] * window[i];
        std::fill(buffer.begin() + n, buffer.end(), 0.0f);
        plan.forward(buffer.data());
        std::copy(buffer.begin(), buffer.begin() + n + 2, spectrumData.begin());
        for (int k = 0; k < bins; ++k)
        {
            const float re = spectrumData[2 * k];
            const float im = spectrumData[2 * k + 1];
            powerData[k] = re * re + im * im;
        }
        // Must run before the smoothing below, or the estimate would include this hop's power. The
        // first estimate comes on the fourth call; until then pitch and clarity stay 0.
        if (++pitchCounter % 4 == 0)
            estimatePitch();
        for (int k = 0; k < bins; ++k)
            fastPower[k] = (1.0f - fastKeep) * powerData[k] + fastKeep * fastPower[k];
    }

    const float* spectrum() const { return spectrumData.data(); }
    const float* power() const { return powerData.data(); }
    float pitchHz() const { return pitch; }
    float pitchClarity() const { return clarity; }
    int numBins() const { return bins; }
    float binHz() const { return rate / static_cast<float>(n); }

private:
    void estimatePitch()
    {
        const float binWidth = binHz();
        const int half = n / 2;
        const float fmax = std::min(0.45f * rate, 4000.0f);
        // The highest point read lies half a candidate (350 Hz) above fmax, plus a neighbour for
        // interpolation: at 48 kHz and n = 1024, 4350 / 46.875 gives 92, so 96 bins get a
        // logarithm.
        const int limit = static_cast<int>((350.0f + fmax) / binWidth) + 4;
        const int count = limit <= half ? limit : half + 1;
        for (int k = 0; k < count; ++k)
            logPower[k] = std::log10(std::max(1e-20f, fastPower[k]));
        if (limit <= half)
            logPower[half] = std::log10(std::max(1e-20f, fastPower[half]));
        auto at = [&](float x) {
            const int i = static_cast<int>(x);
            if (i + 1 > half)
                return logPower[half];
            return logPower[i] + (logPower[i + 1] - logPower[i]) * (x - static_cast<float>(i));
        };

        float best = 0.0f;
        float chosen = 0.0f;
        for (float f = 70.0f; f <= 700.0f; f *= 1.0293f)
        {
            float score = 0.0f;
            if (f < fmax)
            {
                float sum = 0.0f;
                int added = 0;
                for (float m = f; added < 30; m += f)
                {
                    // Each harmonic counts by its height over the mean of the points halfway to
                    // its neighbours, so a flat spectrum scores 0. A candidate an octave too high
                    // has true harmonics at those halfway points, and one an octave too low has
                    // every other tooth in a valley; both lose score.
                    sum += at(m / binWidth) - 0.5f * (at((m - 0.5f * f) / binWidth) + at((m + 0.5f * f) / binWidth));
                    ++added;
                    if (!(m + f < fmax))
                        break;
                }
                score = sum / static_cast<float>(added);
            }
            if (score > best)
            {
                best = score;
                chosen = f;
            }
        }
        pitch = chosen;
        // Scores are in log10 of power, so 1 means the harmonics stand 10 dB clear on average.
        // With no positive score, as in silence, pitch and clarity are both 0.
        clarity = std::min(1.0f, std::max(0.0f, best));
    }

    // n and bins must stay declared before the buffers, whose sizes are computed from them.
    float rate;
    int n;
    int hop;
    int bins;
    FftPlan plan;
    std::vector<float> history, window, buffer, spectrumData, powerData, fastPower, logPower;
    float fastKeep = 0.0f;
    int pitchCounter = 0;
    float pitch = 0.0f;
    float clarity = 0.0f;
};
} // namespace quillane::test
