#include "tools/maskgen/VoiceMaskConstruction.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quillane::maskgen
{
namespace
{
constexpr double dbToLogit = 0.11512925464970229; // ln 10 / 20

// Natural range of each feature: the normalisation maps it to about -1..1.
struct FeatureRange
{
    int first;
    int count;
    double low;
    double high;
};

constexpr FeatureRange featureRanges[] = {
    { 0, 32, -80.0, 0.0 },   // band level against the total
    { 32, 1, -80.0, 0.0 },   // total level against its falling peak
    { 33, 96, -20.0, 50.0 }, // band level against reverberation A, noise estimate, noise floor
    { 129, 32, -50.0, 0.0 }, // level of the mean suppression gain
    { 161, 32, -30.0, 30.0 }, // band level change
    { 193, 7, -3.0, 2.3 },   // ln decay time (0.05 s .. 10 s)
    { 200, 32, 0.0, 2.0 },   // ln(1 + ring score)
    { 232, 32, -20.0, 50.0 }, // band level against reverberation B
    { 264, 32, -30.0, 0.0 }, // flatness
};

// Per-band unit layout of the three hidden layers.
constexpr int denseUnitsPerBand = 5; // suppression carrier, then one penalty ramp per ratio
constexpr int gru1UnitsPerBand = 4;  // suppression carrier, relief of groups 0, 1, 2

// Ratio features of a band in dense-unit order (dense units 1..4 of the band).
constexpr int ratioFeatures[4] = { featureLevelAgainstReverbA, featureLevelAgainstReverbB,
                                   featureLevelAgainstNoiseEstimate, featureLevelAgainstNoiseFloor };
// Which of those ratios each output group's relief listens to.
constexpr bool groupUsesRatio[maskOutputGroupCount][4] = {
    { true, true, true, true },   // group 0: every estimate
    { true, true, false, false }, // group 1: reverberation
    { false, false, true, true }, // group 2: noise
};

// Geometric knot families (first centre a, ratio r) found to fit best for each
// unit count; widths are half the distance of the centre from 0 dB.
struct KnotFamily
{
    double first;
    double ratio;
};

KnotFamily knotFamily(int units)
{
    switch (units)
    {
        case 1: return { 2.5, 1.0 };
        case 2: return { 1.5, 5.0 };
        case 3: return { 1.0, 3.5 };
        case 4: return { 0.8, 2.6 };
        case 5: return { 0.6, 2.3 };
        case 6: return { 0.5, 2.1 };
        default: break;
    }
    throw std::invalid_argument("unsupported knee unit count");
}

double logistic(double x) noexcept
{
    return 1.0 / (1.0 + std::exp(-x));
}

// Solves the n x n system a x = b in place (Gaussian elimination with pivoting).
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b)
{
    const std::size_t n = b.size();
    for (std::size_t c = 0; c < n; ++c)
    {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::abs(a[r][c]) > std::abs(a[pivot][c]))
                pivot = r;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        for (std::size_t r = 0; r < n; ++r)
        {
            if (r == c)
                continue;
            const double f = a[r][c] / a[c][c];
            for (std::size_t k = c; k < n; ++k)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = b[i] / a[i][i];
    return x;
}

class Builder
{
public:
    Builder(int hiddenSize, const VoiceMaskLaw& lawToBuild)
        : tensors(hiddenSize), h(static_cast<std::size_t>(hiddenSize)), law(lawToBuild)
    {
        for (int g = 0; g < maskOutputGroupCount; ++g)
        {
            knees[g] = fitKnee(law.kneeUnits[static_cast<std::size_t>(g)], law.capLogit);
            kneeOffset[g] = gru2UnitsPerBand;
            gru2UnitsPerBand += law.kneeUnits[static_cast<std::size_t>(g)];
        }
        const int unitsPerBand = std::max({ denseUnitsPerBand, gru1UnitsPerBand, gru2UnitsPerBand });
        const auto needed = static_cast<std::size_t>(maskBandCount * unitsPerBand);
        if (needed > h)
            throw std::invalid_argument("hidden size too small for the construction");
    }

    MaskTensorSet build()
    {
        setNormalisation();
        setPassThroughGates();
        for (int band = 0; band < maskBandCount; ++band)
        {
            buildDenseUnits(band);
            buildGru1Units(band);
            buildGru2Units(band);
            buildOutputs(band);
        }
        return std::move(tensors);
    }

private:
    void setNormalisation()
    {
        for (const auto& range : featureRanges)
            for (int i = range.first; i < range.first + range.count; ++i)
            {
            {
                setBias(MaskTensor::inputMean, static_cast<std::size_t>(i), 0.5 * (range.low + range.high));
                setBias(MaskTensor::inputStd, static_cast<std::size_t>(i), 0.5 * (range.high - range.low));
            }
            }
    }

    // Update gates shut (z about 4e-11) in both layers, reset gates and hidden
    // weights 0: each layer's state is tanh of its input's affine map.
    void setPassThroughGates()
    {
        for (std::size_t i = 0; i < h; ++i)
        {
            setBias(MaskTensor::gru1InputBias, h + i, passThroughGateBias);
            setBias(MaskTensor::gru2InputBias, h + i, passThroughGateBias);
        }
    }

    void set(MaskTensor which, std::size_t row, std::size_t column, double value)
    {
        tensors.at(which, row, column) = static_cast<float>(value);
    }

    void setBias(MaskTensor which, std::size_t row, double value) { set(which, row, 0, value); }

    // Dense unit = tanh(a x feature + b) in the feature's own units.
    void addDenseTerm(std::size_t unit, int feature, double a)
    {
        const auto f = static_cast<std::size_t>(feature);
        const double mean = tensors.at(MaskTensor::inputMean, f);
        const double deviation = tensors.at(MaskTensor::inputStd, f);
        tensors.at(MaskTensor::inputWeights, unit, f) += static_cast<float>(a * deviation);
        tensors.at(MaskTensor::inputBias, unit) += static_cast<float>(a * mean);
    }

    void buildDenseUnits(int band)
    {
        const auto base = static_cast<std::size_t>(band * denseUnitsPerBand);
        addDenseTerm(base, featureSuppressionLevel + band, carrierScale);
        for (int r = 0; r < 4; ++r)
        {
            // +1 when the band sits in its interference, -1 when it stands clear.
            const std::size_t unit = base + 1 + static_cast<std::size_t>(r);
            addDenseTerm(unit, ratioFeatures[r] + band, -1.0 / reliefWidthDb);
            tensors.at(MaskTensor::inputBias, unit) += static_cast<float>(reliefCentreDb / reliefWidthDb);
        }
    }

    void buildGru1Units(int band)
    {
        const auto denseBase = static_cast<std::size_t>(band * denseUnitsPerBand);
        const auto base = static_cast<std::size_t>(band * gru1UnitsPerBand);
        const std::size_t nRow = 2 * h;
        tensors.at(MaskTensor::gru1InputWeights, nRow + base, denseBase) = 1.0f; // carrier
        for (int g = 0; g < maskOutputGroupCount; ++g)
        {
            // tanh(saturation x sum of (1 + d_i) / 2): 0 when every ratio stands
            // clear, near 1 as soon as one does not.
            const std::size_t row = nRow + base + 1 + static_cast<std::size_t>(g);
            for (int r = 0; r < 4; ++r)
            {
                if (!groupUsesRatio[g][r])
                    continue;
                const std::size_t ramp = denseBase + 1 + static_cast<std::size_t>(r);
                set(MaskTensor::gru1InputWeights, row, ramp, 0.5 * reliefSaturation);
                tensors.at(MaskTensor::gru1InputBias, row) += static_cast<float>(0.5 * reliefSaturation);
            }
        }
    }

    std::size_t gru2Unit(int band, int group, int knot) const
    {
        return static_cast<std::size_t>(band * gru2UnitsPerBand + kneeOffset[group] + knot);
    }

    // Knee unit j of group g: tanh((x - mu_j) / w_j), with
    // x = scale x s + reliefMax x (1 - relief unit), s = carrier / carrierScale.
    void buildGru2Units(int band)
    {
        const auto base1 = static_cast<std::size_t>(band * gru1UnitsPerBand);
        const std::size_t nRow = 2 * h;
        for (int g = 0; g < maskOutputGroupCount; ++g)
        {
            const KneeFit& knee = knees[g];
            for (int j = 0; j < knee.units; ++j)
            {
                const double mu = knee.centres[static_cast<std::size_t>(j)];
                const double w = knee.widths[static_cast<std::size_t>(j)];
                const std::size_t row = nRow + gru2Unit(band, g, j);
                const std::size_t reliefUnit = base1 + 1 + static_cast<std::size_t>(g);
                set(MaskTensor::gru2InputWeights, row, base1, law.suppressionScale / (carrierScale * w));
                set(MaskTensor::gru2InputWeights, row, reliefUnit, -reliefMaxDb / w);
                setBias(MaskTensor::gru2InputBias, row, (reliefMaxDb - mu) / w);
            }
        }
    }

    // Output logit = c0 + ln10/20 x + sum_j c_j (1 + knee_j) / 2.
    void buildOutputs(int band)
    {
        const auto base1 = static_cast<std::size_t>(band * gru1UnitsPerBand);
        for (int g = 0; g < maskOutputGroupCount; ++g)
        {
            const KneeFit& knee = knees[g];
            const auto row = static_cast<std::size_t>(g * maskBandCount + band);
            const std::size_t reliefUnit = base1 + 1 + static_cast<std::size_t>(g);
            set(MaskTensor::outputWeights, row, base1, dbToLogit * law.suppressionScale / carrierScale);
            set(MaskTensor::outputWeights, row, reliefUnit, -dbToLogit * reliefMaxDb);
            double bias = knee.offset + dbToLogit * reliefMaxDb;
            for (int j = 0; j < knee.units; ++j)
            {
                const double c = knee.amplitudes[static_cast<std::size_t>(j)];
                set(MaskTensor::outputWeights, row, h + gru2Unit(band, g, j), 0.5 * c);
                bias += 0.5 * c;
            }
            setBias(MaskTensor::outputBias, row, bias);
        }
    }

    MaskTensorSet tensors;
    std::size_t h;
    VoiceMaskLaw law;
    KneeFit knees[maskOutputGroupCount];
    int kneeOffset[maskOutputGroupCount] {};
    int gru2UnitsPerBand = 0;
};
} // namespace

VoiceMaskLaw shippedLaw(MaskModelKind kind) noexcept
{
    switch (kind)
    {
        // 12 units per band in each layer: four knee units per group.
        case MaskModelKind::live: return { 1.0, 9.5, { 4, 4, 4 } };
        // 8 units per band: the voice group keeps four knee units. Deeper by a
        // quarter in dB, and a logit above the main models' at rest, so that
        // where the voice stands clear it never lies below them.
        case MaskModelKind::refine: return { 1.25, 10.5, { 4, 2, 2 } };
        // 16 units per band: five knee units per group.
        case MaskModelKind::lookahead:
        case MaskModelKind::ensemble: return { 1.0, 9.5, { 5, 5, 5 } };
    }
    return { 1.0, 9.5, { 4, 4, 4 } };
}

double reliefDb(std::span<const double> ratiosDb) noexcept
{
    double sum = 0.0;
    for (double ratio : ratiosDb)
        sum += logistic(2.0 * (reliefCentreDb - ratio) / reliefWidthDb);
    return reliefMaxDb * (1.0 - std::tanh(reliefSaturation * sum));
}

double KneeFit::logit(double x) const noexcept
{
    double u = offset + dbToLogit * x;
    for (int j = 0; j < units; ++j)
    {
        const auto i = static_cast<std::size_t>(j);
        u += amplitudes[i] * 0.5 * (1.0 + std::tanh((x - centres[i]) / widths[i]));
    }
    return u;
}

KneeFit fitKnee(int units, double capLogit)
{
    // Target: the logit of a gain of exactly min(0, x) dB, capped at capLogit
    // where the gain reaches 1. Weighted least squares on the logit with the
    // weight (dG/du)^2 of the gain in dB, so the fit is even in dB; the region
    // x >= 0 (the voice left alone) is held firmly at the cap.
    const KnotFamily family = knotFamily(units);
    KneeFit fit;
    fit.units = units;
    for (int j = 0; j < units; ++j)
    {
        const auto i = static_cast<std::size_t>(j);
        fit.centres[i] = -family.first * std::pow(family.ratio, j);
        fit.widths[i] = -0.5 * fit.centres[i];
    }

    const auto n = static_cast<std::size_t>(units) + 1;
    std::vector<std::vector<double>> normal(n, std::vector<double>(n, 0.0));
    std::vector<double> rhs(n, 0.0);
    std::vector<double> basis(n);
    for (int step = 0; step <= 1150; ++step)
    {
        const double x = -65.0 + 0.1 * step;
        double target;
        double weight;
        if (x >= 0.0)
        {
            target = capLogit;
            weight = 50.0;
        }
        else
        {
            const double g = std::pow(10.0, x / 20.0);
            const double logit = std::min(capLogit, std::log(g / (1.0 - g)));
            target = logit - dbToLogit * x;
            const double slope = 8.685889638065035 * (1.0 - logistic(logit));
            weight = slope * slope;
        }
        basis[0] = 1.0;
        for (int j = 0; j < units; ++j)
        {
            const auto i = static_cast<std::size_t>(j);
            basis[i + 1] = 0.5 * (1.0 + std::tanh((x - fit.centres[i]) / fit.widths[i]));
        }
        for (std::size_t a = 0; a < n; ++a)
        {
            rhs[a] += weight * basis[a] * target;
            for (std::size_t b = 0; b < n; ++b)
                normal[a][b] += weight * basis[a] * basis[b];
        }
    }
    const auto solution = solve(normal, rhs);
    fit.offset = solution[0];
    for (std::size_t i = 0; i + 1 < n; ++i)
        fit.amplitudes[i] = solution[i + 1];
    return fit;
}

MaskTensorSet buildShippedModel(MaskModelKind kind)
{
    return Builder(maskModelShape(kind).hiddenSize, shippedLaw(kind)).build();
}
} // namespace quillane::maskgen
