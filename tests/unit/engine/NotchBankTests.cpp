/*
 * Feeds the notch bank hand-written per-bin cuts and checks which slots it fills, how deep they
 * grow and what the filters do to a tone. A Cuts object owns the arrays, its view() passes them to
 * processChunk along with a config, and the tests then read slots() or the filtered samples. Depth
 * ramps with the audio time processed, so the number of chunks decides what a test can see: one
 * chunk shows the chosen slots and their targets, hundreds show the ramp. Each bank is reset
 * before its first chunk.
 */
#include "engine/stages/NotchBank.h"

#include "engine/StageSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quillane
{
namespace
{
constexpr double rate = 48000.0;
// A 1024-point transform at 48 kHz has 1024 / 2 + 1 = 513 bins, 46.875 Hz apart, which is the
// spacing Cuts uses.
constexpr int bins = 513;
constexpr int chunk = 64;

// Candidates come from the residual cuts; ringNotchSource keeps its default here and is set only
// by the ring-out test.
NotchBankConfig residualConfig()
{
    NotchBankConfig c;
    c.engineActive = 0.5f;
    c.minQ = 2.0f;
    c.bandwidthHz = 60.0f;
    c.useResidual = 1;
    return c;
}

// The ring detector's per-bin cuts as the bank reads them.
struct Cuts
{
    std::vector<float> residual = std::vector<float>(bins, 0.0f);
    std::vector<float> howlHz = std::vector<float>(bins, 0.0f);
    std::vector<float> ringout = std::vector<float>(bins, 0.0f);
    std::vector<float> ringoutHz = std::vector<float>(bins, 0.0f);
    float maxRingout = 0.0f;

    // Every bin first names its own centre, so bin 21 gives 984.375 Hz. Tests overwrite single
    // entries to tell the named frequency from the bin's position.
    Cuts()
    {
        for (int k = 0; k < bins; ++k)
            howlHz[k] = ringoutHz[k] = static_cast<float>(k) * 46.875f;
    }

    // Points into this object's vectors, so the Cuts must outlive the call that reads the view. A
    // cut changed between chunks shows up in the next one.
    NotchBankCandidates view() const
    {
        return { residual.data(), howlHz.data(), ringout.data(), ringoutHz.data(), maxRingout, bins };
    }
};

void runChunks(NotchBank& bank, int chunks, const NotchBankConfig& config, const Cuts& cuts)
{
    // Silence is enough because the callers look at the slots, not at the samples.
    std::vector<float> silence(chunk, 0.0f);
    for (int i = 0; i < chunks; ++i)
        bank.processChunk(silence.data(), nullptr, chunk, rate, config, cuts.view());
}

int activeCount(const NotchBank& bank)
{
    return static_cast<int>(std::count_if(bank.slots().begin(), bank.slots().end(),
                                          [](const NotchSlot& s) { return s.active != 0; }));
}

TEST(NotchBank, CandidatesNearAnActiveSlotAreMatchedToIt)
{
    struct Row
    {
        float secondHz;
        float slotHz;     // slot 0 after the second chunk
        bool newSlot;
    };
    // The slot starts at 1000 Hz. A candidate 25 Hz away pulls it over by a fifth of the distance
    // (1000 + 0.2 * 25 = 1005); one 35 or 36 Hz away opens slot 1 and leaves slot 0 in place.
    const Row rows[] = { { 1025.0f, 1005.0f, false }, { 975.0f, 995.0f, false }, { 1035.0f, 1000.0f, true },
                         { 964.0f, 1000.0f, true } };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.secondHz);
        NotchBank bank;
        bank.reset();
        Cuts cuts;
        cuts.residual[21] = 6.0f;
        cuts.howlHz[21] = 1000.0f;
        runChunks(bank, 1, residualConfig(), cuts);
        ASSERT_EQ(activeCount(bank), 1);
        cuts.howlHz[21] = row.secondHz;
        runChunks(bank, 1, residualConfig(), cuts);
        EXPECT_FLOAT_EQ(bank.slots()[0].frequency, row.slotHz);
        EXPECT_EQ(bank.slots()[1].active != 0, row.newSlot);
        // An unmatched slot loses its target and so starts to release, while a matched one keeps
        // the 6 dB of the cut.
        EXPECT_EQ(bank.slots()[0].targetDepth, row.newSlot ? 0.0f : 6.0f);
        if (row.newSlot)
        {
            EXPECT_EQ(bank.slots()[1].frequency, row.secondHz);
        }
    }
}

TEST(NotchBank, DepthRampsAtThirtyDbPerSecond)
{
    NotchBank bank;
    bank.reset();
    Cuts cuts;
    cuts.residual[64] = 12.0f;
    // 48000 / 64 = 750 chunks, so a run of 750 / 5 = 150 chunks moves the depth by 30 * 0.2 = 6
    // dB.
    const int perSecond = static_cast<int>(rate) / chunk;
    runChunks(bank, perSecond / 5, residualConfig(), cuts); // 0.2 s
    EXPECT_NEAR(bank.slots()[0].depth, 6.0f, 0.01f);
    runChunks(bank, perSecond / 5, residualConfig(), cuts); // 0.4 s
    EXPECT_NEAR(bank.slots()[0].depth, 12.0f, 1e-4f);
    runChunks(bank, perSecond / 5, residualConfig(), cuts);
    // Exact equality: the ramp stops on the target and does not overshoot.
    EXPECT_EQ(bank.slots()[0].depth, 12.0f);

    // Without the cut the notch releases at the same rate and then frees its slot.
    cuts.residual[64] = 0.0f;
    runChunks(bank, perSecond / 5, residualConfig(), cuts);
    EXPECT_NEAR(bank.slots()[0].depth, 6.0f, 0.01f);
    EXPECT_EQ(bank.slots()[0].active, 1);
    // One chunk beyond the 0.2 s that the last 6 dB take, so a rounding remainder in the depth
    // cannot keep the slot in use.
    runChunks(bank, perSecond / 5 + 1, residualConfig(), cuts);
    EXPECT_EQ(bank.slots()[0].active, 0);
}

