#include "analysis/RemovedLevelMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quillane
{
namespace
{
struct BandCase
{
    double rate;
    int fftSize;
    int firstBin;
    int endBin;
};

TEST(RemovedLevelMeter, SpeechBandStaysInsideTheSpectrum)
{
    const BandCase cases[] = {
        { 48000.0, 1024, 6, 107 },
        { 44100.0, 1024, 6, 117 },
        { 96000.0, 2048, 6, 107 },
        { 192000.0, 4096, 6, 107 },
        // 250 Hz falls exactly on bin 32, which is not above it; 5000 Hz would be bin 640 of 513.
        { 8000.0, 1024, 33, 513 },
        { 11025.0, 1024, 24, 465 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        RemovedLevelMeter meter;
        meter.prepare(c.rate, c.fftSize);
        EXPECT_EQ(meter.broadbandFirstBin(), c.firstBin);
        EXPECT_EQ(meter.broadbandEndBin(), c.endBin);
    }
}

struct LevelCase
{
    float netGain;
    float automixGain; // 1 = no Automix gain this hop
    float expectedDb;
    float toleranceDb;
};

TEST(RemovedLevelMeter, ReadsTheMeanVoiceGainOverTheBandAndTheAutomixDuck)
{
    const LevelCase cases[] = {
        { 1.0f, 1.0f, 0.0f, 1e-6f },
        { 0.1f, 1.0f, -20.0f, 1e-4f },
        { 1.0f, 0.5f, -6.0206f, 1e-3f },
        { 1.0f, 0.0f, -120.0f, 1e-3f }, // a gain of 0 counts as 1e-6
        { 0.1f, 0.1f, -40.0f, 1e-3f },
    };
    for (double rate : { 48000.0, 8000.0 })
    {
        RemovedLevelMeter meter;
        meter.prepare(rate, 1024);
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, net " << c.netGain << ", automix " << c.automixGain);
            // Outside the band the gain is a value that would show: not a number
            // past the top bin, 0 inside the spectrum below and above the band.
            std::vector<float> netGain(513 + 16, std::numeric_limits<float>::quiet_NaN());
            std::fill_n(netGain.begin(), 513, 0.0f);
            std::fill(netGain.begin() + meter.broadbandFirstBin(), netGain.begin() + meter.broadbandEndBin(), c.netGain);
            float removedDb = meter.measure(netGain);
            if (c.automixGain != 1.0f)
                removedDb = addAutomixRemoval(removedDb, c.automixGain);
            EXPECT_NEAR(removedDb, c.expectedDb, c.toleranceDb);
        }
    }
}
} // namespace
} // namespace quillane
