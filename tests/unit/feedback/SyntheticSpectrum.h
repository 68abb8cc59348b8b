#pragma once

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace quillane::test
{
// Hop spectra built bin by bin, for exact levels: every bin sits on a flat
// floor with a random phase, and each line occupies one bin whose phase
// advances hop by hop as a stationary tone at its (possibly fractional) bin
// position would, so the reducer reads its frequency offset from the phase.
class SyntheticSpectrum
{
public:
    SyntheticSpectrum(int fftSizeToUse, int hopSizeToUse, float floorLevelDb, unsigned seed = 1)
        : fftSize(fftSizeToUse), hopSize(hopSizeToUse), numBins(fftSizeToUse / 2 + 1), floorDb(floorLevelDb),
          generator(seed), spectrumData(static_cast<std::size_t>(fftSizeToUse + 2), 0.0f),
          powerData(static_cast<std::size_t>(numBins), 0.0f)
    {
    }

    struct Line
    {
        double bin;
        float levelDb;
        double phase;
    };

    int addLine(double bin, float levelDb)
    {
        lines.push_back({ bin, levelDb, 0.0 });
        return static_cast<int>(lines.size()) - 1;
    }

    void setLineLevel(int line, float levelDb) { lines[line].levelDb = levelDb; }
    void removeLines() { lines.clear(); }
    void setFloor(float levelDb) { floorDb = levelDb; }

    void next()
    {
        std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
        const double floorPower = std::pow(10.0, floorDb / 10.0);
        std::vector<double> power(static_cast<std::size_t>(numBins), floorPower);
        std::vector<double> phase(static_cast<std::size_t>(numBins));
        for (auto& p : phase)
            p = angle(generator);
        for (auto& line : lines)
        {
            const int k = static_cast<int>(std::lround(line.bin));
            line.phase = std::remainder(line.phase + 2.0 * std::numbers::pi * line.bin * hopSize / fftSize,
                                        2.0 * std::numbers::pi);
            power[k] = std::pow(10.0, line.levelDb / 10.0);
            phase[k] = line.phase;
        }
        for (int k = 0; k < numBins; ++k)
        {
            const double magnitude = std::sqrt(power[k]);
            const bool edge = k == 0 || k == numBins - 1;
            spectrumData[2 * k] = static_cast<float>(magnitude * (edge ? 1.0 : std::cos(phase[k])));
            spectrumData[2 * k + 1] = edge ? 0.0f : static_cast<float>(magnitude * std::sin(phase[k]));
            powerData[k] = static_cast<float>(power[k]);
        }
    }

    const float* spectrum() const { return spectrumData.data(); }
    const float* power() const { return powerData.data(); }
    float* mutablePower() { return powerData.data(); }

    int fftSize;
    int hopSize;
    int numBins;

private:
    float floorDb;
    std::mt19937 generator;
    std::vector<Line> lines;
    std::vector<float> spectrumData;
    std::vector<float> powerData;
};
} // namespace quillane::test