TEST(NotchBank, NotchCutsItsFrequencyAndSparesTheRest)
{
    Cuts cuts;
    cuts.residual[21] = 12.0f;
    cuts.howlHz[21] = 1000.0f;
    for (double hz : { 1000.0, 2000.0, 500.0 })
    {
        SCOPED_TRACE(hz);
        NotchBank bank;
        bank.reset();
        // Exactly 750 chunks. The 12 dB notch is fully deep after 0.4 s, so the last 9600 samples,
        // from 0.8 s on, are measured with the depth settled.
        const int total = 48000;
        std::vector<float> x = test::sine(total, hz, rate, 0.5f);
        const std::vector<float> dry = x;
        for (int start = 0; start < total; start += chunk)
            bank.processChunk(x.data() + start, nullptr, chunk, rate, residualConfig(), cuts.view());
        const double change = test::toneLevelDb(x, total - 9600, 9600, hz, rate)
            - test::toneLevelDb(dry, total - 9600, 9600, hz, rate);
        if (hz == 1000.0)
        {
            EXPECT_NEAR(change, -12.0, 0.3);
        }
        else
        {
            EXPECT_GT(change, -0.5);
        }
    }
}

TEST(NotchBank, EachRunOfCutBinsGivesOneCandidateAndTheDeepestAreKept)
{
    NotchBank bank;
    bank.reset();
    Cuts cuts;
    // One run: the first of the two deepest bins gives the notch.
    cuts.residual[30] = 1.0f;
    cuts.residual[31] = 3.0f;
    cuts.residual[32] = 3.0f;
    cuts.residual[33] = 2.0f;
    cuts.residual[40] = 0.2f; // below 0.3 dB: ignored
    runChunks(bank, 1, residualConfig(), cuts);
    ASSERT_EQ(activeCount(bank), 1);
    EXPECT_EQ(bank.slots()[0].frequency, 31 * 46.875f);
    EXPECT_EQ(bank.slots()[0].targetDepth, 3.0f);

    // Twenty runs: the sixteen deepest take the slots.
    NotchBank many;
    many.reset();
    // The runs sit at bins 10, 30 up to 390 with depths of 1 to 20 dB, kept apart by empty bins.
    // Without the four shallowest, 5 to 20 dB remain.
    Cuts lots;
    for (int r = 0; r < 20; ++r)
        lots.residual[10 + 20 * r] = 1.0f + static_cast<float>(r);
    runChunks(many, 1, residualConfig(), lots);
    ASSERT_EQ(activeCount(many), 16);
    float shallowest = 100.0f;
    for (const NotchSlot& s : many.slots())
        shallowest = std::min(shallowest, s.targetDepth);
    EXPECT_EQ(shallowest, 5.0f);
}

TEST(NotchBank, RingOutCutsNeedTheirSourceAndAProminentMaximum)
{
    struct Row
    {
        float ringNotchSource;
        float maxRingout;
        bool useResidual;
        int expectActive;
        float expectHz;
    };
    const Row rows[] = {
        { 1.0f, 0.5f, false, 1, 777.0f },
        { 1.0f, 0.2f, false, 0, 0.0f },  // maximum ring-out depth below 0.3 dB
        { 0.0f, 0.5f, true, 1, 46.875f * 50 }, // residual only
        { 1.0f, 0.5f, true, 1, 777.0f }, // the larger cut names the frequency
    };
    for (const Row& row : rows)
    {
        NotchBank bank;
        bank.reset();
        Cuts cuts;
        // Bin 50 carries both cuts under different frequencies, 777 Hz for ring-out and its
        // centre, 2343.75 Hz, for the residual, so the slot's frequency tells which one won. The
        // maximum is set separately from the 4 dB cut, which lets the second row fail on the
        // maximum alone.
        cuts.ringout[50] = 4.0f;
        cuts.ringoutHz[50] = 777.0f;
        cuts.residual[50] = 2.0f;
        cuts.maxRingout = row.maxRingout;
        NotchBankConfig c = residualConfig();
        c.ringNotchSource = row.ringNotchSource;
        c.useResidual = row.useResidual ? 1 : 0;
        runChunks(bank, 1, c, cuts);
        ASSERT_EQ(activeCount(bank), row.expectActive);
        if (row.expectActive > 0)
        {
            EXPECT_EQ(bank.slots()[0].frequency, row.expectHz);
        }
    }

    // Without engine activity no candidate is taken.
    NotchBank idle;
    idle.reset();
    Cuts cuts;
    cuts.residual[50] = 3.0f;
    NotchBankConfig c = residualConfig();
    c.engineActive = 0.0f;
    runChunks(idle, 1, c, cuts);
    EXPECT_EQ(activeCount(idle), 0);
}

TEST(NotchBank, BothChannelsAreFilteredWithTheirOwnStates)
{
    NotchBank bank;
    bank.reset();
    Cuts cuts;
    cuts.residual[21] = 12.0f;
    cuts.howlHz[21] = 1000.0f;
    std::vector<float> left = test::sine(24000, 1000.0, rate, 0.5f);
    std::vector<float> right = left;
    for (int start = 0; start < 24000; start += chunk)
        bank.processChunk(left.data() + start, right.data() + start, chunk, rate, residualConfig(), cuts.view());
    // Equal inputs must give equal bits; a state shared between the channels would carry left
    // samples into the right output.
    EXPECT_TRUE(test::sameBits(left, right));
}
} // namespace
} // namespace quillane
