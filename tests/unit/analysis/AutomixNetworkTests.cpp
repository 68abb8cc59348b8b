/*
 * Checks how a flat table of floats becomes the network's weights, and what a reset leaves behind.
 * Tables filled with their own indices show which entry landed in which slot, damaged ones must be
 * refused without touching the weights already held, and the shipped one must load at full width.
 */
#include "analysis/AutomixNetwork.h"

#include "dsp/ConstantTables.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quillane
{
namespace
{
// A table of width h whose every value after the header is its own index, so
// each weight shows where it was read from.
std::vector<float> numberedTable(int h, float encoder = 32.0f, float embedding = 24.0f)
{
    std::vector<float> table(AutomixNetwork::tableLength(h));
    // A float holds whole numbers exactly up to 2^24, so the tests can compare indices with plain
    // equality.
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<float>(i);
    table[0] = static_cast<float>(h);
    table[1] = encoder;
    table[2] = embedding;
    return table;
}
} // namespace

TEST(AutomixNetwork, CopiesEveryBlockInputMajor)
{
    constexpr int h = 3;
    const auto table = numberedTable(h);
    auto network = std::make_unique<AutomixNetwork>();
    ASSERT_TRUE(network->loadWeights(table));
    EXPECT_EQ(network->width, h);

    // Blocks in storage order; each dense layer is outputs x inputs.
    std::size_t at = 3;
    // Reads the running offset by reference, so it follows each step of at. The table runs through
    // all inputs of one output first, the network through all outputs of one input: output 7,
    // input 5 is entry 3 + 7 * 27 + 5 = 197 and lands in slot 5 * 32 + 7 = 167.
    const auto weight = [&](int output, int input, int inputs) { return static_cast<float>(at + output * inputs + input); };
    EXPECT_EQ(network->encoderWeights[5 * 32 + 7], weight(7, 5, 27));
    at += 27 * 32;
    EXPECT_EQ(network->encoderBiases[31], static_cast<float>(at + 31));
    at += 32;
    EXPECT_EQ(network->embeddingWeights[31 * 24 + 2], weight(2, 31, 32));
    at += 32 * 24 + 24;
    // The network keeps a stride of 64 outputs whatever the width, while the table packs just h of
    // them.
    EXPECT_EQ(network->globalWeights[71 * 64 + 2], weight(2, 71, 72));
    at += 72 * h;
    EXPECT_EQ(network->globalBiases[1], static_cast<float>(at + 1));
    at += h;
    // Gate g of cell o, input i.
    const auto gate = [&](int g, int o, int i) { return static_cast<float>(at + (g * h + o) * h + i); };
    // Each input owns 192 slots, 64 for each of three gates. Input 2, gate 1, cell 0 is slot 448,
    // read from at + (1 * 3 + 0) * 3 + 2 = at + 11.
    EXPECT_EQ(network->inputWeights[2 * 192 + 1 * 64 + 0], gate(1, 0, 2));
    at += 3 * h * h;
    EXPECT_EQ(network->recurrentWeights[1 * 192 + 2 * 64 + 2], gate(2, 2, 1));
    at += 3 * h * h;
    EXPECT_EQ(network->inputBiases[2 * 64 + 1], static_cast<float>(at + 2 * h + 1));
    at += 3 * h;
    EXPECT_EQ(network->recurrentBiases[0], static_cast<float>(at));
    at += 3 * h;
    EXPECT_EQ(network->outputWeights[2], static_cast<float>(at + 2));
    // The first slot past width 3 must hold 0, not the bias that follows in the table.
    EXPECT_EQ(network->outputWeights[3], 0.0f);
    EXPECT_EQ(network->outputBias, table.back());
}

TEST(AutomixNetwork, KeepsWhatItHeldWhenTheHeaderDoesNotMatch)
{
    auto network = std::make_unique<AutomixNetwork>();
    ASSERT_TRUE(network->loadWeights(numberedTable(2)));
    const AutomixNetwork before = *network;

    auto wide = numberedTable(64);
    wide[0] = 65.0f;
    auto negative = numberedTable(4);
    negative[0] = -1.0f;
    auto shortTable = numberedTable(8);
    shortTable.pop_back();
    // In turn: too wide, wrong encoder size, wrong embedding size, negative width, one value
    // short, and too short for the header itself.
    for (const auto& table : { wide, numberedTable(4, 31.0f), numberedTable(4, 32.0f, 25.0f), negative, shortTable,
                               std::vector<float> { 64.0f, 32.0f } })
    {
        SCOPED_TRACE(table.empty() ? 0.0f : table[0]);
        EXPECT_FALSE(network->loadWeights(table));
        EXPECT_EQ(network->width, 2);
        EXPECT_EQ(network->encoderWeights, before.encoderWeights);
        EXPECT_EQ(network->inputWeights, before.inputWeights);
        EXPECT_EQ(network->outputBias, before.outputBias);
    }
}

TEST(AutomixNetwork, TheShippedTableFillsTheFullWidth)
{
    auto network = std::make_unique<AutomixNetwork>();
    ASSERT_TRUE(network->loadWeights(constantTables().automixWeights()));
    EXPECT_EQ(network->width, 64);
    // With no decision held yet, the output bias keeps an open microphone
    // open (above -1.5) and a closed one closed (below 0).
    EXPECT_LT(network->outputBias, 0.0f);
    EXPECT_GT(network->outputBias, -1.5f);

    // Moves four fields off their reset values, so the checks on them below pass only if reset
    // writes them.
    network->hidden.fill(0.5f);
    network->score = 3.0f;
    network->micOpen = 0;
    network->gateDb = -40.0f;
    network->reset();
    // The last cell at full width, which a clear that stopped early would miss.
    EXPECT_EQ(network->hidden[63], 0.0f);
    EXPECT_EQ(network->score, -9.0f);
    EXPECT_EQ(network->networkPhase, 0);
    EXPECT_EQ(network->poolCount, 0);
    EXPECT_EQ(network->openHold, 0.3f);
    EXPECT_EQ(network->shareFactor, 1.0f);
    EXPECT_EQ(network->gateDb, 0.0f);
    EXPECT_EQ(network->micOpen, 1);
}
} // namespace quillane
