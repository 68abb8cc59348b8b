/*
 * Scores a processed recording by how closely its band envelopes follow those of the clean one.
 * Both signals go through resample, then the clean one alone decides which frames count, and
 * bandEnvelopes reads the two signals at that single list of start positions, so they must be
 * aligned in time and share a sample rate. The score slides over the kept frames as if they were
 * adjacent, so a segment can span a removed pause. No state outlives a call.
 */
#pragma once

// Short-time objective intelligibility (STOI) of a processed voice against its
// clean reference, 0..1: both are taken to 10 kHz, cut into 256-sample Hann
// frames (hop 128), grouped into 15 third-octave bands from 150 Hz, and the
// band envelopes of every 384 ms segment are correlated after the processed
// one is scaled to the clean one and clipped at 15 dB of distortion. Frames
// more than 40 dB below the loudest clean frame are left out of both, as the
// pauses carry no speech to understand.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace quillane::bench
{
namespace stoi_detail
{
inline constexpr double rate = 10000.0;
inline constexpr std::size_t frame = 256;
// A power of two, as fft needs. The 256-sample frame is padded with zeros to this size, which puts
// bins 10000 / 512 = 19.5 Hz apart.
inline constexpr std::size_t fftSize = 512;
// The top band is centred on 150 * 2^(14/3) = 3810 Hz and ends near 4277 Hz, below the 4.5 kHz cut
// of resample.
inline constexpr std::size_t bands = 15;
inline constexpr std::size_t segment = 30;
inline constexpr double dynamicRangeDb = 40.0;
inline constexpr double clipDb = -15.0;

// Band-limited resampling by a windowed sinc cut at 4.5 kHz.
inline std::vector<double> resample(const std::vector<float>& x, double fromRate)
{
    const double step = fromRate / rate;
    const double cutoff = 4500.0 / fromRate; // cycles per input sample
    // From 48 kHz the cutoff is 0.09375 and half is 86, so an output sample draws on up to 173
    // inputs, 4.8 inputs further on each time.
    const int half = static_cast<int>(std::ceil(8.0 / cutoff));
    const auto count = static_cast<std::size_t>(static_cast<double>(x.size()) / step);
    std::vector<double> out(count);
    for (std::size_t n = 0; n < count; ++n)
    {
        const double centre = static_cast<double>(n) * step;
        const auto first = static_cast<long>(std::floor(centre)) - half;
        double sum = 0.0;
        // Inputs beyond either end count as zero and the weights are not rescaled, so the result
        // fades slightly at the edges.
        for (long i = std::max(0L, first); i <= first + 2 * half && i < static_cast<long>(x.size()); ++i)
        {
            const double t = static_cast<double>(i) - centre;
            const double u = 2.0 * cutoff * t;
            const double sinc = std::abs(u) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
            // t stays within half + 1 of the centre, so the cosine covers at most one period and
            // the taper never rises again.
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * t / (half + 1));
            sum += x[static_cast<std::size_t>(i)] * 2.0 * cutoff * sinc * window;
        }
        out[n] = sum;
    }
    return out;
}

// In-place radix-2 forward transform without scaling. The size must be a power of two.
inline void fft(std::vector<std::complex<double>>& a)
{
    const std::size_t n = a.size();
    // Bit-reversed reordering: j counts with its bits mirrored, so for n = 8, i = 1 meets j = 4.
    // The i < j test swaps a pair once instead of swapping it back.
    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1)
    {
        const std::complex<double> w = std::polar(1.0, -2.0 * std::numbers::pi / static_cast<double>(length));
        for (std::size_t i = 0; i < n; i += length)
        {
            std::complex<double> wk = 1.0;
            for (std::size_t k = 0; k < length / 2; ++k, wk *= w)
            {
                const auto u = a[i + k], v = a[i + k + length / 2] * wk;
                a[i + k] = u + v;
                a[i + k + length / 2] = u - v;
            }
        }
    }
}

inline std::vector<double> window()
{
    std::vector<double> w(frame);
    // The offset of one leaves out the zero end points of the Hann curve, so the first and last
    // samples still carry weight.
    for (std::size_t i = 0; i < frame; ++i)
        w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i + 1) / (frame + 1));
    return w;
}

// Third-octave band envelopes (bands x frames) of the chosen frames.
inline std::vector<std::vector<double>> bandEnvelopes(const std::vector<double>& x,
                                                      const std::vector<std::size_t>& starts)
{
    const auto w = window();
    std::vector<std::vector<double>> out(bands, std::vector<double>(starts.size()));
    for (std::size_t f = 0; f < starts.size(); ++f)
    {
        std::vector<std::complex<double>> a(fftSize);
        for (std::size_t i = 0; i < frame; ++i)
            a[i] = x[starts[f] + i] * w[i];
        fft(a);
        for (std::size_t b = 0; b < bands; ++b)
        {
            const double centre = 150.0 * std::pow(2.0, static_cast<double>(b) / 3.0);
            const double low = centre * std::pow(2.0, -1.0 / 6.0), high = centre * std::pow(2.0, 1.0 / 6.0);
            double power = 0.0;
            for (std::size_t k = 0; k <= fftSize / 2; ++k)
            {
                const double hz = static_cast<double>(k) * rate / fftSize;
                // The half-open range keeps a bin on a shared edge out of two bands. The lowest
                // band, 133.6 to 168.4 Hz, gets bins 7 and 8.
                if (hz >= low && hz < high)
                    power += std::norm(a[k]);
            }
            out[b][f] = std::sqrt(power);
        }
    }
    return out;
}
} // namespace stoi_detail

inline double shortTimeObjectiveIntelligibility(const std::vector<float>& clean, const std::vector<float>& processed,
                                                double sampleRate = 48000.0)
{
    using namespace stoi_detail;
    const auto x = resample(clean, sampleRate);
    const auto y = resample(processed, sampleRate);
    const std::size_t length = std::min(x.size(), y.size());
    const auto w = window();

    std::vector<std::size_t> allStarts;
    std::vector<double> energiesDb;
    for (std::size_t start = 0; start + frame <= length; start += frame / 2)
    {
        double e = 0.0;
        for (std::size_t i = 0; i < frame; ++i)
            e += (x[start + i] * w[i]) * (x[start + i] * w[i]);
        allStarts.push_back(start);
        // The small offset keeps the logarithm finite: a silent frame reads -300 dB.
        energiesDb.push_back(10.0 * std::log10(e + 1e-30));
    }
    if (allStarts.empty())
        return 0.0;
    const double loudest = *std::max_element(energiesDb.begin(), energiesDb.end());
    std::vector<std::size_t> starts;
    for (std::size_t f = 0; f < allStarts.size(); ++f)
        if (energiesDb[f] > loudest - dynamicRangeDb)
            starts.push_back(allStarts[f]);
    // A segment needs 30 kept frames; with fewer there is nothing to correlate and the score is 0.
    if (starts.size() < segment)
        return 0.0;

    const auto cx = bandEnvelopes(x, starts);
    const auto cy = bandEnvelopes(y, starts);
    // 1 + 10^(15/20) = 6.62, the largest multiple of the clean envelope that the processed one may
    // reach.
    const double clip = 1.0 + std::pow(10.0, -clipDb / 20.0);
    double total = 0.0;
    std::size_t count = 0;
    // Segments advance by one frame: 100 kept frames give 71 segments, or 1065 correlations over
    // the 15 bands.
    for (std::size_t end = segment; end <= starts.size(); ++end)
        for (std::size_t b = 0; b < bands; ++b)
        {
            double ex = 0.0, ey = 0.0;
            for (std::size_t f = end - segment; f < end; ++f)
            {
                ex += cx[b][f] * cx[b][f];
                ey += cy[b][f] * cy[b][f];
            }
            // Matching energy per band and segment makes the score ignore level changes slower
            // than a segment. A silent processed band stays zero.
            const double scale = std::sqrt(ex / (ey + 1e-30));
            std::vector<double> xs(segment), ys(segment);
            double mx = 0.0, my = 0.0;
            for (std::size_t i = 0; i < segment; ++i)
            {
                const std::size_t f = end - segment + i;
                xs[i] = cx[b][f];
                // Clipping limits upward excursions only: with a clean value of 0.1, a scaled 1.0
                // becomes 0.662, so one burst cannot dominate the correlation.
                ys[i] = std::min(cy[b][f] * scale, cx[b][f] * clip);
                mx += xs[i] / segment;
                my += ys[i] / segment;
            }
            double sxy = 0.0, sxx = 0.0, syy = 0.0;
            for (std::size_t i = 0; i < segment; ++i)
            {
                sxy += (xs[i] - mx) * (ys[i] - my);
                sxx += (xs[i] - mx) * (xs[i] - mx);
                syy += (ys[i] - my) * (ys[i] - my);
            }
            // A flat envelope has no variance; the offset then yields 0 instead of a division by
            // zero, and that 0 still counts in the mean.
            total += sxy / (std::sqrt(sxx * syy) + 1e-30);
            ++count;
        }
    return count == 0 ? 0.0 : total / static_cast<double>(count);
}
} // namespace quillane::bench
